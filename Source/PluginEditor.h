#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace quorv
{
class CPlugin;

// The plug-in's window, 650 by 420 pixels.
class CPluginEditor : public juce::AudioProcessorEditor
{
public:
    explicit CPluginEditor (CPlugin& plugin);
    ~CPluginEditor() override;

    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CPluginEditor)
};
} // namespace quorv
