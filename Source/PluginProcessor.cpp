#include "PluginProcessor.h"

#include "PluginEditor.h"

namespace quorv
{
CPlugin::CPlugin()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

CPlugin::~CPlugin() = default;

const juce::String CPlugin::getName() const
{
    return "Quorvane-v2";
}

void CPlugin::prepareToPlay (double, int) {}

void CPlugin::releaseResources() {}

void CPlugin::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    float tempo = 0.0f;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            if (const auto bpm = position->getBpm())
                tempo = static_cast<float> (*bpm);

    m_tempo.store (tempo != 0.0f ? tempo : 120.0f);
}

double CPlugin::getTailLengthSeconds() const
{
    return 0.0;
}

bool CPlugin::acceptsMidi() const
{
    return true;
}

bool CPlugin::producesMidi() const
{
    return false;
}

juce::AudioProcessorEditor* CPlugin::createEditor()
{
    return new CPluginEditor (*this);
}

bool CPlugin::hasEditor() const
{
    return true;
}

int CPlugin::getNumPrograms()
{
    return 1;
}

int CPlugin::getCurrentProgram()
{
    return 0;
}

void CPlugin::setCurrentProgram (int) {}

const juce::String CPlugin::getProgramName (int)
{
    return m_programName;
}

void CPlugin::changeProgramName (int, const juce::String&) {}

void CPlugin::getStateInformation (juce::MemoryBlock&) {}

void CPlugin::setStateInformation (const void*, int) {}

bool CPlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet();
}

void CPlugin::parameterValueChanged (int, float) {}

void CPlugin::parameterGestureChanged (int, bool) {}
} // namespace quorv

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new quorv::CPlugin();
}
