#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

// What the window commands share: the plug-in's editor in a top-level window of its own on the X
// display named by DISPLAY, as a DAW gives a plug-in, and what the host hears of the gestures.
// Once the window is attached to the host's run loop, JUCE's wrapper makes the thread that runs
// that loop (the host's main thread here) the plug-in's message thread; when the last window
// goes, the wrapper's own thread takes that part again.

class CheckReport;

// One run of a window command: its first check, a display to open the window on, and its end,
// which tells how long it ran and how many of its checks passed.
class WindowRun
{
public:
    WindowRun (CheckReport& report, const juce::String& command);

    bool expectDisplay() const;

    // Returns the command's exit code.
    int finish() const;

private:
    CheckReport& report;
    const juce::String command;
    const std::chrono::steady_clock::time_point start;
};

// Shows the editor at the screen's top left under `title`; returns whether it is shown with the
// plug-in's view embedded in it within `timeout`.
bool showPluginWindow (juce::AudioProcessorEditor& editor, const juce::String& title, std::chrono::milliseconds timeout);

// The plug-in's own view, embedded in the host's window; null until it is.
juce::Component* embeddedView (juce::AudioProcessorEditor& editor);

// A point of the plug-in's view on the screen, read afresh: the window manager may still be
// placing the window.
juce::Point<int> onScreen (juce::AudioProcessorEditor& editor, juce::Point<int> inView);

// A parameter's normalised value as the host sees it; -1 for an index the plug-in does not have.
float hostValue (juce::AudioPluginInstance& plugin, int index);

// The gestures the host hears of, as its beginEdit and endEdit reach JUCE's hosting, on whichever
// thread the plug-in makes them.
class GestureTally final : public juce::AudioProcessorParameter::Listener
{
public:
    using Clock = std::chrono::steady_clock;

    explicit GestureTally (juce::AudioPluginInstance& plugin);
    ~GestureTally() override;

    GestureTally (const GestureTally&) = delete;
    GestureTally& operator= (const GestureTally&) = delete;

    void parameterValueChanged (int, float) override {}
    void parameterGestureChanged (int index, bool starting) override;

    // The quoted names of the parameters whose gestures began, ended after their begin, and
    // ended without one.
    juce::StringArray begun() const;
    juce::StringArray ended() const;
    juce::StringArray endedWithoutBegin() const;

    // When the host first heard a begin (or an end) of the parameter's gesture at `since` or
    // later.
    std::optional<Clock::time_point> heard (int index, bool starting, Clock::time_point since) const;

private:
    struct Heard
    {
        int index;
        bool starting;
        Clock::time_point at;
    };

    juce::AudioPluginInstance& plugin;
    mutable std::mutex mutex;
    std::vector<bool> open;
    std::vector<Heard> log;
    juce::StringArray begins, ends, endsWithoutBegin;
};
