#include "Parameters.h"

#include <cmath>
#include <limits>

namespace quorv
{
namespace
{
// The gesture step shared by every kind: a programmatic change opens a host gesture when
// none is open and restarts the count toward its end.
template <typename Parameter>
void beginProgrammaticChange (Parameter& p, bool userGestureOpen)
{
    if (userGestureOpen)
        return;

    if (p.m_gestureTicks >= kGestureTicksIdle)
        p.beginChangeGesture();
    p.m_gestureTicks = 0;
}

template <typename Parameter>
void advanceTick (Parameter& p, bool userGestureOpen)
{
    if (userGestureOpen || p.m_gestureTicks >= kGestureTicksIdle)
        return;

    if (++p.m_gestureTicks == kGestureTicksIdle)
        p.endChangeGesture();
}

template <typename Parameter>
void beginUser (Parameter& p)
{
    const juce::ScopedLock lock (p.m_mutex);
    if (p.m_userGesture)
        return;

    p.beginChangeGesture();
    p.m_userGesture = true;
}

template <typename Parameter>
void endUser (Parameter& p)
{
    const juce::ScopedLock lock (p.m_mutex);
    if (! p.m_userGesture)
        return;

    p.endChangeGesture();
    p.m_userGesture = false;
    p.m_gestureTicks = kGestureTicksIdle;
}
} // namespace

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
    const juce::ScopedLock lock (m_mutex);

    const auto& r = getNormalisableRange();
    const float v = std::max (r.start, std::min (r.end, newValue));
    const float current = get();
    const float interval = r.interval;

    if (current - interval < v && v < current + interval)
        return;

    beginProgrammaticChange (*this, m_userGesture);
    setValueNotifyingHost (r.convertTo0to1 (v));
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
    const juce::ScopedLock lock (m_mutex);

    if (newValue == get())
        return;

    beginProgrammaticChange (*this, m_userGesture);

    // Out-of-range values are limited after the equality test, as a normalised value.
    const auto end = static_cast<double> (juce::roundToInt (getNormalisableRange().end));
    setValueNotifyingHost (static_cast<float> (juce::jlimit (0.0, 1.0, static_cast<double> (newValue) / end)));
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
    const juce::ScopedLock lock (m_mutex);

    const int index = truncateToInt (newValue);
    if (index == getIndex())
        return;

    beginProgrammaticChange (*this, false);

    const auto last = static_cast<double> (choices.size() - 1);
    setValueNotifyingHost (static_cast<float> (juce::jlimit (0.0, 1.0, static_cast<double> (index) / last)));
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

void AdvanceGestureTick (juce::AudioProcessorParameter* parameter)
{
    if (auto* f = dynamic_cast<CAudioParameterFloat*> (parameter))
        AdvanceGestureTick (*f);
    else if (auto* i = dynamic_cast<CAudioParameterInt*> (parameter))
        AdvanceGestureTick (*i);
    else if (auto* c = dynamic_cast<CAudioParameterChoice*> (parameter))
        AdvanceGestureTick (*c);
}

void AdvanceGestureTick (CAudioParameterFloat& parameter)
{
    const juce::ScopedLock lock (parameter.m_mutex);
    advanceTick (parameter, parameter.m_userGesture);
}

void AdvanceGestureTick (CAudioParameterInt& parameter)
{
    const juce::ScopedLock lock (parameter.m_mutex);
    advanceTick (parameter, parameter.m_userGesture);
}

void AdvanceGestureTick (CAudioParameterChoice& parameter)
{
    const juce::ScopedLock lock (parameter.m_mutex);
    advanceTick (parameter, false);
}
} // namespace quorv
