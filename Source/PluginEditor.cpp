#include "PluginEditor.h"

#include "PluginProcessor.h"

namespace quorv
{
CPluginEditor::CPluginEditor (CPlugin& plugin)
    : juce::AudioProcessorEditor (plugin)
{
    setSize (650, 420);
}

CPluginEditor::~CPluginEditor() = default;

void CPluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour::fromString ("FF222222"));
}
} // namespace quorv
