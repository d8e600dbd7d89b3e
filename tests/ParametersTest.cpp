/*
 * Tests the host-facing parameter classes: how SetParameterValue limits, compares and applies a
 * value, and the gestures it opens for the host. A programmatic change begins a gesture, and
 * AdvanceGestureTick ends it a fixed number of ticks after the last change. A user gesture from
 * BeginUserGesture takes over an open gesture until EndUserGesture. GestureRecorder counts the
 * values, begins and ends the host hears. truncateToInt and the bounded close of HostGate are
 * tested with worked numbers.
 */
#include "Parameters.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

using namespace quorv;
using quorv::test::GestureRecorder;
using quorv::test::ScriptedClock;

namespace
{
// A 0-to-1 float parameter that starts at 0.5. An interval of 0 leaves values unstepped.
std::unique_ptr<CAudioParameterFloat> unitFloat (float interval = 0.001f)
{
    return std::make_unique<CAudioParameterFloat> ("00", "x", juce::NormalisableRange<float> (0.0f, 1.0f, interval), 0.5f);
}

// Every active tick of the controller, as the gesture watchdog performs it.
void ticks (juce::AudioProcessorParameter& p, int n)
{
    // Calls AdvanceGestureTick directly, as many times as asked.
    for (int i = 0; i < n; ++i)
        AdvanceGestureTick (&p);
}
} // namespace

// With a 0.001 interval, moves of 0.0005 and no move at all are dropped without any host message;
// moves of 0.002 and 0.1 are applied.
TEST (HostParameterFloat, IgnoresMovesSmallerThanTheInterval)
{
    struct Case
    {
        float value;
        bool applied;
    };
    const Case cases[] = { { 0.5005f, false }, { 0.4995f, false }, { 0.5f, false }, { 0.502f, true }, { 0.4f, true } };

    for (const auto& c : cases)
    {
        auto p = unitFloat();
        GestureRecorder rec (*p);
        p->SetParameterValue (c.value);

        EXPECT_EQ (rec.values, c.applied ? 1 : 0) << c.value;
        EXPECT_EQ (rec.begins, c.applied ? 1 : 0) << c.value;
        // The counter is 0 just after a change opened a gesture, and stays at kGestureTicksIdle
        // when nothing was applied.
        EXPECT_EQ (p->m_gestureTicks, c.applied ? 0 : kGestureTicksIdle) << c.value;
        if (c.applied)
            EXPECT_NEAR (p->get(), c.value, 1e-6f);
    }
}

// The range is 1 to 128 in steps of 1, starting at 1. 0 is limited to 1, equals the current value
// and is dropped; 200 is limited to 128 and is applied once.
TEST (HostParameterFloat, LimitsToItsRangeBeforeTheEqualityTest)
{
    CAudioParameterFloat number ("03", "object number", { 1.0f, 128.0f, 1.0f }, 1.0f);
    GestureRecorder rec (number);

    number.SetParameterValue (0.0f);
    EXPECT_EQ (rec.values, 0);
    EXPECT_EQ (number.get(), 1.0f);

    number.SetParameterValue (200.0f);
    EXPECT_EQ (rec.values, 1);
    EXPECT_EQ (number.get(), 128.0f);
}

// Without an interval there is no equality test: 0.5, the starting value, is applied twice.
TEST (HostParameterFloat, WithoutAnIntervalEveryValueIsApplied)
{
    auto p = unitFloat (0.0f);
    GestureRecorder rec (*p);
    p->SetParameterValue (0.5f);
    p->SetParameterValue (0.5f);
    EXPECT_EQ (rec.values, 2);
}

// m_previousValue holds the value before the change both for SetParameterValue and for a value set
// through the host's path: 0.5 before 0.7, then 0.7 before 0.2.
TEST (HostParameterFloat, RecordsThePreviousValueBeforeListenersHear)
{
    auto p = unitFloat();
    p->SetParameterValue (0.7f);
    EXPECT_FLOAT_EQ (p->m_previousValue, 0.5f);
    EXPECT_FLOAT_EQ (p->m_value, 0.7f);

    p->setValueNotifyingHost (0.2f); // as host automation does
    EXPECT_FLOAT_EQ (p->m_previousValue, 0.7f);
    EXPECT_FLOAT_EQ (p->m_value, 0.2f);
}

// Int parameters compare the raw value with the current one before limiting it to 0..1.
TEST (HostParameterInt, ComparesBeforeLimitingAndNotifiesTheLimitedValue)
{
    CAudioParameterInt p ("06", "layer on", 0, 1, 1);
    GestureRecorder rec (p);

    // 1 equals the current 1, so nothing is sent.
    p.SetParameterValue (1);
    EXPECT_EQ (rec.values, 0);

    p.SetParameterValue (0);
    EXPECT_EQ (rec.values, 1);
    EXPECT_EQ (p.get(), 0);

    // 2 differs from 0, so it is applied, as the end of the range.
    p.SetParameterValue (2);
    EXPECT_EQ (rec.values, 2);
    EXPECT_EQ (p.get(), 1);
    EXPECT_EQ (p.m_previousValue, 0);

    // -5 is limited to the bottom of the range.
    p.SetParameterValue (-5);
    EXPECT_EQ (p.get(), 0);
}

// The float is truncated to an item index and limited to 0..2. An index equal to the current one
// sends nothing.
TEST (HostParameterChoice, TruncatesTheIndexAndIgnoresTheCurrentOne)
{
    CAudioParameterChoice p ("08", "render mode", { "min delay", "full delay", "no delay" }, 0);
    GestureRecorder rec (p);

    p.SetParameterValue (0.7f);
    EXPECT_EQ (rec.values, 0);

    p.SetParameterValue (1.9f);
    EXPECT_EQ (p.getIndex(), 1);
    // Index 1 of three items is 0.5 as a normalised value: 1 / (3 - 1).
    EXPECT_FLOAT_EQ (static_cast<juce::AudioProcessorParameter&> (p).getValue(), 0.5f);

    p.SetParameterValue (7.0f);
    EXPECT_EQ (p.getIndex(), 2);
    p.SetParameterValue (-3.0f);
    EXPECT_EQ (p.getIndex(), 0);

    // Beyond int's range: saturated, never undefined.
    p.SetParameterValue (3.0e38f);
    EXPECT_EQ (p.getIndex(), 2);
    p.SetParameterValue (std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ (p.getIndex(), 0);
}

// Each of the ten changes is followed by three ticks, so each one restarts the count before it
// gets near the end: one begin and no end.
TEST (HostGestures, ARunOfProgrammaticChangesIsOneGestureEndedNineTicksAfterTheLast)
{
    auto p = unitFloat();
    GestureRecorder rec (*p);

    for (int i = 1; i <= 10; ++i)
    {
        p->SetParameterValue (0.5f + 0.01f * (float) i);
        ticks (*p, 3);
    }
    EXPECT_EQ (rec.begins, 1);
    EXPECT_EQ (rec.ends, 0);

    ticks (*p, 5); // eight ticks since the last change
    EXPECT_EQ (rec.ends, 0);
    ticks (*p, 1);
    EXPECT_EQ (rec.ends, 1);
    EXPECT_EQ (p->m_gestureTicks, kGestureTicksIdle);

    // Twenty more ticks after the end send no second end.
    ticks (*p, 20); // a counter at 9 stays there and ends nothing more
    EXPECT_EQ (rec.ends, 1);
}

// A change opens a gesture and four ticks pass before the user grabs the control.
TEST (HostGestures, ChangesDuringAUserDragNeitherOpenGesturesNorMoveTheCounter)
{
    auto p = unitFloat();
    GestureRecorder rec (*p);

    p->SetParameterValue (0.6f);
    ticks (*p, 4);
    // The gesture the change opened becomes the user's: a second begin would leave the host
    // one gesture that nothing ends.
    BeginUserGesture (p.get());
    EXPECT_EQ (rec.begins, 1);

    p->SetParameterValue (0.7f);
    ticks (*p, 30);
    EXPECT_EQ (rec.begins, 1);
    EXPECT_EQ (rec.ends, 0);
    // During the user's gesture a change is still sent as a value, but the counter stays at the 4
    // it had and thirty ticks end nothing.
    EXPECT_EQ (p->m_gestureTicks, 4);
    EXPECT_EQ (rec.values, 2);

    // Ending the user's gesture ends the one open gesture and resets the counter to idle.
    EndUserGesture (p.get());
    EXPECT_EQ (rec.ends, 1);
    EXPECT_FALSE (p->m_userGesture);
    EXPECT_EQ (p->m_gestureTicks, kGestureTicksIdle);

    // The next programmatic change opens its own gesture at once.
    p->SetParameterValue (0.8f);
    // After the user's gesture, a change begins a gesture of its own straight away.
    EXPECT_EQ (rec.begins, 2);
}

// Repeated begin and end calls give one begin and one end. Int parameters are left alone, and a
// null pointer is passed as well.
TEST (HostGestures, UserGestureStepsAreIdempotentAndOnlyForFloatParameters)
{
    auto p = unitFloat();
    GestureRecorder rec (*p);
    BeginUserGesture (p.get());
    BeginUserGesture (p.get());
    EndUserGesture (p.get());
    EndUserGesture (p.get());
    EXPECT_EQ (rec.begins, 1);
    EXPECT_EQ (rec.ends, 1);

    CAudioParameterInt i ("06", "layer on", 0, 1, 1);
    GestureRecorder intRec (i);
    BeginUserGesture (&i);
    EXPECT_FALSE (i.m_userGesture);
    EXPECT_EQ (intRec.begins, 0);
    BeginUserGesture (nullptr);
}

// A choice change from index 0 to 1 opens a gesture, and nine ticks end it.
TEST (HostGestures, ChoiceParametersAreSteppedToo)
{
    CAudioParameterChoice p ("13", "space", { "none", "space 1" }, 0);
    GestureRecorder rec (p);
    p.SetParameterValue (1.0f);
    ticks (p, 9);
    EXPECT_EQ (rec.begins, 1);
    EXPECT_EQ (rec.ends, 1);
}

// Truncates toward zero: 1.9 gives 1 and -1.9 gives -1. ±3e9 and infinity saturate at int's
// limits, and NaN gives 0.
TEST (TruncateToInt, TruncatesTowardZeroAndSaturates)
{
    struct Case
    {
        float in;
        int out;
    };
    const Case cases[] = {
        { 1.9f, 1 },
        { -1.9f, -1 },
        { 0.0f, 0 },
        { 3.0e9f, std::numeric_limits<int>::max() },
        { -3.0e9f, std::numeric_limits<int>::min() },
        { std::numeric_limits<float>::infinity(), std::numeric_limits<int>::max() },
        { std::numeric_limits<float>::quiet_NaN(), 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (truncateToInt (c.in), c.out) << c.in;
}

TEST (HostGate, ADeactivationGivesUpOnACallWhenTheClockReachesStartPlusTwoSeconds)
{
    // As a timed lock: 1 to 2 s, counted in whole seconds.
    HostGate gate;
    gate.open();
    std::promise<void> entered, leave;
    // This thread enters the gate and stays inside until the test lets it leave, so close cannot
    // finish on its own.
    std::thread call ([&] {
        if (gate.enter())
        {
            entered.set_value();
            leave.get_future().wait();
            gate.leave();
        }
    });
    // Closing starts only once the call is inside the gate.
    ASSERT_EQ (entered.get_future().wait_for (std::chrono::seconds (10)), std::future_status::ready);

    gate.setClock (&ScriptedClock::read);
    // The readings close takes in turn: second 100 twice, 101 twice, then 102, which is start + 2.
    ScriptedClock::play ({ 100, 100, 101, 101, 102, 102, 103 });
    EXPECT_FALSE (gate.close (HostGate::Wait::bounded));
    EXPECT_EQ (ScriptedClock::reads, 5u) << "the first reading of second 102 ends the wait";

    // Lets the held call leave so its thread can be joined.
    leave.set_value();
    call.join();
}
