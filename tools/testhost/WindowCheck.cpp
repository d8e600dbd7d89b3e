#include "WindowCheck.h"

#include "PluginWindow.h"
#include "XPointer.h"

#include <cmath>
#include <functional>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Where the plug-in's window puts the first ball's pad, and the pad's ball margin.
constexpr int kPadLeft = 60;
constexpr int kPadTop = 86;
constexpr int kPadSize = 260;
constexpr int kBallMargin = 22;

// The pad pixel of a position, relative to the plug-in's window.
juce::Point<int> padPixel (float x, float y)
{
    const float travel = static_cast<float> (kPadSize - 2 * kBallMargin);
    return { kPadLeft + kBallMargin + juce::roundToInt (x * travel), kPadTop + kBallMargin + juce::roundToInt ((1.0f - y) * travel) };
}

float positionAtPixel (int pixel)
{
    return static_cast<float> (pixel - kBallMargin) / static_cast<float> (kPadSize - 2 * kBallMargin);
}

// The arguments, as text, of every datagram that the stand-in's record shows it received with
// this address and these type tags ("/qv/plugin/obj/pos/xyz/1 ,fff"), in order.
juce::StringArray recordedArguments (const juce::File& record, const juce::String& addressAndTags)
{
    juce::StringArray arguments;
    juce::StringArray lines;
    lines.addLines (record.loadFileAsString());
    for (const auto& line : lines)
    {
        const auto at = line.indexOf (" in ");
        const auto message = line.indexOf (addressAndTags + " ");
        if (at >= 0 && message > at)
            arguments.add (line.substring (message + addressAndTags.length()).upToFirstOccurrenceOf ("  ", false, false).trim());
    }
    return arguments;
}

// The first position datagram for object 1 in the stand-in's record: "x y z", or empty.
juce::String recordedPosition (const juce::File& record)
{
    return recordedArguments (record, "/qv/plugin/obj/pos/xyz/1 ,fff")[0];
}

// The layer levels of object 1's layer 1 that reached the stand-in, in order.
std::vector<float> recordedLayerLevels (const juce::File& record)
{
    std::vector<float> levels;
    for (const auto& level : recordedArguments (record, "/qv/plugin/layer/1/obj/level/1 ,f"))
        levels.push_back (level.getFloatValue());
    return levels;
}
} // namespace

int runWindowCheck (const juce::File& bundle, const WindowCheckOptions& options, CheckReport& report)
{
    if (! report.expect (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr, "window: an X display to open it on", "DISPLAY=" + juce::SystemStats::getEnvironmentVariable ("DISPLAY", "(unset)")))
        return report.failures();

    BundleHost host (bundle);
    if (! report.expect (host.isLoaded(), "window: JUCE's VST3 hosting finds the plug-in", host.getError()))
        return report.failures();

    auto plugin = host.createInstance();
    if (! report.expect (plugin != nullptr, "window: an instance", host.getError()))
        return report.failures();

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    if (! report.expect (editor != nullptr, "window: the plug-in gives its editor"))
        return report.failures();

    report.expectEqual (editor->getWidth(), 650, "window: width asked of the host");
    report.expectEqual (editor->getHeight(), 420, "window: height asked of the host");
    report.expect (! editor->isResizable(), "window: the plug-in's view says it cannot be resized");

    const bool shown = showPluginWindow (*editor, "Quorvane window check", std::chrono::seconds (options.timeoutSeconds));
    if (! report.expect (shown, "window: shown on the display with the plug-in's view embedded"))
        return report.failures();

    // The plug-in's own window, embedded in the host's.
    const auto embedded = [&] { return embeddedView (*editor); };

    const auto viewSize = [&] { return embedded()->getWidth() == 650 && embedded()->getHeight() == 420; };
    report.expect (pumpUntil (viewSize, std::chrono::seconds (5)), "window: the plug-in's view is 650 by 420", juce::String (embedded()->getWidth()) + " by " + juce::String (embedded()->getHeight()));

    // The host, or the window manager, asks for another size: the view keeps its own.
    editor->setSize (900, 600);
    report.expect (viewSize(), "window: a host's resize leaves the plug-in's view at 650 by 420", juce::String (embedded()->getWidth()) + " by " + juce::String (embedded()->getHeight()));
    editor->setSize (650, 420);

    // Press just right of the first ball's centre (it jumps there, which shows the press
    // arrived), drag it to (0.75, 0.75) and release, with the real pointer.
    const auto press = padPixel (0.5f, 0.5f) + juce::Point<int> (10, 0);
    const auto target = padPixel (0.75f, 0.75f);
    const float pressX = positionAtPixel (press.x - kPadLeft);
    const float targetX = positionAtPixel (target.x - kPadLeft);
    const auto at = [&] (juce::Point<int> p) {
        const auto screen = onScreen (*editor, p);
        return juce::StringArray { juce::String (screen.x), juce::String (screen.y) };
    };

    juce::String error;
    bool pressed = false;
    // The view may not take input at once after it is mapped: try the press until it lands.
    const auto deadline = Clock::now() + std::chrono::seconds (options.timeoutSeconds);
    while (! pressed && Clock::now() < deadline)
    {
        juce::StringArray args ("mousemove");
        args.addArray (at (press));
        args.addArray ({ "mousedown", "1" });
        if (! xdotool (args, error))
            break;
        pressed = pumpUntil ([&] { return std::abs (hostValue (*plugin, 0) - pressX) < 0.002f; }, std::chrono::seconds (2));
        if (! pressed)
            xdotool ({ "mouseup", "1" }, error);
    }
    if (! report.expect (pressed, "window: a press on the first ball moves it under the pointer", error.isNotEmpty() ? error : "x is " + juce::String (hostValue (*plugin, 0))))
        return report.failures();

    // In steps, each awaited, as a hand moves.
    bool dragged = true;
    for (const float step : { 0.25f, 0.5f, 0.75f, 1.0f })
    {
        const auto p = press + ((target - press).toFloat() * step).roundToInt();
        juce::StringArray args ("mousemove");
        args.addArray (at (p));
        const float expectedX = positionAtPixel (p.x - kPadLeft);
        dragged = dragged && xdotool (args, error) && pumpUntil ([&] { return std::abs (hostValue (*plugin, 0) - expectedX) < 0.002f; }, std::chrono::seconds (5));
    }
    dragged = dragged && std::abs (hostValue (*plugin, 1) - 0.75f) < 0.002f;
    xdotool ({ "mouseup", "1" }, error);
    report.expect (dragged, "window: dragging the ball moves x and y to (0.75, 0.75)", "x " + juce::String (hostValue (*plugin, 0)) + ", y " + juce::String (hostValue (*plugin, 1)));

    if (options.engineRecord != juce::File())
    {
        // The engine link has a quiet period after it connects; then the position goes out.
        juce::String position;
        pumpUntil ([&] { position = recordedPosition (options.engineRecord); return position.isNotEmpty(); }, std::chrono::seconds (options.timeoutSeconds));
        const auto values = juce::StringArray::fromTokens (position, " ", {});
        const bool seen = values.size() == 3 && std::abs (values[0].getFloatValue() - targetX) < 0.002f && std::abs (values[1].getFloatValue() - 0.75f) < 0.002f;
        report.expect (seen, "window: the engine stand-in receives the dragged position for object 1", position.isEmpty() ? "no position datagram in " + options.engineRecord.getFullPathName() : "got " + position);

        // The host sets the layer level to -30 dB; then a lone "-" typed over the level field
        // and confirmed with Return is no number: the level stays and nothing more goes out.
        constexpr int kLayerLevel = 5;
        constexpr float kLevel = (-30.0f + 84.0f) / 96.0f;
        plugin->getParameters()[kLayerLevel]->setValueNotifyingHost (kLevel);
        const bool levelSent = pumpUntil ([&] { const auto l = recordedLayerLevels (options.engineRecord); return ! l.empty() && std::abs (l.back() + 30.0f) < 0.01f; }, std::chrono::seconds (5));
        report.expect (levelSent, "window: the engine stand-in receives the host's layer level of -30 dB");

        const auto levelField = juce::Point<int> (576 + 27, 357 + 10);
        const bool typed = typeInto (onScreen (*editor, levelField), "-", error);
        // Long enough for the window to take the text and for several ticks of the link.
        pumpUntil ([] { return false; }, std::chrono::milliseconds (1500));
        const auto levels = recordedLayerLevels (options.engineRecord);
        juce::StringArray sent;
        for (const auto l : levels)
            sent.add (juce::String (l));
        report.expect (typed, "window: a lone minus typed into the level field", error);
        report.expect (std::abs (hostValue (*plugin, kLayerLevel) - kLevel) < 0.001f, "window: a lone minus in the level field leaves the layer level at -30 dB", "normalised " + juce::String (hostValue (*plugin, kLayerLevel)));
        report.expect (levelSent && std::abs (levels.back() + 30.0f) < 0.01f, "window: a lone minus in the level field sends nothing to the engine", "layer levels sent: " + sent.joinIntoString (", "));

        // A number typed the same way does reach the engine: the keys did arrive above.
        const bool typedNumber = typeInto (onScreen (*editor, levelField), "-12", error);
        const bool numberSent = pumpUntil ([&] { const auto l = recordedLayerLevels (options.engineRecord); return ! l.empty() && std::abs (l.back() + 12.0f) < 0.01f; }, std::chrono::seconds (5));
        report.expect (typedNumber && numberSent, "window: -12 typed into the level field reaches the engine as -12 dB", error);

        // Activated, the instance tells the host of its own changes in gestures, from the
        // window's thread, which the host's is now.
        plugin->prepareToPlay (48000.0, 512);
        GestureTally gestures (*plugin);
        const bool typedAgain = typeInto (onScreen (*editor, levelField), "-20", error);
        pumpUntil ([&] { return gestures.ended().contains ("\"layer level\""); }, std::chrono::seconds (5));
        report.expect (typedAgain && gestures.begun().contains ("\"layer level\"") && gestures.ended().contains ("\"layer level\""), "window: a level typed while the host has the instance activated reaches the host in a gesture, begun and ended", "begun " + gestures.begun().joinIntoString (", ") + "; ended " + gestures.ended().joinIntoString (", ") + " " + error);

        // The host loads a state on that thread, as hosts do: JUCE's wrapper drops what the
        // loading thread tells the host meanwhile, so no gesture may open in the load, or its end
        // would reach the host without its begin.
        const bool loaded = setComponentState (*plugin, pluginChunk ("127.0.0.1", 1, 1, 4, 1));
        pumpUntil ([] { return false; }, std::chrono::milliseconds (1000)); // past any gesture's end
        report.expect (loaded && savedFields (*plugin) == "object 1, osc on 1, layer 4, coordinate 1", "window: the host loads layer 4 and spherical coordinates on the window's thread", savedFields (*plugin));
        report.expect (gestures.endedWithoutBegin().isEmpty(), "window: no endEdit after a load on the window's thread came without its beginEdit", gestures.endedWithoutBegin().joinIntoString (", "));
        plugin->releaseResources();
    }

    // The view is detached while the host's window still exists; the window goes with it.
    editor.reset();
    return report.failures();
}
