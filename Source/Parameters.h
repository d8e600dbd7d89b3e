#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace quorv
{
// The host parameter classes. Each adds to JUCE's parameter of its kind:
// - SetParameterValue, the setter for every change the plug-in makes on its own initiative,
//   which ignores a value that would not change the parameter and otherwise notifies the host
//   inside a host change gesture;
// - a gesture counter, so that a run of such changes forms one host gesture, ended by the
//   controller's tick nine active ticks after the last change;
// - (float and int kinds) a flag for a gesture the window opened while the user drags;
// - the current and previous value, from which the instance decides whether a change is worth
//   posting.
// m_mutex is held while the value changes and the host and listeners are notified, and by
// everyone who reads or writes the gesture state.

inline constexpr int kGestureTicksIdle = 9;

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

protected:
    void valueChanged (int newValue) override;
};

// The window's side of the gesture protocol, for a parameter the user starts or stops
// dragging. Only float parameters are dragged; anything else (or null) is left alone. Each
// holds the parameter's lock.
void BeginUserGesture (juce::AudioProcessorParameter* parameter);
void EndUserGesture (juce::AudioProcessorParameter* parameter);

// The controller tick's side: one active tick for a parameter of any of the three kinds. A
// counter that reaches the idle value ends the host gesture that programmatic changes opened.
void AdvanceGestureTick (juce::AudioProcessorParameter* parameter);

// The same for a parameter whose kind the caller knows, without looking its class up.
void AdvanceGestureTick (CAudioParameterFloat& parameter);
void AdvanceGestureTick (CAudioParameterInt& parameter);
void AdvanceGestureTick (CAudioParameterChoice& parameter);

// A float truncated toward zero without undefined behaviour: values beyond int's range
// saturate and NaN gives 0.
int truncateToInt (float value) noexcept;
} // namespace quorv
