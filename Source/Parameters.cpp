#include "Parameters.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

namespace quorv
{
namespace
{
// What this thread has entered or holds and not yet left or released, innermost last. Only the
// message thread enters and holds, and never many at once but for an engine value for every
// instance.
struct GateUse
{
    const HostGate* gate;
    bool call;
};
thread_local std::vector<GateUse> gatesInUse;

// State loads under way on this thread (ScopedStateLoad).
thread_local int stateLoads = 0;

bool onMessageThread() noexcept
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

// The parameters' calls into the host this thread has under way (their counts), and the
// parameters whose gesture it is ending for a deactivation (their counts of such ends).
thread_local std::vector<const std::atomic<int>*> callsHere;
thread_local std::vector<const std::atomic<int>*> gestureEndsHere;

int countHere (const std::vector<const std::atomic<int>*>& here, const std::atomic<int>& count) noexcept
{
    return static_cast<int> (std::count (here.begin(), here.end(), &count));
}

void forget (std::vector<const std::atomic<int>*>& here, const std::atomic<int>& count) noexcept
{
    if (const auto it = std::find (here.rbegin(), here.rend(), &count); it != here.rend())
        here.erase (std::next (it).base());
}

// A call that meets a deactivation ending its parameter's gesture on another thread waits until
// that end is done, as long as a timed lock would, and reports it when it gives up.
void awaitGestureEnds (const std::atomic<int>& ends, const HostGate* gate, const std::source_location& location)
{
    if (ends.load() <= countHere (gestureEndsHere, ends))
        return;

    const auto clock = gate != nullptr ? gate->waitClock() : &uLocker::monotonicSeconds;
    const auto deadline = clock() + uLocker::kTimeoutSeconds;
    while (ends.load() > countHere (gestureEndsHere, ends))
    {
        if (clock() >= deadline)
        {
            LockInfo info;
            info.owner_context = "host parameter";
            info.caller_context = "a call into the host";
            info.locker_context = "a deactivation ending its gesture";
            info.tried = location;
            uLocker::report (info);
            return;
        }
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
}

// A call into the host made on the instance's initiative: only the message thread reaches the
// host, and only through an open gate does it open a gesture there. A parameter of no
// instance (the tests') has no gate to pass.
class HostCall
{
public:
    template <typename Parameter>
    explicit HostCall (Parameter& p, const std::source_location& location = std::source_location::current()) noexcept
        : m_gate (p.m_hostGate)
    {
        if (! onMessageThread())
            return;
        // Counted before the ends are read, as a deactivation's end is counted before it reads
        // the calls: one of the two always sees the other.
        m_calls = &p.m_hostCalls;
        ++*m_calls;
        callsHere.push_back (m_calls);
        awaitGestureEnds (p.m_hostGestureEnds, m_gate, location);
        m_entered = m_gate != nullptr && m_gate->enter();
        m_mayOpenGesture = (m_gate == nullptr || m_entered) && stateLoads == 0;
    }

    ~HostCall()
    {
        // Uncounted before it leaves the gate: a deactivation whose wait has seen it leave must not
        // still find it under way, and leave its gesture open for nothing.
        if (m_calls != nullptr)
        {
            forget (callsHere, *m_calls);
            --*m_calls;
        }
        if (m_entered)
            m_gate->leave();
    }

    HostCall (const HostCall&) = delete;
    HostCall& operator= (const HostCall&) = delete;

    bool mayOpenGesture() const noexcept { return m_mayOpenGesture; }

private:
    HostGate* m_gate;
    std::atomic<int>* m_calls = nullptr;
    bool m_entered = false;
    bool m_mayOpenGesture = false;
};

// A programmatic change's gesture step, under the parameter's m_mutex: the count toward the
// gesture's end starts again, and a gesture opens when none is open and the host can hear of
// it. Returns true when the caller is to begin it.
template <typename Parameter>
bool startProgrammaticChange (Parameter& p, bool userGestureOpen, bool mayOpenGesture)
{
    if (userGestureOpen)
        return false;

    p.m_gestureTicks = 0;
    if (p.m_hostGesture.load() != HostGesture::Closed || ! mayOpenGesture)
        return false;

    p.m_hostGesture = HostGesture::Opening;
    return true;
}

// Returns true when a deactivation came while the begin was on its way: the caller ends the
// gesture once the host has heard the rest of what it tells it.
template <typename Parameter>
bool beginHostGesture (Parameter& p)
{
    p.beginChangeGesture();
    // Only the thread that began it moves it on from Opening; the others leave it alone, or mark
    // its end as due.
    auto opening = HostGesture::Opening;
    if (p.m_hostGesture.compare_exchange_strong (opening, HostGesture::Open))
        return false;

    p.m_hostGesture = HostGesture::Closing;
    return true;
}

template <typename Parameter>
bool userGestureOpen (const Parameter& p)
{
    if constexpr (std::is_same_v<Parameter, CAudioParameterChoice>)
        return false;
    else
        return p.m_userGesture;
}

template <typename Parameter>
bool endDueGesture (Parameter& p);

// Every programmatic write: decided and stored under m_mutex, told to the host after it. The
// value and the record of the previous one change together under the lock, so that two
// writers on different threads never leave the listener a change that looks like none.
template <typename Parameter, typename Unchanged>
void writeProgrammatic (Parameter& p, Unchanged&& unchanged, float normalised)
{
    // A value the parameter already has takes no lock: the audio thread's note-ons repeat the
    // snapshot number.
    if (unchanged())
        return;

    const HostCall call (p);
    bool begin = false;
    {
        const juce::ScopedLock lock (p.m_mutex);
        if (unchanged())
            return;

        begin = startProgrammaticChange (p, userGestureOpen (p), call.mayOpenGesture());
        static_cast<juce::AudioProcessorParameter&> (p).setValue (normalised);
    }

    const bool endAtOnce = begin && beginHostGesture (p);
    p.sendValueChangedMessageToListeners (normalised);
    if (endAtOnce)
        endDueGesture (p);
}

template <typename Parameter>
bool stepTick (Parameter& p)
{
    const juce::ScopedLock lock (p.m_mutex);
    if (userGestureOpen (p))
        return false;

    if (p.m_gestureTicks < kGestureTicksIdle && ++p.m_gestureTicks == kGestureTicksIdle && p.m_hostGesture.load() == HostGesture::Open)
        p.m_hostGesture = HostGesture::Closing;

    // Also one that a deactivation left due, when its parameter was busy in the host.
    return p.m_gestureTicks >= kGestureTicksIdle && p.m_hostGesture.load() == HostGesture::Closing;
}

// Ends a gesture marked as due, unless somebody else has ended it meanwhile: whoever moves it
// from Closing to Closed tells the host.
template <typename Parameter>
bool endDueGesture (Parameter& p)
{
    auto due = HostGesture::Closing;
    if (! p.m_hostGesture.compare_exchange_strong (due, HostGesture::Closed))
        return false;

    const HostCall call (p);
    p.endChangeGesture();
    return true;
}

// A deactivation's end of one gesture, counted in m_hostGestureEnds from before it reads the
// parameter's calls until the host has heard of it.
class GestureEnd
{
public:
    explicit GestureEnd (std::atomic<int>& ends) noexcept
        : m_ends (ends)
    {
        ++m_ends;
        gestureEndsHere.push_back (&m_ends);
    }

    ~GestureEnd()
    {
        forget (gestureEndsHere, m_ends);
        --m_ends;
    }

    GestureEnd (const GestureEnd&) = delete;
    GestureEnd& operator= (const GestureEnd&) = delete;

private:
    std::atomic<int>& m_ends;
};

// Under the parameter's m_mutex: marks an open gesture's end as due now, or finds it due already.
// Moved on with an exchange: the thread that begins a gesture, and one that ends a due one, change
// it without the lock.
template <typename Parameter>
bool markEndDue (Parameter& p)
{
    auto state = HostGesture::Open;
    if (! p.m_hostGesture.compare_exchange_strong (state, HostGesture::Closing) && state != HostGesture::Closing)
        return false;
    p.m_gestureTicks = kGestureTicksIdle;
    return true;
}

template <typename Parameter>
bool closeHostGesture (Parameter& p)
{
    {
        const juce::ScopedLock lock (p.m_mutex);
        // Its begin is still in the host (on this thread, a host that deactivates from inside it):
        // the end cannot come before it, so its beginner ends it once its value is in.
        auto opening = HostGesture::Opening;
        if (p.m_hostGesture.compare_exchange_strong (opening, HostGesture::OpeningEndDue) || ! markEndDue (p))
            return false;
    }

    // A call under way on another thread holds JUCE's listener lock of the parameter, and may
    // wait for the host's lock, which a host can hold while it deactivates: the end would wait
    // for that call for ever. A call that starts after this count waits for the end instead.
    // The calling thread's own calls (a host that deactivates from inside one) hold nothing it
    // waits for.
    const GestureEnd end (p.m_hostGestureEnds);
    if (p.m_hostCalls.load() > countHere (callsHere, p.m_hostCalls))
        return false;

    return endDueGesture (p);
}

template <typename Parameter>
bool endProgrammaticGesture (Parameter& p)
{
    {
        const juce::ScopedLock lock (p.m_mutex);
        if (userGestureOpen (p) || ! markEndDue (p))
            return false;
    }
    return endDueGesture (p);
}

// Calls `action` with the parameter as the kind it is, one of the three; `otherwise` for any
// other parameter.
template <typename Action, typename Result>
Result withKind (juce::AudioProcessorParameter* parameter, Action&& action, Result otherwise)
{
    if (auto* f = dynamic_cast<CAudioParameterFloat*> (parameter))
        return action (*f);
    if (auto* i = dynamic_cast<CAudioParameterInt*> (parameter))
        return action (*i);
    if (auto* c = dynamic_cast<CAudioParameterChoice*> (parameter))
        return action (*c);
    return otherwise;
}

void beginUser (CAudioParameterFloat& p)
{
    const HostCall call (p);
    bool begin = false;
    {
        const juce::ScopedLock lock (p.m_mutex);
        if (p.m_userGesture)
            return;

        p.m_userGesture = true;
        // A gesture that programmatic changes opened becomes the user's: a second begin would
        // leave the host one gesture that never ends.
        if (p.m_hostGesture.load() == HostGesture::Closed && call.mayOpenGesture())
        {
            p.m_hostGesture = HostGesture::Opening;
            begin = true;
        }
    }

    if (begin && beginHostGesture (p))
        endDueGesture (p);
}

void endUser (CAudioParameterFloat& p)
{
    {
        const juce::ScopedLock lock (p.m_mutex);
        if (! p.m_userGesture)
            return;

        p.m_userGesture = false;
        p.m_gestureTicks = kGestureTicksIdle;
        if (p.m_hostGesture.load() == HostGesture::Open)
            p.m_hostGesture = HostGesture::Closing;
    }

    endDueGesture (p);
}
} // namespace

//==============================================================================
HostGate::HostGate (const std::source_location& created) noexcept
    : m_created (created)
    , m_id (uLocker::instance_counter_.fetch_add (1))
    , m_clock (&uLocker::monotonicSeconds)
{
}

HostGate::~HostGate() = default;

void HostGate::open() noexcept
{
    auto state = m_state.load();
    while ((state & kOpen) == 0 && ! m_state.compare_exchange_weak (state, state + 2 + kOpen))
    {
    }
}

HostGate::Activation HostGate::admit (std::atomic<int>& count, bool call, Activation expected) noexcept
{
    // Counted before the gate is read, and closed before the count is read: whatever finds the
    // gate open is always seen by the close that follows.
    count.fetch_add (1);
    const auto state = m_state.load();
    if ((state & kOpen) == 0 || (expected != 0 && state != expected))
    {
        count.fetch_sub (1);
        return 0;
    }

    gatesInUse.push_back ({ this, call });
    return state;
}

void HostGate::dismiss (std::atomic<int>& count, bool call) noexcept
{
    for (auto it = gatesInUse.rbegin(); it != gatesInUse.rend(); ++it)
    {
        if (it->gate == this && it->call == call)
        {
            gatesInUse.erase (std::next (it).base());
            break;
        }
    }
    count.fetch_sub (1);
}

int HostGate::own (bool call) const noexcept
{
    return static_cast<int> (std::count_if (gatesInUse.begin(), gatesInUse.end(), [&] (const GateUse& u) { return u.gate == this && u.call == call; }));
}

bool HostGate::enter (const std::source_location& location) noexcept
{
    return enter (0, location);
}

bool HostGate::enter (Activation heldIn, const std::source_location& location) noexcept
{
    if (admit (m_calls, true, heldIn) == 0)
        return false;
    m_lastEntered.store (location, std::memory_order_relaxed);
    return true;
}

void HostGate::leave() noexcept
{
    dismiss (m_calls, true);
}

HostGate::Activation HostGate::hold() noexcept
{
    return admit (m_holds, false, 0);
}

void HostGate::release() noexcept
{
    dismiss (m_holds, false);
}

bool HostGate::close (Wait wait, const std::source_location& location)
{
    m_state.fetch_and (~kOpen);

    const int ownCalls = own (true);
    const int ownHolds = own (false);
    const auto done = [&] { return m_calls.load() <= ownCalls && (wait == Wait::bounded || m_holds.load() <= ownHolds); };

    auto deadline = m_clock() + uLocker::kTimeoutSeconds;
    for (;;)
    {
        if (done())
            return true;

        if (m_clock() >= deadline)
        {
            LockInfo info;
            info.instance_id = m_id;
            info.owner_context = "host gate";
            info.caller_context = "closing the gate";
            info.locker_context = "a call into the host";
            info.created = m_created;
            info.tried = location;
            info.was_locked = m_lastEntered.load (std::memory_order_relaxed);
            uLocker::report (info);

            if (wait == Wait::bounded)
                return false;
            deadline = m_clock() + uLocker::kTimeoutSeconds;
        }

        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
}

//==============================================================================
ScopedStateLoad::ScopedStateLoad() noexcept
{
    ++stateLoads;
}

ScopedStateLoad::~ScopedStateLoad()
{
    --stateLoads;
}

//==============================================================================
int truncateToInt (float value) noexcept
{
    if (std::isnan (value))
        return 0;
    if (value >= static_cast<float> (std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<float> (std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int> (value);
}

//==============================================================================
CAudioParameterFloat::CAudioParameterFloat (const juce::String& parameterID, const juce::String& parameterName, juce::NormalisableRange<float> valueRange, float defaultValue)
    : juce::AudioParameterFloat (juce::ParameterID { parameterID, 0 }, parameterName, valueRange, defaultValue)
    , m_value (defaultValue)
    , m_previousValue (defaultValue)
{
}

CAudioParameterFloat::~CAudioParameterFloat() = default;

int CAudioParameterFloat::getNumSteps() const
{
    return 2047;
}

void CAudioParameterFloat::valueChanged (float newValue)
{
    m_previousValue = m_value.load();
    m_value = newValue;
}

void CAudioParameterFloat::SetParameterValue (float newValue)
{
    const auto& r = getNormalisableRange();
    const float v = std::max (r.start, std::min (r.end, newValue));
    const float interval = r.interval;

    const auto unchanged = [&] {
        const float current = get();
        return current - interval < v && v < current + interval;
    };
    writeProgrammatic (*this, unchanged, r.convertTo0to1 (v));
}

//==============================================================================
CAudioParameterInt::CAudioParameterInt (const juce::String& parameterID, const juce::String& parameterName, int minValue, int maxValue, int defaultIntValue)
    : juce::AudioParameterInt (juce::ParameterID { parameterID, 0 }, parameterName, minValue, maxValue, defaultIntValue)
    , m_value (defaultIntValue)
    , m_previousValue (defaultIntValue)
{
}

CAudioParameterInt::~CAudioParameterInt() = default;

int CAudioParameterInt::getNumSteps() const
{
    return 2047;
}

void CAudioParameterInt::valueChanged (int newValue)
{
    m_previousValue = m_value.load();
    m_value = newValue;
}

void CAudioParameterInt::SetParameterValue (int newValue)
{
    // Out-of-range values are limited after the equality test, as a normalised value.
    const auto end = static_cast<double> (juce::roundToInt (getNormalisableRange().end));
    const auto normalised = static_cast<float> (juce::jlimit (0.0, 1.0, static_cast<double> (newValue) / end));
    writeProgrammatic (
        *this,
        [&] { return newValue == get(); },
        normalised);
}

//==============================================================================
CAudioParameterChoice::CAudioParameterChoice (const juce::String& parameterID,
                                              const juce::String& parameterName,
                                              const juce::StringArray& choiceTexts,
                                              int defaultItemIndex,
                                              const juce::String& parameterLabel,
                                              std::function<juce::String (int, int)> stringFromIndex,
                                              std::function<int (const juce::String&)> indexFromString)
    : juce::AudioParameterChoice (juce::ParameterID { parameterID, 0 },
                                  parameterName,
                                  choiceTexts,
                                  defaultItemIndex,
                                  juce::AudioParameterChoiceAttributes()
                                      .withLabel (parameterLabel)
                                      .withStringFromValueFunction (std::move (stringFromIndex))
                                      .withValueFromStringFunction (std::move (indexFromString)))
    , m_value (defaultItemIndex)
    , m_previousValue (defaultItemIndex)
{
}

CAudioParameterChoice::~CAudioParameterChoice() = default;

void CAudioParameterChoice::valueChanged (int newValue)
{
    m_previousValue = m_value.load();
    m_value = newValue;
}

void CAudioParameterChoice::SetParameterValue (float newValue)
{
    const int index = truncateToInt (newValue);
    const auto last = static_cast<double> (choices.size() - 1);
    const auto normalised = static_cast<float> (juce::jlimit (0.0, 1.0, static_cast<double> (index) / last));
    writeProgrammatic (
        *this,
        [&] { return index == getIndex(); },
        normalised);
}

//==============================================================================
void BeginUserGesture (juce::AudioProcessorParameter* parameter)
{
    if (auto* f = dynamic_cast<CAudioParameterFloat*> (parameter))
        beginUser (*f);
}

void EndUserGesture (juce::AudioProcessorParameter* parameter)
{
    if (auto* f = dynamic_cast<CAudioParameterFloat*> (parameter))
        endUser (*f);
}

bool StepGestureTick (CAudioParameterFloat& parameter)
{
    return stepTick (parameter);
}

bool StepGestureTick (CAudioParameterInt& parameter)
{
    return stepTick (parameter);
}

bool StepGestureTick (CAudioParameterChoice& parameter)
{
    return stepTick (parameter);
}

void EndHostGesture (juce::AudioProcessorParameter& parameter)
{
    withKind (
        &parameter,
        [] (auto& p) { return endDueGesture (p); },
        false);
}

void AdvanceGestureTick (juce::AudioProcessorParameter* parameter)
{
    if (withKind (
            parameter,
            [] (auto& p) { return stepTick (p); },
            false))
        EndHostGesture (*parameter);
}

bool EndProgrammaticGesture (juce::AudioProcessorParameter* parameter)
{
    return withKind (
        parameter,
        [] (auto& p) { return endProgrammaticGesture (p); },
        false);
}

bool CloseHostGesture (juce::AudioProcessorParameter* parameter)
{
    return withKind (
        parameter,
        [] (auto& p) { return closeHostGesture (p); },
        false);
}
} // namespace quorv
