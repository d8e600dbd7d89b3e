/*
 * Drives plug-in instances from a host that serialises its own calls under one lock (modelLock),
 * times each call, and records every parameter gesture the plug-in reports. Each timed call goes
 * through watched, which registers it with a Watchdog thread; that thread ends the process with
 * kHangExitCode once any registered call outlives its limit. The Listener forwards each instance's
 * parameter notifications to heard. heard takes the same host lock, records the event, passes it
 * to the watcher, and, on plug-in threads only, runs a one-shot armed action. Counts gathered
 * under recordMutex pile up in seen until takeGestureReport hands them over and resets them.
 */
#include "SerialisingHost.h"

#include <algorithm>
#include <cstdlib>

namespace
{
// Passed unchanged to every createInstance and prepareToPlay.
constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 512;

// Elapsed wall time as fractional milliseconds, so 1500 microseconds gives 1.5.
double millisecondsSince (Watchdog::Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Watchdog::Clock::now() - start).count();
}

// The beginEdit handlers running on this thread, the innermost last.
struct BeginHandled
{
    const SerialisingHost* host;
    SerialisingHost::Id id;
    int index;
};
// Thread-local, so each plug-in thread sees only its own nested beginEdit handlers. heard pushes
// an entry before running an armed action and pops it after, which lets deactivated tell whether
// it is running inside that very handler.
thread_local std::vector<BeginHandled> beginsHandled;

// A match needs the same host object as well as the same instance id and parameter index.
bool handlingBegin (const SerialisingHost* host, SerialisingHost::Id id, int index)
{
    return std::any_of (beginsHandled.begin(), beginsHandled.end(), [&] (const BeginHandled& b) { return b.host == host && b.id == id && b.index == index; });
}
} // namespace

//==============================================================================
Watchdog::Watchdog (std::chrono::milliseconds l, std::function<void (const juce::String&, double)> hang)
    : limit (l)
    , onHang (std::move (hang))
{
    // The thread polls run until the destructor sets stopping.
    thread = std::thread ([this] { run(); });
}

Watchdog::~Watchdog()
{
    {
        // stopping is set under the mutex so run's wait predicate cannot miss it. notify_all then
        // wakes run at once instead of after up to 100 ms, and join waits for run to return.
        const std::scoped_lock lock (mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

Watchdog::Watch::Watch (Watchdog& watchdog, const juce::String& what)
    : dog (watchdog)
{
    // Each Watch gets its own id from nextId, so two calls with the same description stay separate
    // entries.
    const std::scoped_lock lock (dog.mutex);
    id = dog.nextId++;
    dog.calls.emplace (id, std::make_pair (what, Clock::now()));
}

Watchdog::Watch::~Watch()
{
    // Leaving scope removes the call from the hang checks, whether the timed work returned or
    // threw.
    const std::scoped_lock lock (dog.mutex);
    dog.calls.erase (id);
}

juce::String Watchdog::callsInProgress() const
{
    // Gives the descriptions of all calls being watched, joined with "; ", or an empty string when
    // none are.
    const std::scoped_lock lock (mutex);
    juce::StringArray names;
    for (const auto& [id, call] : calls)
        names.add (call.first);
    return names.joinIntoString ("; ");
}

void Watchdog::run()
{
    // Wakes every 100 ms to check each call's age against the limit. The lock is released before
    // onHang so the callback can take the watchdog's mutex, for example through callsInProgress.
    // std::_Exit then ends the process without running destructors, so the stuck call never
    // resumes. For example, with a limit of 5 s, a call started 5.2 s ago is reported with 5.2.
    std::unique_lock lock (mutex);
    while (! wake.wait_for (lock, std::chrono::milliseconds (100), [this] { return stopping; }))
    {
        for (const auto& [id, call] : calls)
        {
            const auto ran = Clock::now() - call.second;
            if (ran < limit)
                continue;

            const auto what = call.first;
            lock.unlock();
            onHang (what, std::chrono::duration<double> (ran).count());
            std::_Exit (kHangExitCode);
        }
    }
}

//==============================================================================
class SerialisingHost::Listener final : public juce::AudioProcessorParameter::Listener
{
public:
    // One Listener per instance, added to all of its parameters. It tags every notification with
    // the instance id: value changes become perform, gesture starts become begin, and gesture ends
    // become end.
    Listener (SerialisingHost& h, Id i)
        : host (h)
        , id (i)
    {
    }

    void parameterValueChanged (int index, float value) override { host.heard (id, Heard::perform, index, value); }
    void parameterGestureChanged (int index, bool starting) override { host.heard (id, starting ? Heard::begin : Heard::end, index); }

private:
    SerialisingHost& host;
    const Id id;
};

//==============================================================================
SerialisingHost::SerialisingHost (BundleHost& b, Options o, std::function<void (const juce::String&, double)> onHang)
    : bundle (b)
    , options (o)
    , hostThread (std::this_thread::get_id())
    // When the run keeps going, the plug-in's thread gives up on the host's lock after the
    // bound, and a call that waited behind that and its own time-outs returns a while later;
    // what is still stuck after three bounds, nothing will free.
    , watchdog (options.keepGoing ? 3 * options.hangBound : options.hangBound, std::move (onHang))
{
}

// Removes the remaining instances without the host's lock, so their records and listeners go
// before the members they use.
SerialisingHost::~SerialisingHost()
{
    destroyAll();
}

void SerialisingHost::destroyAll()
{
    // Each destroy erases the first entry, so the loop ends once the map is empty.
    while (! instances.empty())
        destroy (instances.begin()->first, Held::no);
}

juce::String SerialisingHost::describe (const juce::String& call, Id id, Held held) const
{
    // For example, "save of instance 3 under the host's lock".
    return call + " of instance " + juce::String (id) + (held == Held::yes ? " under the host's lock" : "");
}

double SerialisingHost::watched (const juce::String& what, Held held, std::chrono::milliseconds hostWorkFirst, const std::function<void()>& timed)
{
    // The call is registered before it waits for modelLock, so time spent waiting for the lock
    // also counts toward a hang.
    const Watchdog::Watch watch (watchdog, what);
    std::unique_lock lock (modelLock, std::defer_lock);
    if (held == Held::yes)
    {
        lock.lock();
        ++holds;
    }
    // hostWorkFirst is slept while the lock is already held. This stands for host work before the
    // call and widens the window in which plug-in threads block on the lock. It is not part of the
    // returned time.
    if (hostWorkFirst.count() > 0)
        std::this_thread::sleep_for (hostWorkFirst);

    const auto givenUpBefore = lockGiveUps.load();
    const auto start = Watchdog::Clock::now();
    timed();
    auto ms = millisecondsSince (start);
    // holds counts the watched calls under the lock. When the last one returns, lockGivenUp is
    // cleared, so the next plug-in handler waits the full bound again. For example, if a call
    // returns in 40 ms but a handler gave up during it with hangBound at 2 s, 2000 ms is reported.
    if (held == Held::yes)
    {
        // Returned only because the plug-in's thread stopped waiting for the host: it hung.
        if (lockGiveUps.load() != givenUpBefore)
            ms = std::max (ms, 1000.0 * (double) options.hangBound.count());
        if (--holds == 0)
            lockGivenUp = false;
    }
    return ms;
}

double SerialisingHost::call (const juce::String& what, Held held, const std::function<void()>& work)
{
    return watched (what, held, {}, work);
}

// at throws std::out_of_range for an id that is not live.
juce::AudioPluginInstance& SerialisingHost::plugin (Id id)
{
    return *instances.at (id).plugin;
}

//==============================================================================
SerialisingHost::Created SerialisingHost::create (Held held)
{
    Created created;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    // The time covers only creation. When createInstance gives null, no id is assigned and no
    // record is made.
    created.ms = watched (juce::String ("creation of an instance") + (held == Held::yes ? " under the host's lock" : ""), held, {}, [&] {
        instance = bundle.createInstance (kSampleRate, kBlockSize);
    });
    if (instance == nullptr)
        return created;

    // The names, open, waiting, pastDeactivation and deactivatedInBegin vectors are all indexed by
    // parameter index, one slot per parameter. The record is stored before the listener is
    // attached, so a notification arriving during attachment finds it.
    const auto id = nextId++;
    Record record;
    for (auto* parameter : instance->getParameters())
        record.names.add (parameter->getName (64));
    record.open.assign ((size_t) record.names.size(), false);
    record.waiting.assign ((size_t) record.names.size(), 0);
    record.pastDeactivation.assign ((size_t) record.names.size(), false);
    record.deactivatedInBegin.assign ((size_t) record.names.size(), InBegin::no);
    {
        const std::scoped_lock lock (recordMutex);
        records[id] = std::move (record);
    }

    // A single listener serves every parameter of the instance. It is stored next to the plug-in
    // in instances.
    auto listener = std::make_unique<Listener> (*this, id);
    for (auto* parameter : instance->getParameters())
        parameter->addListener (listener.get());
    instances[id] = { std::move (instance), std::move (listener) };
    created.id = id;
    return created;
}

double SerialisingHost::activate (Id id, Held held)
{
    auto& p = plugin (id);
    // The record is marked active before prepareToPlay, so a beginEdit arriving during preparation
    // counts as being on an active instance.
    return watched (describe ("activation", id, held), held, {}, [&] {
        activating (id);
        p.prepareToPlay (kSampleRate, kBlockSize);
    });
}

double SerialisingHost::deactivate (Id id, Held held, std::chrono::milliseconds hostWorkFirst)
{
    auto& p = plugin (id);
    // The open-gesture check runs only after releaseResources has returned, inside the timed call.
    return watched (describe ("deactivation", id, held), held, hostWorkFirst, [&] {
        p.releaseResources();
        deactivated (id, "a deactivation");
    });
}

double SerialisingHost::terminate (Id id, Held held)
{
    auto& p = plugin (id);
    return watched (describe ("termination", id, held), held, {}, [&] {
        setComponentActive (p, false);
        terminateComponent (p);
        deactivated (id, "a termination");
    });
}

double SerialisingHost::destroy (Id id, Held held)
{
    // removed runs after the timed call and outside the host's lock. The entry, and with it the
    // listener, is erased only after the plug-in has been reset.
    auto found = instances.find (id);
    const auto ms = watched (describe ("removal", id, held), held, {}, [&] {
        found->second.plugin.reset(); // deactivates the instance first
        deactivated (id, "a removal");
    });
    removed (id);
    instances.erase (found); // the listener outlives the parameters it listened to
    return ms;
}

SerialisingHost::Saved SerialisingHost::save (Id id, Held held, std::chrono::milliseconds hostWorkFirst)
{
    auto& p = plugin (id);
    Saved saved;
    // chunk is filled by the timed lambda. The returned time covers only getComponentState, not
    // the hostWorkFirst sleep.
    saved.ms = watched (describe ("save", id, held), held, hostWorkFirst, [&] { saved.chunk = getComponentState (p); });
    return saved;
}

double SerialisingHost::load (Id id, Held held, const juce::MemoryBlock& chunk, std::chrono::milliseconds hostWorkFirst)
{
    auto& p = plugin (id);
    return watched (describe ("load", id, held), held, hostWorkFirst, [&] { setComponentState (p, chunk); });
}

double SerialisingHost::setActiveInPlace (Id id, bool active)
{
    return setComponentActiveWatched (id, active, Held::no, "in place");
}

double SerialisingHost::setActiveUnderLock (Id id, bool active)
{
    return setComponentActiveWatched (id, active, Held::yes, "from a second host thread");
}

// activating runs before the state change and deactivated after it, so the record's flags follow
// the change. For example, active false with "in place" on instance 2 is described as
// "deactivation in place of instance 2".
double SerialisingHost::setComponentActiveWatched (Id id, bool active, Held held, const juce::String& where)
{
    auto& p = plugin (id);
    return watched (describe ((active ? "activation " : "deactivation ") + where, id, held), held, {}, [&] {
        if (active)
            activating (id);
        setComponentActive (p, active);
        if (! active)
            deactivated (id, "a deactivation " + where);
    });
}

//==============================================================================
// A gesture begun in the handler that deactivated the instance had the rest of that handler, and
// the plug-in's call it came in, to end before the instance is active again.
void SerialisingHost::activating (Id id)
{
    // Sets active and everActive. A gesture whose own beginEdit handler deactivated the instance
    // (InBegin::returned) and is still open is counted as a fault. Every slot then goes back to
    // InBegin::no.
    const std::scoped_lock lock (recordMutex);
    auto& r = records.at (id);
    r.active = r.everActive = true;
    for (size_t i = 0; i < r.open.size(); ++i)
    {
        if (r.deactivatedInBegin[i] == InBegin::returned && r.open[i])
            ++seen.openAtDeactivation["\"" + r.names[(int) i] + "\" begun in the beginEdit whose handler deactivated the instance, still open when it was activated again"];
        r.deactivatedInBegin[i] = InBegin::no;
    }
}

// Checked as the deactivation returns: once it has, the host must have no gesture of the
// instance open, but for the one whose beginEdit handler made the deactivation, if any. One still
// open stays open in the host's eyes, so a later end pairs with it.
void SerialisingHost::deactivated (Id id, const juce::String& how)
{
    // An open gesture is sorted three ways. If this thread is inside that parameter's beginEdit
    // handler, it is marked handling. If a handler is waiting for the host's lock, it is counted
    // as past the deactivation and flagged. Anything else counts as open at deactivation.
    // deactivatedAt is what record later compares entry times against.
    const std::scoped_lock lock (recordMutex);
    auto& r = records.at (id);
    ++seen.deactivations;
    for (size_t i = 0; i < r.open.size(); ++i)
    {
        if (! r.open[i])
            continue;
        const auto text = "\"" + r.names[(int) i] + "\" open when " + how + " returned";
        if (handlingBegin (this, id, (int) i))
            r.deactivatedInBegin[i] = InBegin::handling;
        else if (r.waiting[i] > 0)
        {
            ++seen.pastDeactivationWhileWaiting[text];
            r.pastDeactivation[i] = true;
        }
        else
            ++seen.openAtDeactivation[text];
    }
    r.active = false;
    r.deactivatedAt = Watchdog::Clock::now();
}

// A gesture that went past a deactivation and is still open never gets its end now.
void SerialisingHost::removed (Id id)
{
    // Does nothing if the record is already gone. Otherwise it counts flagged gestures that are
    // still open, then drops the record.
    const std::scoped_lock lock (recordMutex);
    const auto found = records.find (id);
    if (found == records.end())
        return;
    const auto& r = found->second;
    for (size_t i = 0; i < r.open.size(); ++i)
        if (r.open[i] && r.pastDeactivation[i])
            ++seen.removedBeforeEnd["instance " + juce::String (id) + ": \"" + r.names[(int) i] + "\" went past a deactivation that gave up waiting for its call, and had no endEdit before the instance was removed"];
    records.erase (found);
}

void SerialisingHost::heard (Id id, Heard kind, int index, float value)
{
    // entered is taken before waiting for the lock, so record can tell that a beginEdit arrived
    // before a deactivation returned.
    const auto entered = Watchdog::Clock::now();
    const auto waiting = [&] (int step) {
        const std::scoped_lock guard (recordMutex);
        if (const auto found = records.find (id); found != records.end() && index >= 0 && index < (int) found->second.waiting.size())
            found->second.waiting[(size_t) index] += step;
    };
    // The waiting count brackets the lock wait; deactivated reads it to see handlers blocked on
    // the host.
    waiting (1);
    std::unique_lock lock (modelLock, std::defer_lock);
    // Without keepGoing the handler blocks until the lock is free, and the watchdog ends a hang.
    // With keepGoing it waits at most hangBound, and on failure it logs which host calls were in
    // progress. In every keepGoing case the handler goes on whether or not it got the lock.
    if (! options.keepGoing)
        lock.lock();
    else if (lockGivenUp)
        lock.try_lock(); // the holder is still stuck: the next handler must not wait out the bound again
    else if (! lock.try_lock_for (options.hangBound))
    {
        lockGivenUp = true;
        ++lockGiveUps;
        const auto holder = watchdog.callsInProgress();
        const std::scoped_lock guard (recordMutex);
        ++seen.deadlocks["the plug-in's thread waited " + juce::String ((int) options.hangBound.count()) + " s for the host's lock, held by the host's thread in " + (holder.isEmpty() ? juce::String ("nothing") : holder)];
    }

    waiting (-1);
    record (id, kind, index, entered);
    {
        const std::scoped_lock guard (watchMutex);
        if (watcher != nullptr)
            watcher (id, kind, index, value);
    }
    // Notifications on the host's own thread are recorded and watched but never run the armed
    // action.
    if (std::this_thread::get_id() == hostThread)
        return;
    if (kind != Heard::begin)
    {
        runArmed (id, kind);
        return;
    }

    // The frame is pushed only around the armed action. If the action deactivated the instance
    // while this beginEdit was open, handling becomes returned here, which activating then checks.
    beginsHandled.push_back ({ this, id, index });
    runArmed (id, kind);
    beginsHandled.pop_back();
    const std::scoped_lock guard (recordMutex);
    if (const auto found = records.find (id); found != records.end() && index >= 0 && index < (int) found->second.open.size())
        if (auto& state = found->second.deactivatedInBegin[(size_t) index]; state == InBegin::handling)
            state = InBegin::returned;
}

void SerialisingHost::record (Id id, Heard kind, int index, Watchdog::Clock::time_point entered)
{
    const std::scoped_lock lock (recordMutex);
    const auto found = records.find (id);
    // Notifications for an unknown instance, or with an out-of-range index, are dropped.
    if (found == records.end() || index < 0 || index >= (int) found->second.open.size())
        return;

    auto& r = found->second;
    const auto name = "\"" + r.names[index] + "\"";
    const auto i = (size_t) index;
    switch (kind)
    {
        case Heard::begin:
            ++seen.begins;
            // A beginEdit that entered before the last deactivation returned was waiting for the
            // lock meanwhile. It is flagged rather than counted as opening while inactive.
            if (! r.active && r.everActive && entered < r.deactivatedAt)
            {
                ++seen.pastDeactivationWhileWaiting[name + ": beginEdit that had reached the host before the deactivation returned, and waited for the host's lock"];
                r.pastDeactivation[i] = true;
            }
            else if (! r.active)
                ++seen.opensWhileInactive[name + ": beginEdit while the instance was " + (r.everActive ? "deactivated" : "not yet activated")];
            // A second beginEdit on an already open parameter is counted, and the gesture stays
            // open.
            seen.beginsWhileOpen += r.open[i] ? 1 : 0;
            r.open[i] = true;
            break;
        case Heard::perform:
            ++seen.performs;
            break;
        case Heard::end:
            ++seen.ends;
            // An end closes the gesture and clears both flags, so a later deactivation starts
            // fresh.
            if (! r.open[i])
                ++seen.endsWithoutBegin[name + ": endEdit without a beginEdit"];
            r.open[i] = false;
            r.pastDeactivation[i] = false;
            r.deactivatedInBegin[i] = InBegin::no;
            break;
    }
}

//==============================================================================
void SerialisingHost::arm (Heard kind, std::optional<Id> only, std::function<void (Id)> action)
{
    // Arms a one-shot action for the next notification of this kind. only limits it to one
    // instance; armStarted and armDone are reset for the new run.
    const std::scoped_lock lock (armMutex);
    armStarted = false;
    armDone = false;
    armKind = kind;
    armOnly = only;
    armAction = std::move (action);
}

void SerialisingHost::disarm()
{
    // Leaves armStarted and armDone as they were.
    const std::scoped_lock lock (armMutex);
    armKind.reset();
    armAction = nullptr;
}

void SerialisingHost::runArmed (Id id, Heard kind)
{
    std::function<void (Id)> action;
    {
        const std::scoped_lock lock (armMutex);
        // The action is taken and cleared under armMutex, so only one matching notification runs
        // it, even with several threads. It runs after the mutex is released, so it can call back
        // into the host.
        if (armKind != kind || (armOnly.has_value() && *armOnly != id) || armAction == nullptr)
            return;
        action = std::move (armAction);
        armAction = nullptr;
        armKind.reset();
        armStarted = true;
    }
    action (id);
    armDone = true;
}

void SerialisingHost::watch (std::function<void (Id, Heard, int, float)> w)
{
    // The watcher is called under watchMutex, so replacing it waits for a call already in
    // progress.
    const std::scoped_lock lock (watchMutex);
    watcher = std::move (w);
}

int SerialisingHost::waitingFor (Id id)
{
    // Total number of handlers of the instance waiting for the host's lock; 0 if the instance is
    // unknown.
    const std::scoped_lock lock (recordMutex);
    const auto found = records.find (id);
    if (found == records.end())
        return 0;
    int sum = 0;
    for (const auto w : found->second.waiting)
        sum += w;
    return sum;
}

juce::StringArray SerialisingHost::openGesturesOf (Id id)
{
    const std::scoped_lock lock (recordMutex);
    juce::StringArray names;
    if (const auto found = records.find (id); found != records.end())
        for (size_t i = 0; i < found->second.open.size(); ++i)
            if (found->second.open[i])
                names.add ("\"" + found->second.names[(int) i] + "\"");
    return names;
}

std::map<juce::String, int> SerialisingHost::openGestures()
{
    // One key per open gesture, with the instance, the parameter and whether it went past a
    // deactivation.
    const std::scoped_lock lock (recordMutex);
    std::map<juce::String, int> open;
    for (const auto& [id, r] : records)
        for (size_t i = 0; i < r.open.size(); ++i)
            if (r.open[i])
                ++open["instance " + juce::String (id) + ": \"" + r.names[(int) i] + "\" open" + (r.pastDeactivation[i] ? ", past a deactivation that gave up waiting for its call" : "")];
    return open;
}

SerialisingHost::GestureReport SerialisingHost::takeGestureReport()
{
    const std::scoped_lock lock (recordMutex);
    // Returns the counts gathered so far and leaves an empty report behind.
    return std::exchange (seen, {});
}

//==============================================================================
juce::String durationText (double ms)
{
    // For example, 2500 ms shows as 2.50 s, 7 ms with two decimals, and 150 ms with one.
    return ms >= 1000.0 ? juce::String (ms / 1000.0, 2) + " s" : juce::String (ms, ms < 10.0 ? 2 : 1) + " ms";
}

juce::String countedText (const std::map<juce::String, int>& faults)
{
    // Shows the first four keys in map order, each with a count suffix when above one. For
    // example, six entries give four lines plus "and 2 more".
    juce::StringArray lines;
    for (const auto& [text, count] : faults)
        if (lines.size() < 4)
            lines.add (text + (count > 1 ? " (" + juce::String (count) + " times)" : juce::String()));
    if (faults.size() > 4)
        lines.add ("and " + juce::String ((int) faults.size() - 4) + " more");
    return lines.joinIntoString ("; ");
}

int total (const std::map<juce::String, int>& faults)
{
    // Sum of every count, not the number of distinct texts.
    int sum = 0;
    for (const auto& [text, count] : faults)
        sum += count;
    return sum;
}
