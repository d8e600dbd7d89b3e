#pragma once

#include "BundleHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Ends the process when a host call is still in progress after its limit: a host that hangs must
// fail its test at once, not hold CI until the time-out.
class Watchdog
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kHangExitCode = 3;

    // `onHang` is told which call hung and how long it has run, on the watchdog's thread, and
    // the process ends when it returns.
    Watchdog (std::chrono::milliseconds limit, std::function<void (const juce::String& call, double seconds)> onHang);
    ~Watchdog();

    Watchdog (const Watchdog&) = delete;
    Watchdog& operator= (const Watchdog&) = delete;

    // A call in progress, from construction to destruction, on any thread.
    class Watch
    {
    public:
        Watch (Watchdog& watchdog, const juce::String& what);
        ~Watch();

        Watch (const Watch&) = delete;
        Watch& operator= (const Watch&) = delete;

    private:
        Watchdog& dog;
        uint64_t id;
    };

    // What the calls in progress are, the oldest first.
    juce::String callsInProgress() const;

private:
    void run();

    const std::chrono::milliseconds limit;
    const std::function<void (const juce::String&, double)> onHang;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<uint64_t, std::pair<juce::String, Clock::time_point>> calls;
    uint64_t nextId = 0;
    bool stopping = false;
    std::thread thread;
};

// A DAW whose parameter model is guarded by one lock of its own, as a host that serialises
// access to it: its IComponentHandler calls (beginEdit, performEdit, endEdit) take that lock, and
// its own thread (the thread that creates this object) holds it around the calls into the
// plug-in that a scenario asks for. JUCE's VST3 hosting makes a hosted parameter's
// beginChangeGesture, setValueNotifyingHost and endChangeGesture of those three calls, and a
// listener on every hosted parameter runs inside them, on the thread that made them: the
// plug-in's own message thread on Linux while no editor is attached. The lock is recursive, as
// a host's model lock re-entered from its own handlers.
//
// The listener also keeps what the host saw of each instance's gestures, and what it could not
// pair. Saves, loads and in-place (de)activation go to the component itself, as a bare VST3
// host makes them: JUCE's hosting would take its message manager's lock and its hosted
// parameters' listener locks around them, whose order against the model lock is the host's own
// affair and would hang this host with any plug-in.
class SerialisingHost
{
public:
    using Id = int;

    enum class Held
    {
        no, // the calling thread holds the host's lock already, or the call runs outside it
        yes
    };

    enum class Heard
    {
        begin,
        perform,
        end
    };

    struct Options
    {
        std::chrono::seconds hangBound { 10 };
        // Instead of waiting for ever, the plug-in's thread gives up on the host's lock after the
        // hang bound (a deadlock, counted), so that a run goes on past it and counts every one.
        bool keepGoing = false;
    };

    // What the host saw since the last report, and what it could not pair, grouped by parameter.
    // A deactivation that finds a call of the instance waiting for the host's lock gives up
    // waiting for it after a timed lock's time-out: that call's gesture may stay open past it, or
    // open after it. Such gestures are kept apart: each must still get its end, and
    // `removedBeforeEnd` holds those whose instance was removed first.
    struct GestureReport
    {
        int begins = 0, performs = 0, ends = 0, deactivations = 0, beginsWhileOpen = 0;
        std::map<juce::String, int> endsWithoutBegin, openAtDeactivation, opensWhileInactive, deadlocks, pastDeactivationWhileWaiting, removedBeforeEnd;
    };

    SerialisingHost (BundleHost& bundle, Options options, std::function<void (const juce::String& call, double seconds)> onHang);
    ~SerialisingHost();

    SerialisingHost (const SerialisingHost&) = delete;
    SerialisingHost& operator= (const SerialisingHost&) = delete;

    // Host calls into the plug-in, each watched, under the host's lock when held. Each gives
    // how long the plug-in's call took, in milliseconds (the wait for the host's own lock and
    // `hostWorkFirst`, the host's own work under it, left out); at least the hang bound when
    // it returned only because the plug-in's thread gave up waiting for the host's lock.
    struct Created
    {
        std::optional<Id> id;
        double ms = 0;
    };

    struct Saved
    {
        std::optional<juce::MemoryBlock> chunk;
        double ms = 0;
    };

    Created create (Held held);
    double activate (Id id, Held held);
    double deactivate (Id id, Held held, std::chrono::milliseconds hostWorkFirst = {});
    double destroy (Id id, Held held);
    // IComponent::setActive (false), then IComponent::terminate, as the first steps of a
    // removal; the rest of it (JUCE's disconnection, which takes the plug-in's message manager
    // lock) is destroy's.
    double terminate (Id id, Held held);
    Saved save (Id id, Held held, std::chrono::milliseconds hostWorkFirst = {});
    double load (Id id, Held held, const juce::MemoryBlock& chunk, std::chrono::milliseconds hostWorkFirst = {});
    // IComponent::setActive, as a host that (de)activates in place, from inside its handlers.
    double setActiveInPlace (Id id, bool active);
    // IComponent::setActive under the host's lock, on the calling thread, whichever it is: a host
    // that (de)activates from a thread of its own while its main thread runs the plug-in's window.
    double setActiveUnderLock (Id id, bool active);

    // Anything else the host does, watched, under its lock when held; returns how long it took.
    double call (const juce::String& what, Held held, const std::function<void()>& work);

    juce::AudioPluginInstance& plugin (Id id);
    size_t count() const noexcept { return instances.size(); }
    void destroyAll();

    // The next call of `kind` that the plug-in makes on its own thread (for instance `only`,
    // when given) runs `action` inside the host's handler, with the host's lock held, as a host
    // that reacts in place: an undo snapshot at a gesture's end, say.
    void arm (Heard kind, std::optional<Id> only, std::function<void (Id)> action);
    void disarm();
    bool armedStarted() const noexcept { return armStarted.load(); }
    bool armedDone() const noexcept { return armDone.load(); }

    // What the host saw since the last call, and forgets it.
    GestureReport takeGestureReport();

    // Every call the host takes from now on is also handed to `watcher` (instance, kind,
    // parameter index, normalised value for a performEdit), on the thread that made it, once it
    // holds the host's lock; an empty function stops it.
    void watch (std::function<void (Id, Heard, int index, float value)> watcher);

    // How many of the instance's calls into the host are waiting for the host's lock now.
    int waitingFor (Id id);

    // The names of the instance's parameters whose gesture the host has open now.
    juce::StringArray openGesturesOf (Id id);

    // Every gesture the host has open now, of every instance it hosts, marked when it went past a
    // deactivation that gave up waiting for its call.
    std::map<juce::String, int> openGestures();

    const Options& getOptions() const noexcept { return options; }
    juce::String callsInProgress() const { return watchdog.callsInProgress(); }

private:
    class Listener;

    enum class InBegin
    {
        no,
        handling, // the deactivation's handler has not returned yet
        returned
    };

    struct Record
    {
        juce::StringArray names;
        std::vector<bool> open;
        std::vector<int> waiting; // handler calls waiting for the host's lock, by parameter
        // Went past a deactivation whose wait for its call gave up: its end is still to come.
        std::vector<bool> pastDeactivation;
        // Begun in the handler that deactivated the instance, which its end cannot have followed
        // by the time the deactivation returns: it must come once the handler has returned.
        std::vector<InBegin> deactivatedInBegin;
        bool active = false, everActive = false;
        Watchdog::Clock::time_point deactivatedAt;
    };

    struct Hosted
    {
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        std::unique_ptr<Listener> listener;
    };

    double watched (const juce::String& what, Held held, std::chrono::milliseconds hostWorkFirst, const std::function<void()>& timed);
    juce::String describe (const juce::String& call, Id id, Held held) const;
    double setComponentActiveWatched (Id id, bool active, Held held, const juce::String& where);
    void heard (Id id, Heard kind, int index, float value = 0.0f);
    void record (Id id, Heard kind, int index, Watchdog::Clock::time_point entered);
    void runArmed (Id id, Heard kind);
    void activating (Id id);
    void deactivated (Id id, const juce::String& how);
    void removed (Id id);

    BundleHost& bundle;
    const Options options;
    const std::thread::id hostThread;
    Watchdog watchdog;

    std::recursive_timed_mutex modelLock;
    int holds = 0;                           // the host's own, nested: the lock's recursion
    std::atomic<bool> lockGivenUp { false }; // keep-going only: till the holder lets the lock go
    std::atomic<uint64_t> lockGiveUps { 0 };

    std::map<Id, Hosted> instances; // changed on the host's thread only
    Id nextId = 1;

    std::mutex recordMutex; // a leaf: nothing is called under it
    std::map<Id, Record> records;
    GestureReport seen;

    std::mutex armMutex;
    std::optional<Heard> armKind;
    std::optional<Id> armOnly;
    std::function<void (Id)> armAction;
    std::atomic<bool> armStarted { false }, armDone { false };

    std::mutex watchMutex;
    std::function<void (Id, Heard, int, float)> watcher;
};

// How the reports of the host's scenarios show a duration, and the faults of a GestureReport:
// each with its count, the first four of them.
juce::String durationText (double ms);
juce::String countedText (const std::map<juce::String, int>& faults);
int total (const std::map<juce::String, int>& faults);
