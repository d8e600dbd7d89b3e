#pragma once

#include "GlobalParameters.h"
#include "MessageHandler.h"
#include "Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <set>

namespace quorv
{
// The change source of the parameter write in progress, kept per thread: a notification
// that arrives on a thread without a write of its own (host automation, also on the audio
// thread, or a MIDI note-on) reads DataChangeSource::Processor, whatever another thread has
// set meanwhile. Assigning it marks the start (any source but Processor) or the end
// (Processor) of the calling thread's write.
class ThreadChangeSource
{
public:
    ThreadChangeSource() noexcept = default;
    ThreadChangeSource (const ThreadChangeSource&) = delete;

    ThreadChangeSource& operator= (DataChangeSource source) noexcept;
    operator DataChangeSource() const noexcept;
};

// Marks the calling thread's write as coming from source for as long as it lives, and ends
// the mark however the scope is left, by a return or an exception. Unlike
// juce::ScopedValueSetter it ends with Processor, the value at rest, not with what was set
// before, as the end of every write of the instance does.
class ScopedChangeSource
{
public:
    ScopedChangeSource (ThreadChangeSource& changeSource, DataChangeSource source) noexcept
        : m_changeSource (changeSource)
    {
        m_changeSource = source;
    }

    ~ScopedChangeSource() { m_changeSource = DataChangeSource::Processor; }

private:
    ThreadChangeSource& m_changeSource;

    JUCE_DECLARE_NON_COPYABLE (ScopedChangeSource)
};

// One plug-in instance: it stands for one object of the engine, identified by its object
// number. Audio passes through untouched; the work is control. Its members are public
// because the engine link and the window work on them directly.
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
    void updateTrackProperties (const TrackProperties& properties) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;

    // Writes one host parameter, in its own unit (a choice index for the choice kind), with
    // the change recorded as coming from source. Indexes of 24 and above write nothing.
    void SetParameterValue (DataChangeSource source, AutomationParameterIndex index, float value);

    // A new object number or osc on, from the window or a state load. Each forgets what the
    // last tick sent for the instance, so that the engine's next replies are taken at once,
    // and posts the change with source. The number is compared as given, so one out of range
    // still counts as a change; the parameter keeps it within 1 to 128.
    void ChangeObjectNumber (DataChangeSource source, double number);
    void ChangeOscOn (DataChangeSource source, bool on);

    std::atomic<bool> m_stateRequested { false };
    std::atomic<int> m_requestTicks { 0 };
    CAudioParameterFloat* m_paramX = nullptr;
    CAudioParameterFloat* m_paramY = nullptr;
    CAudioParameterFloat* m_paramZ = nullptr;
    CAudioParameterFloat* m_paramX2 = nullptr;
    CAudioParameterFloat* m_paramY2 = nullptr;
    CAudioParameterFloat* m_paramZ2 = nullptr;
    CAudioParameterFloat* m_paramLayerLevel = nullptr;
    CAudioParameterFloat* m_paramLayerNum = nullptr;
    CAudioParameterFloat* m_paramWidth = nullptr;
    CAudioParameterFloat* m_paramReverbLevel = nullptr;
    CAudioParameterFloat* m_paramCurvePos = nullptr;
    CAudioParameterInt* m_paramLayerOn = nullptr;
    CAudioParameterInt* m_paramReverbOn = nullptr;
    CAudioParameterFloat* m_paramOscOn = nullptr;
    std::atomic<bool> m_oscOn { false };
    CAudioParameterInt* m_paramPairOn = nullptr;
    CAudioParameterFloat* m_paramSnapshotNumber = nullptr;
    CAudioParameterChoice* m_paramSpace = nullptr;
    CAudioParameterFloat* m_paramSpread = nullptr;
    CAudioParameterChoice* m_paramCoordinate = nullptr;
    CAudioParameterChoice* m_paramRenderMode = nullptr;
    CAudioParameterFloat* m_paramMasterLevel = nullptr;
    CAudioParameterInt* m_paramMasterOn = nullptr;
    CAudioParameterInt* m_paramSnapshotRewrite = nullptr;
    std::atomic<float> m_tempo { 121.0f };
    CAudioParameterFloat* m_paramObjectNumber = nullptr;
    QV_MessageHandler m_messageHandler;
    std::array<std::atomic<int>, static_cast<size_t> (AutomationParameterIndex::Unassigned) + 1> m_notificationCount {};
    std::set<DataChangeType> m_sentLastTick;
    juce::String m_programName;
    ThreadChangeSource m_changeSource;
    // 1 or 2: which ball the window's position sliders show and edit; while 2, the first
    // position is not sent.
    std::atomic<int> m_grabbedBall { 1 };
    // Open while the host has the instance activated and takes its parameter changes: from
    // prepareToPlay to releaseResources. While closed, the engine's replies and the tick's
    // gesture ends leave the instance alone, and nothing opens a host gesture.
    HostGate m_hostGate;

private:
    enum class ParameterKind : uint8_t
    {
        Float,
        Int,
        Choice
    };

    template <typename Parameter>
    Parameter* adoptParameter (std::unique_ptr<Parameter> parameter);
    CAudioParameterFloat* addFloat (const char* id, const char* name, juce::NormalisableRange<float> range, float defaultValue);
    CAudioParameterInt* addInt (const char* id, const char* name, int defaultValue);
    CAudioParameterChoice* addChoice (const char* id, const char* name, const juce::StringArray& choices);
    int RegisterWithController();
    void UnregisterFromController();

    std::array<ParameterKind, kNumHostParameters> m_parameterKinds {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CPlugin)
};
} // namespace quorv
