#pragma once

#include "GlobalParameters.h"
#include "MessageHandler.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace quorv
{
// One plug-in instance: it stands for one object of the engine. Audio passes through
// untouched; the work is control.
class CPlugin : public juce::AudioProcessor,
                public juce::AudioProcessorParameter::Listener
{
public:
    CPlugin();
    ~CPlugin() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;

    std::atomic<float> m_tempo { 121.0f };
    QV_MessageHandler m_messageHandler;
    juce::String m_programName;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CPlugin)
};
} // namespace quorv
