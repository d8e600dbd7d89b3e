#include "DragDeactivation.h"

#include "Distribution.h"
#include "HostChecks.h"
#include "PluginWindow.h"
#include "ReplyFlood.h"
#include "SerialisingHost.h"
#include "XPointer.h"

#include <atomic>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using Held = SerialisingHost::Held;
using namespace std::chrono_literals;

constexpr int kX = 0;
constexpr int kWidth = 7;

// The width knob's centre in the plug-in's view.
const juce::Point<int> kWidthKnob { 429, 152 };

// Long enough for a deactivation whose wait for a call under way gives up (1 to 2 s).
constexpr auto kHangBound = std::chrono::seconds (5);

void say (const juce::String& text)
{
    std::cout << "drag-deactivation | " << text << std::endl;
}

// The host's side of "x" and "width" beside the serialising host's record: on which thread the
// plug-in tells it of the knob, and the undo snapshot it takes when a deactivation ends "x".
// Added after the serialising host's listener, so it hears each call before that one waits for
// the host's lock.
class Witness final : public juce::AudioProcessorParameter::Listener
{
public:
    Witness (juce::AudioPluginInstance& p, std::thread::id hostsMainThread, std::chrono::milliseconds snapshotWork)
        : plugin (p)
        , mainThread (hostsMainThread)
        , snapshot (snapshotWork)
    {
        for (const int index : { kX, kWidth })
            plugin.getParameters()[index]->addListener (this);
    }

    ~Witness() override
    {
        for (const int index : { kX, kWidth })
            plugin.getParameters()[index]->removeListener (this);
    }

    void parameterValueChanged (int index, float) override
    {
        if (index != kWidth)
            return;
        if (std::this_thread::get_id() != mainThread)
            ++widthPerformsElsewhere;
        else if (snapshotting)
            ++widthPerformsDuringSnapshot;
        else
            ++widthPerformsOnMain;
    }

    void parameterGestureChanged (int index, bool starting) override
    {
        const bool onMain = std::this_thread::get_id() == mainThread;
        if (index == kWidth && starting && onMain)
            ++widthBeginsOnMain;
        if (index == kX && ! starting && ! onMain)
        {
            snapshotting = true;
            std::this_thread::sleep_for (snapshot);
            snapshotting = false;
            ++snapshots;
        }
    }

    std::atomic<int> widthBeginsOnMain { 0 }, widthPerformsOnMain { 0 }, widthPerformsElsewhere { 0 };
    std::atomic<int> widthPerformsDuringSnapshot { 0 }, snapshots { 0 };

private:
    juce::AudioPluginInstance& plugin;
    const std::thread::id mainThread;
    const std::chrono::milliseconds snapshot;
    std::atomic<bool> snapshotting { false };
};

// Up and down over a point of the screen for a few seconds, as a hand that drags a knob.
juce::StringArray wiggleCommand (juce::Point<int> centre)
{
    juce::StringArray command ("xdotool");
    for (int i = 0; i < 600; ++i)
        command.addArray ({ "mousemove", juce::String (centre.x), juce::String (centre.y + (i % 2 == 0 ? -12 : 12)), "sleep", "0.004" });
    return command;
}
} // namespace

int runDragDeactivation (const juce::File& bundle, const juce::File& engineProgram, const DragDeactivationOptions& options)
{
    CheckReport report;
    const WindowRun run (report, "drag-deactivation");
    const auto finish = [&] { return run.finish(); };

    if (! run.expectDisplay())
        return finish();

    qtools::ChildProcess engine (floodingEngineCommand (engineProgram));
    if (! report.expect (engine.isRunning() && engine.waitForText ("listening on").has_value(), "drag-deactivation: the engine stand-in listens", engineProgram.getFullPathName()))
        return finish();

    BundleHost bundleHost (bundle);
    if (! report.expect (bundleHost.isLoaded(), "drag-deactivation: JUCE's VST3 hosting finds the plug-in", bundleHost.getError()))
        return finish();

    SerialisingHost::Options hostOptions;
    hostOptions.hangBound = kHangBound;
    hostOptions.keepGoing = options.keepGoing;
    SerialisingHost host (bundleHost, hostOptions, [&] (const juce::String& call, double seconds) {
        std::cout << "FAIL  drag-deactivation: " << call << " did not return within " << kHangBound.count() << " s: the host hangs  (still running after "
                  << juce::String (seconds, 1) << " s; the host's calls in progress, oldest first: " << host.callsInProgress() << ")" << std::endl;
        std::cout << "\nThe watchdog ended the run at a hang (exit code " << Watchdog::kHangExitCode << ")." << std::endl;
    });

    const auto created = host.create (Held::no);
    if (! report.expect (created.id.has_value(), "drag-deactivation: an instance", bundleHost.getError()))
        return finish();
    const auto id = *created.id;
    auto& plugin = host.plugin (id);
    host.activate (id, Held::no);

    // Once the window is attached to the host's run loop, JUCE's wrapper makes the host's main
    // thread the plug-in's message thread.
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    if (! report.expect (editor != nullptr, "drag-deactivation: the plug-in gives its editor"))
        return finish();
    if (! report.expect (showPluginWindow (*editor, "Quorvane drag and deactivation", 30s), "drag-deactivation: the window is shown with the plug-in's view embedded"))
        return finish();

    std::optional<Witness> watching (std::in_place, plugin, std::this_thread::get_id(), std::chrono::milliseconds (options.snapshotMs));
    auto& witness = *watching;
    const auto knob = [&] { return onScreen (*editor, kWidthKnob); };

    juce::Random random (41);
    const auto engineMovesX = [&] {
        // Far enough from where it is for the host to see a change, which opens the gesture.
        auto x = juce::String (0.1f + 0.8f * random.nextFloat(), 3);
        while (std::abs (hostValue (plugin, kX) - x.getFloatValue()) < 0.05f)
            x = juce::String (0.1f + 0.8f * random.nextFloat(), 3);
        engine.writeLine (("set 1 pos " + x + " 0.500 0.500").toStdString());
        return pumpUntil ([&] { return std::abs (hostValue (plugin, kX) - x.getFloatValue()) < 0.002f; }, 3s);
    };
    // Not before the link's quiet start is over.
    bool linked = false;
    for (const auto end = Clock::now() + 15s; ! linked && Clock::now() < end;)
        linked = engineMovesX();
    if (! report.expect (linked, "drag-deactivation: the engine stand-in's position reaches the host's \"x\""))
        return finish();

    std::vector<double> deactivations, activations;
    int met = 0, tries = 0;
    juce::String stopped, error;
    for (; tries < options.tries; ++tries)
    {
        const auto tryText = "try " + juce::String (tries + 1) + ": ";

        // A fresh press each time: a deactivation ends the drag's gesture.
        const int beginsBefore = witness.widthBeginsOnMain.load();
        const auto at = knob();
        const auto begun = [&] { return witness.widthBeginsOnMain.load() > beginsBefore; };
        // On a loaded machine the view sometimes takes a press only when the display's next event
        // comes, as seconds later with the old plug-in too: a hand that holds the button never
        // holds still that long, so the pointer moves by a pixel after a while.
        const bool pressed = xdotool ({ "mousemove", juce::String (at.x), juce::String (at.y), "mousedown", "1" }, error) && (pumpUntil (begun, 2s) || (xdotool ({ "mousemove", juce::String (at.x), juce::String (at.y + 1) }, error) && pumpUntil (begun, 3s)));
        if (! pressed)
        {
            stopped = tryText + "a press on the width knob opened no gesture on the host's main thread " + error;
            break;
        }

        juce::ChildProcess wiggle;
        const int performsBefore = witness.widthPerformsOnMain.load();
        const bool dragging = wiggle.start (wiggleCommand (at), 0) && pumpUntil ([&] { return witness.widthPerformsOnMain.load() >= performsBefore + 3; }, 5s);
        // "x" opens a gesture of the plug-in's own, open for 450 ms after the engine's value.
        if (! dragging || ! engineMovesX())
        {
            stopped = tryText + (dragging ? "the engine's position did not reach the host" : "the knob's values did not reach the host");
            wiggle.kill();
            xdotool ({ "mouseup", "1" }, error);
            break;
        }

        const int snapshotsBefore = witness.snapshots.load();
        const int duringBefore = witness.widthPerformsDuringSnapshot.load();
        std::atomic<bool> done { false };
        std::thread second ([&] {
            deactivations.push_back (host.setActiveUnderLock (id, false));
            std::this_thread::sleep_for (10ms);
            activations.push_back (host.setActiveUnderLock (id, true));
            done = true;
        });
        // The window takes the pointer's moves meanwhile; a hang ends the run through the watchdog.
        while (! done.load())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        second.join();

        if (witness.snapshots.load() > snapshotsBefore && witness.widthPerformsDuringSnapshot.load() > duringBefore)
            ++met;
        wiggle.kill();
        xdotool ({ "mouseup", "1" }, error);
        pumpFor (20ms);
    }
    report.expect (stopped.isEmpty(), "drag-deactivation: each try pressed the width knob (its gesture opening on the host's main thread), dragged it and had the engine move \"x\"", stopped);

    const auto g = host.takeGestureReport();
    say ("the knob's performEdit reached the host while the deactivation's endEdit of \"x\" took its snapshot (" + juce::String (options.snapshotMs) + " ms) in " + juce::String (met) + " of " + juce::String (tries) + " tries");
    for (const auto& [kind, samples] : { std::pair { "deactivation", &deactivations }, std::pair { "activation", &activations } })
    {
        if (samples->empty())
            continue;
        const qtools::Distribution times (*samples);
        // A knob value that entered the gate just before it closed is waited for as long as a
        // timed lock would: it waits for the host's lock in turn.
        const auto waitedOut = std::count_if (samples->begin(), samples->end(), [] (double ms) { return ms >= 1000.0; });
        say (juce::String (kind) + " from a second host thread under the host's lock: " + juce::String ((int) times.size()) + " calls, median " + durationText (times.median()) + ", longest " + durationText (times.worst()) + "; " + juce::String ((int) waitedOut) + " took 1 s or longer");
        const auto late = std::count_if (samples->begin(), samples->end(), [] (double ms) { return ms >= 1000.0 * (double) kHangBound.count(); });
        report.expect (late == 0, "drag-deactivation: every " + juce::String (kind) + " returned within " + juce::String ((int) kHangBound.count()) + " s", late == 0 ? juce::String() : juce::String ((int) late) + " did not");
    }
    if (total (g.pastDeactivationWhileWaiting) > 0)
        say ("gestures of a call that waited for the host's lock through a deactivation, ended or begun after it: " + countedText (g.pastDeactivationWhileWaiting));

    if (options.snapshotMs > 0)
        report.expect (met > 0, "drag-deactivation: in at least one try the knob's performEdit reached the host while the deactivation was inside the host's endEdit of \"x\"");
    const int elsewhere = witness.widthPerformsElsewhere.load();
    report.expect (elsewhere == 0 && witness.widthPerformsOnMain.load() > 0, "drag-deactivation: the knob's values reach the host on the host's main thread, which runs the window", elsewhere == 0 ? juce::String() : juce::String (elsewhere) + " came on another thread");
    report.expect (total (g.deadlocks) == 0, "drag-deactivation: the plug-in's thread never waited out the hang bound for the host's lock", countedText (g.deadlocks));
    report.expect (total (g.endsWithoutBegin) == 0, "drag-deactivation: the host could pair every endEdit with a beginEdit", countedText (g.endsWithoutBegin));
    report.expect (total (g.openAtDeactivation) == 0, "drag-deactivation: no gesture was open in the host once a deactivation returned (" + juce::String (g.deactivations) + " of them)", countedText (g.openAtDeactivation));
    report.expect (total (g.opensWhileInactive) == 0, "drag-deactivation: no gesture opened while the instance was deactivated", countedText (g.opensWhileInactive));

    // Every gesture the drags left has ended by the last deactivation.
    pumpFor (600ms);
    host.deactivate (id, Held::no);
    const auto last = host.takeGestureReport();
    report.expect (total (last.openAtDeactivation) == 0, "drag-deactivation: no gesture is open in the host once the drags are over", countedText (last.openAtDeactivation));

    watching.reset();
    editor.reset();
    host.destroyAll();
    return finish();
}
