#pragma once

#include "uLocker.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <source_location>

namespace quorv
{
// The road from one instance to the host. JUCE's VST3 wrapper passes a parameter's change or
// gesture on to the host only from the message thread, and the host takes the engine's
// changes only while it has the instance activated (prepareToPlay to releaseResources). Every
// call into the host that the instance makes on its own initiative enters the gate first, so
// that a deactivation can close it and then wait for the calls already under way.
//
// Only the message thread enters and holds (the engine link, the window); the host's threads
// close.
class HostGate final
{
public:
    // One activation of the instance, from an open to the close that follows it; 0 is none. Work
    // decided in one activation is meant for what the instance was then: after a deactivation the
    // host may load another object into it before it activates it again.
    using Activation = uint64_t;

    explicit HostGate (const std::source_location& created = std::source_location::current()) noexcept;
    ~HostGate();

    HostGate (const HostGate&) = delete;
    HostGate& operator= (const HostGate&) = delete;

    // Starts an activation, unless one is under way.
    void open() noexcept;
    bool isOpen() const noexcept { return (m_state.load() & kOpen) != 0; }

    // Counts a call into the host while the gate is open (in the activation the work was held in,
    // for the second form); a successful enter is matched by one leave on the same thread.
    [[nodiscard]] bool enter (const std::source_location& location = std::source_location::current()) noexcept;
    [[nodiscard]] bool enter (Activation heldIn, const std::source_location& location = std::source_location::current()) noexcept;
    void leave() noexcept;

    // Keeps the instance from being freed while the gate is open, for work decided under the
    // controller's lock and done after it; each of its calls into the host enters with the
    // activation returned here, so that the work is dropped once that activation has ended. A
    // successful hold (not 0) is matched by one release on the same thread.
    [[nodiscard]] Activation hold() noexcept;
    void release() noexcept;

    enum class Wait
    {
        // For a deactivation, as a timed lock: waits for the calls under way, gives up after
        // the lock's time-out, and reports it as a lock's time-out is reported.
        bounded,
        // For the instance's end: waits for the calls and the holds, reporting every time-out
        // and waiting on.
        untilDone
    };

    // Closes the gate: nothing enters or holds any more. Then waits for what entered or held
    // before, on other threads; what the calling thread has (a host that deactivates from inside
    // one of the calls) is not waited for. Returns false when it gave up.
    bool close (Wait wait, const std::source_location& location = std::source_location::current());

    // The clock of its time-outs, which its parameters' waits count with too.
    uLocker::Clock waitClock() const noexcept { return m_clock; }

    // Tests replace the clock to walk through the time-out.
    void setClock (uLocker::Clock clock) noexcept { m_clock = clock; }

private:
    // The activation's number times two, plus one while the gate is open: every opening makes a
    // new value, so a stale activation never matches a later one.
    static constexpr Activation kOpen = 1;

    Activation admit (std::atomic<int>& count, bool call, Activation expected) noexcept;
    void dismiss (std::atomic<int>& count, bool call) noexcept;
    int own (bool call) const noexcept;

    std::atomic<Activation> m_state { 0 };
    std::atomic<int> m_calls { 0 };
    std::atomic<int> m_holds { 0 };
    std::atomic<std::source_location> m_lastEntered {};
    std::source_location m_created;
    uint32_t m_id;
    uLocker::Clock m_clock;
};

// The host parameter classes. Each adds to JUCE's parameter of its kind:
// - SetParameterValue, the setter for every change the plug-in makes on its own initiative,
//   which ignores a value that would not change the parameter and otherwise notifies the host
//   inside a host change gesture;
// - a gesture counter, so that a run of such changes forms one host gesture, ended by the
//   controller's tick nine active ticks after the last change;
// - (float and int kinds) a flag for a gesture the window opened while the user drags;
// - the current and previous value, from which the instance decides whether a change is worth
//   posting.
// m_mutex is held while the value changes and by everyone who reads or writes the gesture
// state, but never while the host hears of either: what the host is told is decided under it
// and told after it is released.
//
// A gesture reaches the host only from the message thread, through an open gate (JUCE's
// wrapper drops the others): a change made elsewhere (a note-on, a state load) or while the
// host has the instance deactivated notifies the host without a gesture. m_hostGesture says
// whether the host has a gesture of this parameter open, so that every end follows its begin.

inline constexpr int kGestureTicksIdle = 9;

enum class HostGesture : uint8_t
{
    Closed,
    Opening,       // its begin is on its way to the host
    OpeningEndDue, // and a deactivation came meanwhile: the thread that begins it ends it
    Open,
    Closing // its end is due: whoever moves it on to Closed ends it
};

class CAudioParameterFloat final : public juce::AudioParameterFloat
{
public:
    CAudioParameterFloat (const juce::String& parameterID, const juce::String& parameterName, juce::NormalisableRange<float> valueRange, float defaultValue);
    ~CAudioParameterFloat() override;

    int getNumSteps() const override;

    // The value in the parameter's own unit.
    void SetParameterValue (float newValue);

    int m_gestureTicks = kGestureTicksIdle;
    bool m_userGesture = false;
    juce::CriticalSection m_mutex;
    std::atomic<float> m_value;
    std::atomic<float> m_previousValue;
    std::atomic<HostGesture> m_hostGesture { HostGesture::Closed };
    HostGate* m_hostGate = nullptr; // the instance's; none for a parameter on its own
    // Calls into the host about this parameter under way on the message thread: JUCE holds the
    // parameter's listener lock through each of them.
    std::atomic<int> m_hostCalls { 0 };
    // Deactivations ending its host gesture on another thread: a call waits for them to finish.
    std::atomic<int> m_hostGestureEnds { 0 };

protected:
    void valueChanged (float newValue) override;
};

class CAudioParameterInt final : public juce::AudioParameterInt
{
public:
    CAudioParameterInt (const juce::String& parameterID, const juce::String& parameterName, int minValue, int maxValue, int defaultIntValue);
    ~CAudioParameterInt() override;

    int getNumSteps() const override;

    void SetParameterValue (int newValue);

    int m_gestureTicks = kGestureTicksIdle;
    bool m_userGesture = false; // never set: the window drags only float parameters
    juce::CriticalSection m_mutex;
    std::atomic<int> m_value;
    std::atomic<int> m_previousValue;
    std::atomic<HostGesture> m_hostGesture { HostGesture::Closed };
    HostGate* m_hostGate = nullptr;
    std::atomic<int> m_hostCalls { 0 };
    std::atomic<int> m_hostGestureEnds { 0 };

protected:
    void valueChanged (int newValue) override;
};

class CAudioParameterChoice final : public juce::AudioParameterChoice
{
public:
    CAudioParameterChoice (const juce::String& parameterID,
                           const juce::String& parameterName,
                           const juce::StringArray& choiceTexts,
                           int defaultItemIndex,
                           const juce::String& parameterLabel = {},
                           std::function<juce::String (int, int)> stringFromIndex = nullptr,
                           std::function<int (const juce::String&)> indexFromString = nullptr);
    ~CAudioParameterChoice() override;

    // The choice index, truncated toward zero.
    void SetParameterValue (float newValue);

    int m_gestureTicks = kGestureTicksIdle;
    juce::CriticalSection m_mutex;
    std::atomic<int> m_value;
    std::atomic<int> m_previousValue;
    std::atomic<HostGesture> m_hostGesture { HostGesture::Closed };
    HostGate* m_hostGate = nullptr;
    std::atomic<int> m_hostCalls { 0 };
    std::atomic<int> m_hostGestureEnds { 0 };

protected:
    void valueChanged (int newValue) override;
};

// Marks the calling thread as loading a state into an instance for as long as it lives. JUCE's
// wrapper drops whatever the loading thread tells the host meanwhile, gestures included, so the
// thread's writes then open none: its end would reach the host later without its begin.
class ScopedStateLoad final
{
public:
    ScopedStateLoad() noexcept;
    ~ScopedStateLoad();

    ScopedStateLoad (const ScopedStateLoad&) = delete;
    ScopedStateLoad& operator= (const ScopedStateLoad&) = delete;
};

// The window's side of the gesture protocol, for a parameter the user starts or stops
// dragging. Only float parameters are dragged; anything else (or null) is left alone.
void BeginUserGesture (juce::AudioProcessorParameter* parameter);
void EndUserGesture (juce::AudioProcessorParameter* parameter);

// The controller tick's side: one active tick for a parameter. Returns true when the host's
// gesture is due to end (the counter has reached the idle value): the caller then ends it
// with EndHostGesture once it holds none of its locks.
bool StepGestureTick (CAudioParameterFloat& parameter);
bool StepGestureTick (CAudioParameterInt& parameter);
bool StepGestureTick (CAudioParameterChoice& parameter);

// Ends the host gesture that a step or a close marked as due, unless somebody else has ended it
// meanwhile. The caller holds none of its locks.
void EndHostGesture (juce::AudioProcessorParameter& parameter);

// Ends at once, on the message thread, the parameter's host gesture that programmatic changes
// opened, unless the user drags it; for a caller that holds none of its locks. Returns true when
// it ended one.
bool EndProgrammaticGesture (juce::AudioProcessorParameter* parameter);

// One active tick that ends the gesture at once, for a caller that holds no lock.
void AdvanceGestureTick (juce::AudioProcessorParameter* parameter);

// A deactivation's side, for a caller that holds none of its locks: ends the parameter's open
// host gesture, if any, on the calling thread. While a call into the host about the parameter
// is under way on another thread, the gesture is only marked as due, for the window's release
// or the tick after the next activation: JUCE holds the parameter's listener lock through that
// call, which the end would wait for, and the call may be waiting for a lock the host holds
// while it deactivates. Returns true when it ended one.
bool CloseHostGesture (juce::AudioProcessorParameter* parameter);

// A float truncated toward zero without undefined behaviour: values beyond int's range
// saturate and NaN gives 0.
int truncateToInt (float value) noexcept;
} // namespace quorv
