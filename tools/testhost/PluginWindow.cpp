/*
 * Helpers that the window commands share: showing the plug-in's editor as a top-level window and
 * waiting until the plug-in's own view is embedded, turning view coordinates into screen points,
 * recording every gesture begin and end the host hears, and the run's display check and closing
 * summary. GestureTally adds itself as a listener to every parameter when built and removes itself
 * when destroyed, so it must not outlive the plug-in. Gestures may arrive on any thread, so its
 * records are kept under a mutex.
 */
#include "PluginWindow.h"

#include "Distribution.h"
#include "HostChecks.h"
#include "SerialisingHost.h"

#include <iostream>

bool showPluginWindow (juce::AudioProcessorEditor& editor, const juce::String& title, std::chrono::milliseconds timeout)
{
    editor.setName (title);
    editor.setTopLeftPosition (0, 0);
    editor.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
    editor.setVisible (true);
    // The editor can be showing before the plug-in's view is embedded in it, so both are polled
    // until the timeout.
    return pumpUntil ([&] { auto* view = embeddedView (editor); return editor.isShowing() && view != nullptr && view->isShowing(); }, timeout);
}

juce::Component* embeddedView (juce::AudioProcessorEditor& editor)
{
    // The editor's first child component is taken as the embedded view.
    return editor.getNumChildComponents() > 0 ? editor.getChildComponent (0) : nullptr;
}

juce::Point<int> onScreen (juce::AudioProcessorEditor& editor, juce::Point<int> inView)
{
    auto* view = embeddedView (editor);
    // While no view is embedded, the editor's own position stands in, so the caller still gets a
    // screen point.
    return (view != nullptr ? view->getScreenPosition() : editor.getScreenPosition()) + inView;
}

//==============================================================================
GestureTally::GestureTally (juce::AudioPluginInstance& p)
    : plugin (p)
{
    // One flag per parameter index, where true means a begin has been heard with no end after it
    // yet.
    open.assign ((size_t) plugin.getParameters().size(), false);
    for (auto* parameter : plugin.getParameters())
        parameter->addListener (this);
}

GestureTally::~GestureTally()
{
    for (auto* parameter : plugin.getParameters())
        parameter->removeListener (this);
}

void GestureTally::parameterGestureChanged (int index, bool starting)
{
    const auto at = Clock::now();
    // The parameter's name is fetched before the lock is taken, so the call into the plug-in runs
    // outside the lock.
    const auto name = "\"" + plugin.getParameters()[index]->getName (64) + "\"";
    const std::scoped_lock lock (mutex);
    log.push_back ({ index, starting, at });
    // begins and ends keep each name once, but endsWithoutBegin uses add, so every stray end is
    // kept. For example, two ends of index 3 with no begin list its name twice.
    if (starting)
        begins.addIfNotAlreadyThere (name);
    else if (! open[(size_t) index])
        endsWithoutBegin.add (name);
    else
        ends.addIfNotAlreadyThere (name);
    // The flag follows the latest event, so a second begin with no end in between simply leaves
    // the gesture open.
    open[(size_t) index] = starting;
}

juce::StringArray GestureTally::begun() const
{
    const std::scoped_lock lock (mutex);
    return begins;
}

juce::StringArray GestureTally::ended() const
{
    const std::scoped_lock lock (mutex);
    return ends;
}

juce::StringArray GestureTally::endedWithoutBegin() const
{
    const std::scoped_lock lock (mutex);
    return endsWithoutBegin;
}

std::optional<GestureTally::Clock::time_point> GestureTally::heard (int index, bool starting, Clock::time_point since) const
{
    const std::scoped_lock lock (mutex);
    // The log is in arrival order, so the first match is the earliest one heard at or after since.
    for (const auto& h : log)
        if (h.index == index && h.starting == starting && h.at >= since)
            return h.at;
    return std::nullopt;
}

float hostValue (juce::AudioPluginInstance& plugin, int index)
{
    auto* p = plugin.getParameters()[index];
    return p != nullptr ? p->getValue() : -1.0f;
}

//==============================================================================
WindowRun::WindowRun (CheckReport& r, const juce::String& c)
    : report (r)
    , command (c)
    , start (std::chrono::steady_clock::now())
{
}

bool WindowRun::expectDisplay() const
{
    return report.expect (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr, command + ": an X display to open the window on", "DISPLAY=" + juce::SystemStats::getEnvironmentVariable ("DISPLAY", "(unset)"));
}

int WindowRun::finish() const
{
    std::cout << "\n"
              << command << " | ran in " << durationText (qtools::millisecondsBetween (start, std::chrono::steady_clock::now())) << "\n\n"
              << report.passes() << " checks passed, " << report.failures() << " failed" << std::endl;
    return report.failures() == 0 ? 0 : 1;
}
