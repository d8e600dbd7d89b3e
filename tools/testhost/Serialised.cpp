#include "Serialised.h"

#include "Distribution.h"
#include "HostChecks.h"
#include "HostMeasures.h"
#include "ReplyFlood.h"
#include "SerialisingHost.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using Held = SerialisingHost::Held;
using Heard = SerialisingHost::Heard;
using Id = SerialisingHost::Id;
using namespace std::chrono_literals;

constexpr size_t kKeptInstances = 4;

// The link's address in a namespace without an engine to discover: its default.
const juce::String kLinkAddress = "127.0.0.1";

// The link's quiet start after the controller's creation (46 ticks), in which nothing goes out to
// the engine, so that no engine value comes either.
constexpr auto kLinkSettle = 3s;

// A programmatic gesture ends nine ticks (450 ms) after its value last changed.
constexpr auto kGestureEnd = 600ms;

// The width's index among the parameters; its range is 0 to 2.
constexpr int kWidth = 7;

float normalisedWidth (float width)
{
    return width / 2.0f;
}

// The width the engine sets in the k-th move of an object: from 1.54 down in steps of 0.08 to
// 0.10, then again. Two moves in a row never share one, so that each changes the parameter and
// calls into the host, and none is near 1.0, the width the engine stand-in answers for an object
// it never changed.
float widthOfMove (int k)
{
    return 1.54f - 0.08f * (float) (k % 19);
}

// Far closer than any two widths the engine sets here.
bool isWidth (float normalised, float width)
{
    return std::abs (normalised - normalisedWidth (width)) < 0.001f;
}

// The host's own work under its lock before a call into the plug-in: long enough that the
// plug-in's thread comes to wait for the lock meanwhile.
constexpr auto kHostWork = 2ms;
constexpr auto kLongHold = 200ms;

void say (const juce::String& text)
{
    std::cout << "serialised | " << text << std::endl;
}

void pumpTill (Clock::time_point time)
{
    pumpFor (std::chrono::duration_cast<std::chrono::milliseconds> (std::max (time - Clock::now(), Clock::duration::zero())));
}

// How long each kind of host call took in a scenario, shown as figures; every one must have
// returned within the hang bound.
class Timings
{
public:
    void add (const juce::String& kind, double ms)
    {
        for (auto& [name, samples] : kinds)
        {
            if (name == kind)
            {
                samples.push_back (ms);
                return;
            }
        }
        kinds.push_back ({ kind, { ms } });
    }

    void report (CheckReport& report, const juce::String& scenario, std::chrono::seconds bound)
    {
        const auto boundMs = 1000.0 * (double) bound.count();
        for (const auto& [kind, samples] : kinds)
        {
            const qtools::Distribution times (samples);
            const auto late = std::count_if (samples.begin(), samples.end(), [&] (double ms) { return ms >= boundMs; });
            say (scenario + ": " + kind + ": " + juce::String ((int) times.size()) + (times.size() == 1 ? " call" : " calls") + ", median " + durationText (times.median()) + ", 90th percentile " + durationText (times.at (0.9)) + ", longest " + durationText (times.worst()));
            report.expect (late == 0, scenario + ": every " + kind + " returned within " + juce::String ((int) bound.count()) + " s", late == 0 ? juce::String() : juce::String ((int) late) + " of " + juce::String ((int) times.size()) + " did not; the longest took " + durationText (times.worst()));
        }
        kinds.clear();
    }

private:
    std::vector<std::pair<juce::String, std::vector<double>>> kinds;
};

class Session
{
public:
    Session (BundleHost& bundle, qtools::ChildProcess& e, CheckReport& r, const SerialisedOptions& o)
        : host (bundle, hostOptions (o), [this] (const juce::String& call, double seconds) { hung (call, seconds); })
        , engine (e)
        , report (r)
        , options (o)
    {
    }

    // While the watchdog can still name the scenario.
    ~Session()
    {
        setFlood (false);
        host.destroyAll();
    }

    SerialisingHost host;
    qtools::ChildProcess& engine;
    CheckReport& report;
    const SerialisedOptions& options;
    std::vector<Id> kept; // activated, and kept from one scenario to the next
    Timings timings;
    juce::Random random { 29 };

    int halfTries() const { return std::max (1, options.tries / 2); }

    void begin (const juce::String& name, const juce::String& summary)
    {
        {
            const std::scoped_lock lock (scenarioMutex);
            scenario = name;
        }
        std::cout << "\n";
        say (name + ": " + summary);
        started = Clock::now();
    }

    // The scenario's own gesture ends come in before its report. Each one that went past a
    // deactivation included, none may stay open: a slower tree's ticks may be late, but one that
    // never ends stays open however long the host waits.
    void end()
    {
        setFlood (false);
        pumpFor (kGestureEnd);
        pumpUntil ([&] { return host.openGestures().empty(); }, 2s);
        const auto open = host.openGestures();
        report.expect (open.empty(), name() + ": no gesture stayed open in the host at the end", countedText (open));
        timings.report (report, name(), host.getOptions().hangBound);
        reportGestures (host.takeGestureReport());
        say (name() + ": ran in " + durationText (qtools::millisecondsBetween (started, Clock::now())));
    }

    void ensureKept()
    {
        const bool first = host.count() == 0;
        while (kept.size() < kKeptInstances)
        {
            const auto created = host.create (Held::no);
            if (! created.id.has_value())
                throw std::runtime_error ("JUCE's VST3 hosting could not create an instance");
            host.activate (*created.id, Held::no);
            kept.push_back (*created.id);
        }
        if (first)
            pumpFor (kLinkSettle);
    }

    std::vector<juce::AudioPluginInstance*> keptPlugins()
    {
        std::vector<juce::AudioPluginInstance*> plugins;
        for (const auto id : kept)
            plugins.push_back (&host.plugin (id));
        return plugins;
    }

    void setFlood (bool on)
    {
        if (on && ! flood.has_value())
            flood.emplace (engine);
        else if (! on)
            flood.reset();
    }

    // The object number the instance stores, from a save outside the host's lock.
    int objectNumberOf (Id id)
    {
        const auto saved = host.save (id, Held::no);
        return saved.chunk.has_value() ? storedFieldsIn (*saved.chunk).objectNumber : 1;
    }

    void reportGestures (const SerialisingHost::GestureReport& g)
    {
        const auto scenarioName = name();
        say (scenarioName + ": the host heard " + juce::String (g.begins) + " beginEdit, " + juce::String (g.performs) + " performEdit, " + juce::String (g.ends) + " endEdit" + (g.beginsWhileOpen > 0 ? ", " + juce::String (g.beginsWhileOpen) + " of the beginEdit on a gesture already open" : juce::String()));

        if (g.ends > 0)
            report.expect (total (g.endsWithoutBegin) == 0, scenarioName + ": the host could pair every endEdit with a beginEdit of the same parameter of the same instance", countedText (g.endsWithoutBegin));
        if (g.deactivations > 0)
            report.expect (total (g.openAtDeactivation) == 0, scenarioName + ": no gesture of an instance was open in the host once its deactivation or removal returned (" + juce::String (g.deactivations) + " of them)", countedText (g.openAtDeactivation));
        if (g.begins > 0)
            report.expect (total (g.opensWhileInactive) == 0, scenarioName + ": no gesture opened on an instance the host had not activated", countedText (g.opensWhileInactive));
        if (options.keepGoing)
            report.expect (total (g.deadlocks) == 0, scenarioName + ": the plug-in's thread never waited out the hang bound for the host's lock", countedText (g.deadlocks));
        // Allowed: the deactivation waited for that call only as long as a timed lock would. Each
        // must still get its end: the ones still open fail the check at the scenario's end.
        if (total (g.pastDeactivationWhileWaiting) > 0)
            say (scenarioName + ": gestures of a call that waited for the host's lock through a deactivation, ended or begun after it: " + countedText (g.pastDeactivationWhileWaiting));
        if (g.deactivations > 0)
            report.expect (total (g.removedBeforeEnd) == 0, scenarioName + ": every gesture that went past a deactivation had its endEdit before its instance was removed", countedText (g.removedBeforeEnd));
    }

private:
    static SerialisingHost::Options hostOptions (const SerialisedOptions& o)
    {
        SerialisingHost::Options h;
        h.keepGoing = o.keepGoing;
        return h;
    }

    juce::String name()
    {
        const std::scoped_lock lock (scenarioMutex);
        return scenario;
    }

    // On the watchdog's thread; the process ends when this returns.
    void hung (const juce::String& call, double seconds)
    {
        std::cout << "FAIL  " << name() << ": " << call << " did not return within " << host.getOptions().hangBound.count()
                  << " s: the host hangs  (still running after " << juce::String (seconds, 1) << " s; the host's calls in progress, oldest first: "
                  << host.callsInProgress() << ")" << std::endl;
        std::cout << "\nThe watchdog ended the run at a hang (exit code " << Watchdog::kHangExitCode << ")." << std::endl;
    }

    std::optional<ReplyFlood> flood;
    std::mutex scenarioMutex; // the watchdog reads the scenario's name
    juce::String scenario;
    Clock::time_point started;
};

//==============================================================================
void deactivations (Session& s)
{
    s.ensureKept();
    s.setFlood (true);
    pumpFor (300ms);

    for (int t = 0; t < s.options.tries; ++t)
    {
        const auto id = s.kept[(size_t) s.random.nextInt ((int) s.kept.size())];
        s.timings.add ("deactivation under the host's lock", s.host.deactivate (id, Held::yes, kHostWork));
        pumpFor (std::chrono::milliseconds (5 + s.random.nextInt (15)));
        s.timings.add ("activation under the host's lock", s.host.activate (id, Held::yes));
        pumpFor (std::chrono::milliseconds (5 + s.random.nextInt (15)));
    }
}

void terminations (Session& s)
{
    s.ensureKept();
    s.setFlood (true);
    pumpFor (300ms);

    for (int t = 0; t < s.options.tries; ++t)
    {
        const auto slot = (size_t) s.random.nextInt ((int) s.kept.size());
        const auto object = s.objectNumberOf (s.kept[slot]);
        s.timings.add ("termination under the host's lock", s.host.terminate (s.kept[slot], Held::yes));

        // JUCE's wrapper takes the plug-in's message manager lock as it disconnects and creates a
        // component: a host that holds its own lock there waits for the plug-in's message thread,
        // which may wait for that lock, with any JUCE plug-in. The host lets go of it for those.
        s.timings.add ("removal", s.host.destroy (s.kept[slot], Held::no));
        const auto created = s.host.create (Held::no);
        s.timings.add ("creation", created.ms);
        if (! created.id.has_value())
            throw std::runtime_error ("JUCE's VST3 hosting could not create an instance");
        s.kept[slot] = *created.id;

        // Restored, as a host that re-creates an instance does, so that its object stays among
        // the flooded ones.
        s.host.load (*created.id, Held::no, pluginChunk (kLinkAddress, object, 1, 1, 0));
        s.timings.add ("activation under the host's lock", s.host.activate (*created.id, Held::yes));
        pumpFor (std::chrono::milliseconds (10 + s.random.nextInt (30)));
    }
}

// The host deactivates and reactivates the very instance whose engine value it is being told of.
void reentries (Session& s)
{
    s.ensureKept();
    s.setFlood (true);
    pumpFor (300ms);

    int met = 0;
    for (int r = 0; r < s.halfTries(); ++r)
    {
        const auto id = s.kept[(size_t) r % s.kept.size()];
        s.host.arm (Heard::perform, id, [&s] (Id target) {
            s.timings.add ("deactivation in place from inside the host's performEdit", s.host.setActiveInPlace (target, false));
            s.timings.add ("activation in place from inside the host's performEdit", s.host.setActiveInPlace (target, true));
        });

        if (! pumpUntil ([&] { return s.host.armedStarted(); }, 3s))
        {
            s.host.disarm();
            continue;
        }
        ++met;
        pumpUntil ([&] { return s.host.armedDone(); }, 1h); // the watchdog ends a hang
    }
    s.report.expect (met == s.halfTries(), "reenter: an engine value reached the host for each instance asked of it within 3 s", met == s.halfTries() ? juce::String() : juce::String (met) + " of " + juce::String (s.halfTries()));
}

void saves (Session& s)
{
    s.ensureKept();
    s.setFlood (true);
    pumpFor (300ms);

    juce::StringArray wrong;
    for (int t = 0; t < s.options.tries; ++t)
    {
        const auto id = s.kept[(size_t) s.random.nextInt ((int) s.kept.size())];
        const auto saved = s.host.save (id, Held::yes, kHostWork);
        s.timings.add ("save under the host's lock", saved.ms);
        const auto address = saved.chunk.has_value() ? "\"" + storedFieldsIn (*saved.chunk).address + "\"" : juce::String ("no state");
        if (address != "\"" + kLinkAddress + "\"")
            wrong.add (address);
        pumpFor (std::chrono::milliseconds (5 + s.random.nextInt (20)));
    }
    s.report.expect (wrong.isEmpty(), "save: every save under the host's lock stored the link's address " + kLinkAddress, wrong.isEmpty() ? juce::String() : juce::String (wrong.size()) + " of " + juce::String (s.options.tries) + " stored " + wrong.joinIntoString (", "));
}

// An undo snapshot at a gesture's end: the host saves the instance from inside its endEdit.
void undoSaves (Session& s)
{
    s.ensureKept();

    int came = 0;
    juce::StringArray wrong;
    for (int r = 0; r < s.halfTries(); ++r)
    {
        // The engine's values keep their gestures open; they end nine ticks after it stops.
        s.setFlood (true);
        pumpFor (300ms);

        juce::String address;
        s.host.arm (Heard::end, std::nullopt, [&] (Id id) {
            const auto saved = s.host.save (id, Held::no);
            s.timings.add ("save from inside the host's endEdit", saved.ms);
            address = saved.chunk.has_value() ? "\"" + storedFieldsIn (*saved.chunk).address + "\"" : juce::String ("no state");
        });
        s.setFlood (false);

        if (! pumpUntil ([&] { return s.host.armedStarted(); }, 3s))
        {
            s.host.disarm();
            continue;
        }
        pumpUntil ([&] { return s.host.armedDone(); }, 1h); // the watchdog ends a hang
        ++came;
        if (address != "\"" + kLinkAddress + "\"")
            wrong.add (address);
    }

    if (came == 0)
        say ("undo-save: no endEdit reached the host within 3 s of a flood's end; nothing was saved from inside one");
    else
        s.report.expect (wrong.isEmpty(), "undo-save: every save from inside the host's endEdit stored the link's address " + kLinkAddress, wrong.isEmpty() ? juce::String() : juce::String (wrong.size()) + " of " + juce::String (came) + " stored " + wrong.joinIntoString (", "));
}

void loads (Session& s)
{
    s.ensureKept();
    s.setFlood (true);
    pumpFor (300ms);

    std::map<Id, int> objects;
    for (const auto id : s.kept)
        objects[id] = s.objectNumberOf (id);

    // Each under the host's lock, taken again by the thread that holds it already. Each load
    // moves the layer and the coordinate mode, whose gestures the plug-in ends nine ticks later.
    bool moved = false;
    const auto loadMoved = [&] (const juce::String& kind, std::chrono::milliseconds hostWorkFirst) {
        moved = ! moved;
        for (const auto id : s.kept)
            s.timings.add (kind, s.host.load (id, Held::yes, pluginChunk (kLinkAddress, objects[id], 1, moved ? 2 : 1, moved ? 1 : 0), hostWorkFirst));
    };

    // Under the flood, the plug-in's thread is in the host's performEdit most of the time the
    // host holds its lock.
    for (int t = 0; t < s.halfTries(); ++t)
    {
        loadMoved ("load under the host's lock, under the flood", kHostWork);
        pumpFor (std::chrono::milliseconds (350 + s.random.nextInt (200)));
    }

    // A host that loads without its lock: the plug-in's thread goes on telling it the engine's
    // values and gestures meanwhile, and the load must swallow none of them.
    const auto loadFree = [&] {
        moved = ! moved;
        for (const auto id : s.kept)
            s.timings.add ("load outside the host's lock, under the flood", s.host.load (id, Held::no, pluginChunk (kLinkAddress, objects[id], 1, moved ? 2 : 1, moved ? 1 : 0)));
    };
    for (int t = 0; t < 40 * s.options.tries; ++t)
    {
        loadFree();
        pumpFor (std::chrono::milliseconds (2 + s.random.nextInt (5)));
    }

    // Without it, the host's work under its lock before the next loads spans the moment the
    // last loads' gestures end.
    s.setFlood (false);
    pumpFor (kGestureEnd);
    loadMoved ("load under the host's lock", kHostWork);
    for (int t = s.halfTries(); t < s.options.tries; ++t)
    {
        pumpFor (400ms);
        s.host.call ("the host's own work of 120 ms under its lock, then loads of every instance", Held::yes, [&] {
            std::this_thread::sleep_for (120ms);
            loadMoved ("load under the host's lock, after its own work there as the last loads' gestures end", 0ms);
        });
    }
    if (moved)
        loadMoved ("load under the host's lock", 0ms);
}

// Two instances of one object, and an engine value for it that the plug-in's thread plans for
// both while the host holds its lock: it waits inside the first one's beginEdit or performEdit,
// and meanwhile the host loads another object into the second, deactivating it first and
// activating it after the load, or with the instance active (a preset change, an undo). The value
// was meant for the object the second no longer is, and must not reach it.
enum class Reload
{
    deactivated,
    active
};

void reloadWhilePlanned (Session& s, Reload how)
{
    // Beyond the flooded ones; the reloaded object is one the engine never changes.
    const int sharedObject = how == Reload::deactivated ? 100 : 101, reloadedObject = 109;
    const juce::String scenario = how == Reload::deactivated ? "reload" : "load-active";

    s.ensureKept();
    s.setFlood (false);

    const auto first = s.host.create (Held::no);
    const auto second = s.host.create (Held::no);
    if (! first.id.has_value() || ! second.id.has_value())
        throw std::runtime_error ("JUCE's VST3 hosting could not create an instance");
    const auto a = *first.id, b = *second.id;
    for (const auto id : { a, b })
    {
        s.host.load (id, Held::no, pluginChunk (kLinkAddress, sharedObject, 1, 1, 0));
        if (id == a || how == Reload::active)
            s.host.activate (id, Held::no);
    }

    int met = 0, stale = 0, reloaded = 0;
    for (int r = 0; r < s.halfTries(); ++r)
    {
        if (how == Reload::deactivated)
            s.host.deactivate (b, Held::no);
        s.host.load (b, Held::no, pluginChunk (kLinkAddress, sharedObject, 1, 1, 0));
        if (how == Reload::deactivated)
            s.host.activate (b, Held::no);
        pumpFor (1s); // the engine has answered both and their gestures have ended

        const float width = widthOfMove (r);
        std::atomic<bool> reloadedB { false };
        std::atomic<int> staleForB { 0 };
        s.host.watch ([&] (Id id, Heard kind, int index, float value) {
            if (id == b && kind == Heard::perform && index == kWidth && reloadedB && isWidth (value, width))
                ++staleForB;
        });

        bool waited = false;
        s.host.call ("the host's own work under its lock while the engine's value for two instances of one object comes", Held::yes, [&] {
            s.engine.writeLine ("set " + std::to_string (sharedObject) + " width " + juce::String (width, 2).toStdString());
            const auto until = Clock::now() + 3s;
            while (s.host.waitingFor (a) == 0 && Clock::now() < until)
                std::this_thread::sleep_for (1ms);
            waited = s.host.waitingFor (a) > 0;
            if (! waited)
                return;
            if (how == Reload::deactivated)
                s.timings.add ("deactivation under the host's lock, the plug-in's thread waiting for it", s.host.deactivate (b, Held::yes));
            s.timings.add ("load of another object under the host's lock, the plug-in's thread waiting for it", s.host.load (b, Held::yes, pluginChunk (kLinkAddress, reloadedObject, 1, 1, 0)));
            if (how == Reload::deactivated)
                s.timings.add ("activation under the host's lock, the plug-in's thread waiting for it", s.host.activate (b, Held::yes));
            reloadedB = true;
        });
        pumpFor (300ms); // the plug-in's thread goes on once the host lets go of its lock
        s.host.watch (nullptr);

        met += waited ? 1 : 0;
        stale += staleForB.load();
        reloaded += s.objectNumberOf (b) == reloadedObject ? 1 : 0;
    }
    s.host.destroy (b, Held::no);
    s.host.destroy (a, Held::no);

    const auto rounds = juce::String (s.halfTries());
    s.report.expect (met == s.halfTries(), scenario + ": the engine's value reached the first instance's host while the host held its lock", juce::String (met) + " of " + rounds + " rounds");
    s.report.expect (reloaded == s.halfTries(), scenario + ": the second instance took the object its load gave it", juce::String (reloaded) + " of " + rounds + " rounds");
    s.report.expect (stale == 0, scenario + ": the value planned for the second instance before its load never reached its host after it", juce::String (stale) + " times in " + rounds + " rounds it did");
}

void reloads (Session& s)
{
    reloadWhilePlanned (s, Reload::deactivated);
}

void activeLoads (Session& s)
{
    reloadWhilePlanned (s, Reload::active);
}

// A host that loads an active instance's own state again and again on its main thread, without
// its lock (a preset recalled, an undo), while the engine moves the object: each move opens
// gestures that the plug-in's thread begins, and ends nine ticks later, meanwhile. JUCE's wrapper
// must pass on every begin, end and value of that thread, whatever the loading thread does.
void loadStorm (Session& s)
{
    constexpr int kObject = 102; // beyond the flooded ones
    constexpr int kCurve = 11, kSpread = 15;
    // Longer than a gesture lasts after its last change, so that each move begins it anew.
    constexpr auto kMoveEvery = 470ms;
    // Between two loads: each takes a few microseconds, so the loading thread is inside one for a
    // good part of the storm.
    constexpr auto kLoadGap = 20us;

    s.ensureKept();
    s.setFlood (false);
    const auto created = s.host.create (Held::no);
    if (! created.id.has_value())
        throw std::runtime_error ("JUCE's VST3 hosting could not create an instance");
    const auto id = *created.id;
    s.host.load (id, Held::no, pluginChunk (kLinkAddress, kObject, 1, 1, 0));
    s.host.activate (id, Held::no);
    pumpFor (1s); // the engine has answered its request, and those gestures have ended
    const auto own = s.host.save (id, Held::no).chunk;
    if (! own.has_value())
        throw std::runtime_error ("the instance saved no state");
    s.reportGestures (s.host.takeGestureReport());

    std::atomic<int> performs { 0 };
    s.host.watch ([&] (Id heardFrom, Heard kind, int index, float) {
        if (heardFrom == id && kind == Heard::perform && (index == kWidth || index == kCurve || index == kSpread))
            ++performs;
    });

    // Each move changes all three: a value and a gesture of each for the host to hear.
    std::atomic<bool> storming { true };
    std::atomic<int> moves { 0 };
    std::thread engineSide ([&] {
        const auto object = "set " + juce::String (kObject) + " ";
        for (int k = 0; storming; ++k)
        {
            const auto step = (float) (k % 10);
            s.engine.writeLine ((object + "width " + juce::String (0.2f + 0.15f * step, 3)).toStdString());
            s.engine.writeLine ((object + "curve " + juce::String (0.1f + 0.08f * step, 3)).toStdString());
            s.engine.writeLine ((object + "spread " + juce::String (0.3f + 0.15f * step, 3)).toStdString());
            ++moves;
            std::this_thread::sleep_for (kMoveEvery);
        }
    });

    int loads = 0;
    double loading = 0;
    const auto end = Clock::now() + std::chrono::seconds (s.options.seconds);
    while (Clock::now() < end)
    {
        loading += s.host.load (id, Held::no, *own);
        ++loads;
        for (const auto gap = Clock::now() + kLoadGap; Clock::now() < gap;)
        {
        }
    }
    storming = false;
    engineSide.join();
    pumpFor (kGestureEnd);
    s.host.watch (nullptr);

    const auto heard = s.host.takeGestureReport();
    const auto open = s.host.openGesturesOf (id);
    say ("load-storm: " + juce::String (loads) + " loads in " + juce::String (s.options.seconds) + " s, " + durationText (loading / loads) + " each on average; the engine moved the object " + juce::String (moves.load()) + " times");
    s.reportGestures (heard);
    s.report.expect (performs == 3 * moves, "load-storm: every engine value that came during the loads reached the host", juce::String (performs.load()) + " of " + juce::String (3 * moves.load()));
    s.report.expect (heard.beginsWhileOpen == 0, "load-storm: no beginEdit came while the host had that gesture open (an endEdit lost)", juce::String (heard.beginsWhileOpen) + " did");
    s.report.expect (open.isEmpty(), "load-storm: no gesture stayed open in the host once the engine stopped", open.joinIntoString (", "));
    s.host.destroy (id, Held::no);
}

// An instance of an object of its own, activated, its answer from the engine in and its
// gestures ended.
Id activatedWithObject (Session& s, int object)
{
    const auto created = s.host.create (Held::no);
    if (! created.id.has_value())
        throw std::runtime_error ("JUCE's VST3 hosting could not create an instance");
    s.host.load (*created.id, Held::no, pluginChunk (kLinkAddress, object, 1, 1, 0));
    s.host.activate (*created.id, Held::no);
    pumpFor (1s);
    return *created.id;
}

void setWidth (Session& s, int object, float width)
{
    s.engine.writeLine ("set " + std::to_string (object) + " width " + juce::String (width, 2).toStdString());
}

// A gesture of the engine's open in the host, whose second value waits for the host's lock in
// performEdit while the host deactivates under that lock: the deactivation gives up waiting for
// it, and leaves its gesture due. It ends with the tick after the next activation: not during the
// deactivation, once after the activation, and never again.
void dueGestures (Session& s)
{
    constexpr int kObject = 104; // beyond the flooded ones

    s.ensureKept();
    s.setFlood (false);
    const auto id = activatedWithObject (s, kObject);

    std::mutex heardMutex;
    std::vector<Clock::time_point> ends;
    std::atomic<bool> deactivating { false };
    std::atomic<int> endsDuringDeactivation { 0 };
    std::atomic<float> performed { -1.0f };
    s.host.watch ([&] (Id from, Heard kind, int index, float value) {
        if (from != id || index != kWidth)
            return;
        if (kind == Heard::perform)
            performed = value;
        if (kind != Heard::end)
            return;
        endsDuringDeactivation += deactivating ? 1 : 0;
        const std::scoped_lock lock (heardMutex);
        ends.push_back (Clock::now());
    });
    const auto endsSoFar = [&] {
        const std::scoped_lock lock (heardMutex);
        return ends.size();
    };

    int open = 0, waited = 0, endedOnce = 0;
    std::vector<double> endAfterActivation;
    for (int r = 0; r < s.halfTries(); ++r)
    {
        const auto firstWidth = widthOfMove (2 * r), secondWidth = widthOfMove (2 * r + 1);
        setWidth (s, kObject, firstWidth);
        if (! pumpUntil ([&] { return isWidth (performed, firstWidth); }, 3s))
            continue;
        ++open;

        // Well within the 450 ms the gesture stays open after the first value.
        bool waiting = false;
        s.host.call ("the host's own work under its lock while the engine's second value comes, its gesture open", Held::yes, [&] {
            setWidth (s, kObject, secondWidth);
            const auto until = Clock::now() + 3s;
            while (s.host.waitingFor (id) == 0 && Clock::now() < until)
                std::this_thread::sleep_for (1ms);
            waiting = s.host.waitingFor (id) > 0;
            if (! waiting)
                return;
            deactivating = true;
            s.timings.add ("deactivation under the host's lock, the plug-in's thread waiting for it in performEdit", s.host.deactivate (id, Held::yes));
            deactivating = false;
        });
        if (! waiting)
        {
            pumpFor (kGestureEnd);
            continue;
        }
        ++waited;
        pumpUntil ([&] { return s.host.waitingFor (id) == 0; }, 3s); // the value goes in once the host lets go

        const auto before = endsSoFar();
        const auto activated = Clock::now();
        s.timings.add ("activation under the host's lock after it", s.host.activate (id, Held::yes));
        pumpUntil ([&] { return endsSoFar() > before; }, 2s);
        pumpFor (kGestureEnd); // any second end
        const std::scoped_lock lock (heardMutex);
        if (ends.size() > before)
            endAfterActivation.push_back (qtools::millisecondsBetween (activated, ends[before]));
        endedOnce += ends.size() == before + 1 ? 1 : 0;
    }
    s.host.watch (nullptr);
    s.host.destroy (id, Held::no);

    const auto rounds = juce::String (s.halfTries());
    if (! endAfterActivation.empty())
    {
        const qtools::Distribution times (endAfterActivation);
        say ("due-gesture: the due gesture's endEdit came " + durationText (times.median()) + " after the activation (median), at the latest " + durationText (times.worst()));
    }
    s.report.expect (open == s.halfTries(), "due-gesture: the engine's first value opened its gesture in the host", juce::String (open) + " of " + rounds + " rounds");
    s.report.expect (waited == open, "due-gesture: the engine's second value waited for the host's lock in performEdit when the host deactivated", juce::String (waited) + " of " + juce::String (open) + " rounds");
    s.report.expect (endsDuringDeactivation == 0, "due-gesture: no endEdit of the width reached the host during the deactivation, its performEdit waiting for the host's lock", juce::String (endsDuringDeactivation.load()) + " did");
    s.report.expect (endedOnce == waited, "due-gesture: the gesture the deactivation left due ended exactly once after the next activation", juce::String (endedOnce) + " of " + juce::String (waited) + " rounds");
}

// A host that deactivates the instance in place from inside its beginEdit of an engine value's
// gesture, and activates it again only later, from its main thread: the plug-in must end that
// gesture once its begin and value have reached the host, and leave none open in the host while
// the instance is deactivated.
void beginReentries (Session& s)
{
    constexpr int kObject = 105; // beyond the flooded ones

    s.ensureKept();
    s.setFlood (false);
    const auto id = activatedWithObject (s, kObject);

    // What the host heard of the width in a round: its gesture's steps, and the round's value.
    std::mutex heardMutex;
    juce::String heard;
    float width = 0.0f;
    s.host.watch ([&] (Id from, Heard kind, int index, float value) {
        if (from != id || index != kWidth)
            return;
        const std::scoped_lock lock (heardMutex);
        heard << (kind == Heard::begin ? "beginEdit" : kind == Heard::end   ? "endEdit"
                                                   : isWidth (value, width) ? "performEdit"
                                                                            : "performEdit of another value")
              << " ";
    });

    int met = 0, openWhileInactive = 0, inOrder = 0;
    juce::StringArray open, outOfOrder;
    std::vector<double> closedAfter;
    for (int r = 0; r < s.halfTries(); ++r)
    {
        {
            const std::scoped_lock lock (heardMutex);
            heard.clear();
            width = widthOfMove (r);
        }
        s.host.arm (Heard::begin, id, [&s] (Id target) {
            s.timings.add ("deactivation in place from inside the host's beginEdit", s.host.setActiveInPlace (target, false));
        });
        setWidth (s, kObject, widthOfMove (r));
        if (! pumpUntil ([&] { return s.host.armedStarted(); }, 3s))
        {
            s.host.disarm();
            continue;
        }
        pumpUntil ([&] { return s.host.armedDone(); }, 1h); // the watchdog ends a hang
        ++met;

        // Nothing but the plug-in's own call in hand ends it while the instance is deactivated.
        const auto returned = Clock::now();
        if (pumpUntil ([&] { return s.host.openGesturesOf (id).isEmpty(); }, 1s))
            closedAfter.push_back (qtools::millisecondsBetween (returned, Clock::now()));
        else
        {
            ++openWhileInactive;
            open.addArray (s.host.openGesturesOf (id));
        }
        {
            const std::scoped_lock lock (heardMutex);
            if (heard.trim() == "beginEdit performEdit endEdit")
                ++inOrder;
            else
                outOfOrder.addIfNotAlreadyThere (heard.trim());
        }

        s.timings.add ("activation under the host's lock after it", s.host.setActiveUnderLock (id, true));
        pumpFor (1s); // the engine's answer to the activation, and its gestures ended
    }
    s.host.watch (nullptr);
    s.host.destroy (id, Held::no);

    const auto rounds = juce::String (s.halfTries());
    if (! closedAfter.empty())
        say ("reenter-begin: the host had no gesture of the instance open " + durationText (qtools::Distribution (closedAfter).worst()) + " after the handler returned, at the latest");
    open.removeDuplicates (false);
    s.report.expect (met == s.halfTries(), "reenter-begin: an engine value's beginEdit reached the host within 3 s", juce::String (met) + " of " + rounds + " rounds");
    s.report.expect (openWhileInactive == 0, "reenter-begin: no gesture of the instance stayed open in the host while it was deactivated, a second after the beginEdit whose handler deactivated it returned", juce::String (openWhileInactive) + " of " + juce::String (met) + " rounds" + (open.isEmpty() ? juce::String() : " left " + open.joinIntoString (", ") + " open"));
    s.report.expect (inOrder == met, "reenter-begin: meanwhile the host heard the width's beginEdit, its value and its endEdit, in that order", juce::String (inOrder) + " of " + juce::String (met) + " rounds" + (outOfOrder.isEmpty() ? juce::String() : "; the others heard " + outOfOrder.joinIntoString ("; ")));
}

void audio (Session& s)
{
    s.ensureKept();
    // Without the flood, the host's handlers hear only the tick's gesture ends, and a note-on's
    // wait behind one shows alone.
    s.setFlood (false);
    pumpFor (kGestureEnd);

    std::optional<qtools::HostAudioThread> audio (std::in_place, s.keptPlugins());
    int note = 60;
    audio->setNoteOnEveryBlock (note);
    pumpFor (kGestureEnd);

    // Every block carries a note-on; the note changes before each hold, so that the snapshot
    // number's gesture ends about when the host holds its lock.
    const auto changeNote = [&] {
        note = note == 60 ? 61 : 60;
        audio->setNoteOnEveryBlock (note);
        return Clock::now();
    };

    const auto end = Clock::now() + std::chrono::seconds (s.options.seconds);
    int holds = 0;
    while (Clock::now() < end)
    {
        const auto changed = changeNote();
        pumpTill (changed + std::chrono::milliseconds (s.random.nextInt (450)));
        s.host.call ("a 200 ms hold of the host's lock while audio plays", Held::yes, [] { std::this_thread::sleep_for (kLongHold); });
        ++holds;
        pumpTill (changed + 650ms);
    }
    const auto times = audio->processTimes();
    say ("audio: " + juce::String (holds) + " holds of the host's lock for 200 ms, each after a change of note: the longest process() call took " + durationText (times.longestMs) + "; " + juce::String ((juce::int64) times.longerThanABlock) + " of " + juce::String ((juce::int64) times.calls) + " calls took longer than a block lasts (10.7 ms)");

    // A host that hands a block over, or waits for one, with its lock held.
    for (int r = 0; r < 3; ++r)
    {
        const auto changed = changeNote();
        pumpTill (changed + 350ms); // the gesture ends 400 to 511 ms after the change
        double waited = 0;
        s.host.call ("a wait for one audio block under the host's lock", Held::yes, [&] {
            std::this_thread::sleep_for (kLongHold);
            const auto start = Clock::now();
            for (const auto done = audio->completedBlocks(); audio->completedBlocks() < done + 2;)
                std::this_thread::sleep_for (1ms);
            waited = qtools::millisecondsBetween (start, Clock::now());
        });
        s.timings.add ("wait for an audio block under the host's lock, after holding it 200 ms", waited);
        pumpTill (changed + 650ms);
    }

    // Deactivated by the host before the audio thread's end would do it behind the host's back.
    for (const auto id : s.kept)
        s.host.deactivate (id, Held::no);
    s.host.call ("the end of the audio thread", Held::no, [&] { audio.reset(); });
    for (const auto id : s.kept)
        s.host.activate (id, Held::no);
}

void gestures (Session& s)
{
    s.ensureKept();

    // An instance built and activated while others take the engine's values: its construction
    // opens nothing, and whatever ends in it the host can pair.
    s.setFlood (true);
    const auto created = s.host.create (Held::no);
    if (! created.id.has_value())
        throw std::runtime_error ("JUCE's VST3 hosting could not create an instance");
    s.host.activate (*created.id, Held::no);
    pumpFor (1s);
    s.host.destroy (*created.id, Held::no);

    // Note-ons on the audio thread, one snapshot change after another.
    s.setFlood (false);
    pumpFor (kGestureEnd);
    {
        std::optional<qtools::HostAudioThread> audio (std::in_place, s.keptPlugins());
        for (int n = 0; n < 3; ++n)
        {
            audio->queueNoteOn (62 + n);
            pumpFor (kGestureEnd);
        }
        for (const auto id : s.kept)
            s.host.deactivate (id, Held::no);
        s.host.call ("the end of the audio thread", Held::no, [&] { audio.reset(); });
    }
    for (const auto id : s.kept)
        s.host.activate (id, Held::no);

    // Deactivations while the engine's values keep gestures open.
    s.setFlood (true);
    pumpFor (500ms);
    for (const auto id : s.kept)
        s.timings.add ("deactivation while the engine's values come", s.host.deactivate (id, Held::no));
    pumpFor (kGestureEnd);
    for (const auto id : s.kept)
        s.host.activate (id, Held::no);
    pumpFor (kGestureEnd);
}

// Removing the last instance stops discovery, whose run thread spends 5 s letting the network
// settle after the computer's addresses change.
void lastRemoval (Session& s)
{
    s.setFlood (false);
    for (const auto id : s.kept)
        s.host.destroy (id, Held::no);
    s.kept.clear();

    const auto removeLast = [&] (const juce::String& kind, const std::function<void()>& meanwhile) {
        const auto created = s.host.create (Held::no);
        if (! created.id.has_value())
            throw std::runtime_error ("JUCE's VST3 hosting could not create an instance");
        s.host.activate (*created.id, Held::no);
        pumpFor (1s); // discovery's run thread has read the addresses by now
        meanwhile();
        s.timings.add (kind, s.host.destroy (*created.id, Held::yes));
    };

    removeLast ("removal of the last instance under the host's lock, discovery at rest", [] {});

    // Only inside a namespace of our own: the address goes on its loopback.
    if (juce::SystemStats::getEnvironmentVariable ("QUORVANE_NETNS", {}) != "1")
    {
        say ("last-removal: not in a namespace made by tests/netns-run; discovery's settle not provoked");
        return;
    }

    const std::string address = "10.254.20.1/32";
    bool added = false;
    removeLast ("removal of the last instance under the host's lock, half a second into discovery's settle", [&] {
        added = qtools::runProgram ({ "ip", "addr", "add", address, "dev", "lo" }) == 0;
        pumpFor (500ms);
    });
    if (added)
        qtools::runProgram ({ "ip", "addr", "del", address, "dev", "lo" });
    else
        say ("last-removal: ip could not add an address to the namespace's loopback; discovery's settle was not provoked");
}

struct Scenario
{
    const char* name;
    const char* summary;
    void (*run) (Session&);
};

const Scenario kScenarios[] = {
    { "deactivate", "4 instances under a reply flood, each deactivated and reactivated under the host's lock", deactivations },
    { "terminate", "instances terminated and activated under the host's lock (removed and created outside it), under a reply flood", terminations },
    { "reenter", "the host deactivates and reactivates an instance in place from inside its performEdit of that instance", reentries },
    { "save", "saves under the host's lock, under a reply flood, must store the link's address", saves },
    { "undo-save", "saves from inside the host's endEdit (an undo snapshot) must store the link's address", undoSaves },
    { "load", "loads under the host's lock, each moving the layer and the coordinate mode, under a reply flood", loads },
    { "reload", "an engine value planned for two instances of one object while the host holds its lock; the host deactivates the second, loads another object into it and activates it before it lets go", reloads },
    { "load-active", "as reload, but the host loads another object into the second instance while it stays active (a preset change, an undo)", activeLoads },
    { "due-gesture", "the engine's second value of a gesture waits for the host's lock in performEdit while the host deactivates under it; the gesture left due ends once after the next activation", dueGestures },
    { "reenter-begin", "the host deactivates an instance in place from inside its beginEdit of an engine value's gesture, and activates it again later", beginReentries },
    { "load-storm", "the host loads an active instance's own state again and again, without its lock, while the engine moves the object", loadStorm },
    { "audio", "audio with a note-on in every block while the host holds its lock 200 ms now and then (figures), then waits for a block with it held", audio },
    { "gestures", "an instance created and activated, note-ons, and deactivations with gestures open", gestures },
    { "last-removal", "the last instance removed under the host's lock, at rest and half a second into discovery's settle after a network change", lastRemoval },
};
} // namespace

juce::StringArray serialisedScenarios()
{
    juce::StringArray lines;
    for (const auto& scenario : kScenarios)
        lines.add (juce::String (scenario.name) + ": " + scenario.summary);
    return lines;
}

int runSerialised (const juce::File& bundle, const juce::File& engineProgram, const SerialisedOptions& options)
{
    for (const auto& wanted : options.scenarios)
    {
        if (std::none_of (std::begin (kScenarios), std::end (kScenarios), [&] (const Scenario& s) { return wanted == s.name; }))
        {
            std::cout << "no scenario named \"" << wanted << "\"; the scenarios:\n  " << serialisedScenarios().joinIntoString ("\n  ") << std::endl;
            return 2;
        }
    }

    CheckReport report;
    qtools::ChildProcess engine (floodingEngineCommand (engineProgram));
    if (! report.expect (engine.isRunning() && engine.waitForText ("listening on").has_value(), "serialised: the engine stand-in listens", engineProgram.getFullPathName()))
        return 1;

    BundleHost host (bundle);
    if (! report.expect (host.isLoaded(), "serialised: JUCE's VST3 hosting finds the plug-in", host.getError()))
        return 1;

    const auto start = Clock::now();
    try
    {
        Session session (host, engine, report, options);
        for (const auto& scenario : kScenarios)
        {
            if (! options.scenarios.isEmpty() && ! options.scenarios.contains (scenario.name))
                continue;
            session.begin (scenario.name, scenario.summary);
            scenario.run (session);
            session.end();
        }
    }
    catch (const std::exception& e)
    {
        report.expect (false, "serialised: the host could go on", e.what());
    }

    std::cout << "\n";
    say ("ran in " + durationText (qtools::millisecondsBetween (start, Clock::now())));
    std::cout << "\n"
              << report.passes() << " checks passed, " << report.failures() << " failed" << std::endl;
    return report.failures() == 0 ? 0 : 1;
}
