#include "WindowCloseLoad.h"

#include "ChildProcess.h"
#include "Distribution.h"
#include "HostChecks.h"
#include "PluginWindow.h"
#include "SerialisingHost.h"
#include "XPointer.h"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using Held = SerialisingHost::Held;
using namespace std::chrono_literals;

constexpr int kX = 0;
constexpr int kObjectNumber = 3;

// The object number's field in the plug-in's view: the stepper at (35, 10), its field between
// the arrows.
const juce::Point<int> kObjectField { 35 + 22 + 16, 10 + 6 + 9 };

constexpr auto kHangBound = std::chrono::seconds (5);

// A programmatic gesture ends nine 50 ms ticks after its change; the host's load waits for the
// plug-in's thread at most this long from the begin, so that a tick late by a tick or two still
// finds the host's lock held.
constexpr auto kLoadAtLatest = 600ms;

void say (const juce::String& text)
{
    std::cout << "window-close-load | " << text << std::endl;
}

// The kernel's id of the calling thread: JUCE's wrapper names its message thread with more
// characters than Linux keeps, so the name stays the process's.
int threadId()
{
    return (int) ::gettid();
}

// The host's side of "object number" and "x" beside the serialising host's record: on which
// thread the plug-in tells it of them, and whether the host's main thread held its lock then.
// Added after the serialising host's listener, so it hears each call before that one waits for
// the host's lock.
class Witness final : public juce::AudioProcessorParameter::Listener
{
public:
    enum class Kind
    {
        xPerform,
        objectBegin,
        objectEnd
    };

    struct Heard
    {
        bool onMain = false;
        int thread = 0;
        bool underHostLock = false;
        Clock::time_point at;
    };

    Witness (juce::AudioPluginInstance& p, std::thread::id hostsMainThread, const std::atomic<bool>& hostHolds)
        : plugin (p)
        , mainThread (hostsMainThread)
        , holding (hostHolds)
    {
        for (const int index : { kX, kObjectNumber })
            plugin.getParameters()[index]->addListener (this);
    }

    ~Witness() override
    {
        for (const int index : { kX, kObjectNumber })
            plugin.getParameters()[index]->removeListener (this);
    }

    void parameterValueChanged (int index, float) override
    {
        if (index == kX)
            note (Kind::xPerform);
    }

    void parameterGestureChanged (int index, bool starting) override
    {
        if (index == kObjectNumber)
            note (starting ? Kind::objectBegin : Kind::objectEnd);
    }

    size_t count (Kind kind) const
    {
        const std::scoped_lock lock (mutex);
        return heard[(size_t) kind].size();
    }

    // The calls of a kind from the `from`th on.
    std::vector<Heard> since (Kind kind, size_t from) const
    {
        const std::scoped_lock lock (mutex);
        const auto& all = heard[(size_t) kind];
        return { all.begin() + (std::ptrdiff_t) std::min (from, all.size()), all.end() };
    }

private:
    void note (Kind kind)
    {
        Heard h { std::this_thread::get_id() == mainThread, threadId(), holding.load(), Clock::now() };
        const std::scoped_lock lock (mutex);
        heard[(size_t) kind].push_back (std::move (h));
    }

    juce::AudioPluginInstance& plugin;
    const std::thread::id mainThread;
    const std::atomic<bool>& holding;
    mutable std::mutex mutex;
    std::vector<Heard> heard[3];
};

juce::String whereText (const Witness::Heard& h)
{
    return (h.onMain ? "the host's main thread" : "thread " + juce::String (h.thread) + ", not the host's main thread") + juce::String (h.underHostLock ? ", while the host's main thread held its lock" : "");
}
} // namespace

int runWindowCloseLoad (const juce::File& bundle, const juce::File& engineProgram, const WindowCloseLoadOptions& options)
{
    CheckReport report;
    const WindowRun run (report, "window-close-load");
    const auto finish = [&] { return run.finish(); };

    if (! run.expectDisplay())
        return finish();

    // Silent: it answers nothing of its own accord, so that the only gestures are the window's and
    // the one its position sets open.
    qtools::ChildProcess engine ({ "setpriv", "--pdeathsig", "TERM", engineProgram.getFullPathName().toStdString(), "--mode", "silent", "--no-datagrams" });
    if (! report.expect (engine.isRunning() && engine.waitForText ("listening on").has_value(), "window-close-load: the engine stand-in listens", engineProgram.getFullPathName()))
        return finish();

    BundleHost bundleHost (bundle);
    if (! report.expect (bundleHost.isLoaded(), "window-close-load: JUCE's VST3 hosting finds the plug-in", bundleHost.getError()))
        return finish();

    std::atomic<bool> holding { false };
    std::atomic<Witness*> witnessed { nullptr };
    std::atomic<SerialisingHost::Id> hosted { 0 };
    SerialisingHost::Options hostOptions;
    hostOptions.hangBound = kHangBound;
    hostOptions.keepGoing = options.keepGoing;
    SerialisingHost host (bundleHost, hostOptions, [&] (const juce::String& call, double seconds) {
        std::cout << "FAIL  window-close-load: " << call << " did not return within " << kHangBound.count() << " s: the host hangs  (still running after "
                  << juce::String (seconds, 1) << " s; the host's calls in progress, oldest first: " << host.callsInProgress() << ")" << std::endl;
        if (auto* w = witnessed.load())
            if (const auto ends = w->since (Witness::Kind::objectEnd, 0); ! ends.empty())
                say ("the last endEdit of \"object number\" came on " + whereText (ends.back()) + "; the instance's calls waiting for the host's lock now: " + juce::String (host.waitingFor (hosted.load())));
        std::cout << "\nThe watchdog ended the run at a hang (exit code " << Watchdog::kHangExitCode << ")." << std::endl;
    });

    const auto created = host.create (Held::no);
    if (! report.expect (created.id.has_value(), "window-close-load: an instance", bundleHost.getError()))
        return finish();
    const auto id = *created.id;
    hosted = id;
    auto& plugin = host.plugin (id);
    host.activate (id, Held::no);
    const auto initial = storedFieldsIn (componentStateOf (plugin));

    std::optional<Witness> watching (std::in_place, plugin, std::this_thread::get_id(), holding);
    auto& witness = *watching;
    witnessed = &witness;

    // How many datagrams the stand-in has received.
    const auto engineReceived = [&]() -> juce::int64 {
        engine.lines.clear();
        engine.writeLine ("count");
        const auto line = engine.waitForText ("count: ", 2s);
        return line.has_value() ? juce::String (*line).fromFirstOccurrenceOf ("count: ", false, false).getLargeIntValue() : 0;
    };

    juce::Random random (27);
    // The engine moves the object on "x": on which thread does the host hear of it?
    const auto engineMovesX = [&]() -> std::optional<Witness::Heard> {
        auto x = juce::String (0.1f + 0.8f * random.nextFloat(), 3);
        while (std::abs (plugin.getParameters()[kX]->getValue() - x.getFloatValue()) < 0.05f)
            x = juce::String (0.1f + 0.8f * random.nextFloat(), 3);
        const auto before = witness.count (Witness::Kind::xPerform);
        const auto object = storedFieldsIn (componentStateOf (plugin)).objectNumber;
        engine.writeLine (("set " + juce::String (object) + " pos " + x + " 0.500 0.500").toStdString());
        if (! pumpUntil ([&] { return witness.count (Witness::Kind::xPerform) > before; }, 3s))
            return std::nullopt;
        // Its gesture ends with the tick: the tries start with none open.
        pumpUntil ([&] { return host.openGesturesOf (id).isEmpty(); }, 3s);
        return witness.since (Witness::Kind::xPerform, before).front();
    };

    std::vector<double> closedAfter, heldFor, loads;
    int endsOnMain = 0, endsElsewhere = 0, endsUnderLock = 0, foundWaiting = 0, tries = 0;
    juce::StringArray wrongNumbers, leftOpen;
    juce::String stopped, error;
    for (; tries < options.tries; ++tries)
    {
        const auto tryText = "try " + juce::String (tries + 1) + ": ";
        const int typed = 10 + (2 * tries) % 100;
        const int loaded = typed + 1;

        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
        if (editor == nullptr || ! showPluginWindow (*editor, "Quorvane window closed before a load", 30s))
        {
            stopped = tryText + "the window was not shown with the plug-in's view embedded";
            break;
        }

        if (tries == 0)
        {
            // Past the link's quiet start, in which it sends nothing: the engine's value below and
            // the tries meet the link as a session does.
            const bool linked = pumpUntil ([&] { return engineReceived() > 0; }, 15s);
            report.expect (linked, "window-close-load: the engine stand-in hears from the link");
            const auto moved = engineMovesX();
            const bool onMain = moved.has_value() && moved->onMain;
            const auto came = moved.has_value() ? "it came on " + whereText (*moved) : juce::String ("it never came");
            report.expect (onMain, "window-close-load: with the window open, the engine's position reaches the host on the host's main thread", onMain ? juce::String() : came);
        }

        // The view may not take keys at once after it is mapped: type until the host hears the
        // gesture begin. The same number again changes nothing.
        const auto endsBefore = witness.count (Witness::Kind::objectEnd);
        const auto beginsBefore = witness.count (Witness::Kind::objectBegin);
        bool begun = false;
        for (int attempt = 0; attempt < 3 && ! begun; ++attempt)
            begun = typeInto (onScreen (*editor, kObjectField), juce::String (typed), error) && pumpUntil ([&] { return witness.count (Witness::Kind::objectBegin) > beginsBefore; }, 1500ms);
        const auto begins = witness.since (Witness::Kind::objectBegin, beginsBefore);
        if (! begun || ! begins.front().onMain)
        {
            stopped = tryText + (begun ? "the typed object number's beginEdit came on " + whereText (begins.front()) : "typing " + juce::String (typed) + " into the object number's field opened no gesture in the host " + error);
            break;
        }
        const auto began = begins.front().at;

        // The host's window goes, and with it the plug-in's view.
        editor.reset();
        closedAfter.push_back (qtools::millisecondsBetween (began, Clock::now()));

        bool waiting = false;
        double held = 0.0, load = 0.0;
        host.call ("a load of object " + juce::String (loaded) + " under the host's lock after the window closed", Held::yes, [&] {
            holding = true;
            const auto locked = Clock::now();
            while (host.waitingFor (id) == 0 && Clock::now() < began + kLoadAtLatest)
                std::this_thread::sleep_for (1ms);
            waiting = host.waitingFor (id) > 0;
            held = qtools::millisecondsBetween (locked, Clock::now());
            load = host.load (id, Held::yes, pluginChunk (initial.address, loaded, initial.oscOn, initial.layer, initial.coordinate));
            holding = false;
        });
        foundWaiting += waiting ? 1 : 0;
        heldFor.push_back (held);
        loads.push_back (load);

        const auto fields = storedFieldsIn (componentStateOf (plugin));
        if (fields.objectNumber != loaded)
            wrongNumbers.add (tryText + "object " + juce::String (fields.objectNumber) + " after the load of " + juce::String (loaded));

        // The typed number's gesture ends by now, or with the plug-in's next tick.
        if (! pumpUntil ([&] { return host.openGesturesOf (id).isEmpty(); }, 2s))
            leftOpen.add (tryText + host.openGesturesOf (id).joinIntoString (", "));

        juce::StringArray ends;
        for (const auto& end : witness.since (Witness::Kind::objectEnd, endsBefore))
        {
            ++(end.onMain ? endsOnMain : endsElsewhere);
            endsUnderLock += end.underHostLock ? 1 : 0;
            ends.add (whereText (end) + " at +" + juce::String (juce::roundToInt (qtools::millisecondsBetween (began, end.at))) + " ms");
        }
        say (tryText + juce::String (typed) + " typed, the window closed at +" + juce::String (juce::roundToInt (closedAfter.back())) + " ms from its beginEdit; the host held its lock " + durationText (held) + (waiting ? " until the plug-in's thread waited for it" : ", the plug-in's thread not waiting for it") + ", then loaded " + juce::String (loaded) + " in " + durationText (load) + "; the typed number's endEdit: " + (ends.isEmpty() ? juce::String ("none") : ends.joinIntoString ("; ")));
    }
    report.expect (stopped.isEmpty(), "window-close-load: each try showed the window and typed an object number into its field, whose gesture began on the host's main thread", stopped);

    if (! closedAfter.empty())
    {
        const qtools::Distribution closed (closedAfter), held (heldFor), loaded (loads);
        say ("of " + juce::String ((int) closed.size()) + " tries: the window closed at a median +" + durationText (closed.median()) + " (latest +" + durationText (closed.worst()) + ") from the typed number's beginEdit; the host held its lock a median " + durationText (held.median()) + " before its load and found the plug-in's thread waiting for it in " + juce::String (foundWaiting) + "; the load under the lock took a median " + durationText (loaded.median()) + " (longest " + durationText (loaded.worst()) + "); the typed number's endEdit came on the host's main thread " + juce::String (endsOnMain) + " times and on another thread " + juce::String (endsElsewhere) + " times, " + juce::String (endsUnderLock) + " of them while the host held its lock");
        const auto late = std::count_if (loads.begin(), loads.end(), [] (double ms) { return ms >= 1000.0 * (double) kHangBound.count(); });
        report.expect (late == 0, "window-close-load: every load under the host's lock returned within " + juce::String ((int) kHangBound.count()) + " s", late == 0 ? juce::String() : juce::String ((int) late) + " did not");
    }

    // With the window closed, the plug-in's message thread is the wrapper's own again.
    const auto moved = engineMovesX();
    report.expect (moved.has_value() && ! moved->onMain, "window-close-load: with the window closed, the engine's position reaches the host on a thread of the plug-in's own", moved.has_value() ? "it came on " + whereText (*moved) : "it never came");

    const auto g = host.takeGestureReport();
    report.expect (wrongNumbers.isEmpty(), "window-close-load: the load's object number holds after each try", wrongNumbers.joinIntoString ("; "));
    report.expect (total (g.deadlocks) == 0, "window-close-load: the plug-in's thread never waited out the hang bound for the host's lock", countedText (g.deadlocks));
    report.expect (total (g.endsWithoutBegin) == 0, "window-close-load: the host could pair every endEdit with a beginEdit", countedText (g.endsWithoutBegin));
    report.expect (leftOpen.isEmpty(), "window-close-load: no gesture is open in the host once a try is over", leftOpen.joinIntoString ("; "));

    witnessed = nullptr;
    watching.reset();
    host.destroyAll();
    return finish();
}
