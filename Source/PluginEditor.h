#pragma once

#include "GlobalParameters.h"
#include "Gui.h"
#include "SurfaceSlider.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <bitset>
#include <cstdint>
#include <memory>

namespace quorv
{
class CPlugin;

// The plug-in's window, 650 by 420 pixels. It writes the user's changes into its instance and
// learns of every other change only by polling the instance's change hub on its own timer.
// The controls and the refresh are public: the tests work them as a user and a timer would.
class CPluginEditor final : public juce::AudioProcessorEditor,
                            public juce::TextEditor::Listener,
                            public juce::Slider::Listener,
                            public juce::ComboBox::Listener,
                            public juce::Button::Listener,
                            public BoxLookAndFeel,
                            private juce::Timer
{
public:
    struct WindowSize
    {
        int32_t width;
        int32_t height;
    };

    explicit CPluginEditor (CPlugin& plugin);
    ~CPluginEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void sliderValueChanged (juce::Slider* slider) override;
    void sliderDragStarted (juce::Slider* slider) override;
    void sliderDragEnded (juce::Slider* slider) override;
    void textEditorFocusLost (juce::TextEditor& field) override;
    void textEditorReturnKeyPressed (juce::TextEditor& field) override;
    void buttonClicked (juce::Button* button) override;
    void buttonStateChanged (juce::Button* button) override;
    void timerCallback() override;
    void comboBoxChanged (juce::ComboBox* box) override;

    // The parameter that a drag of slider belongs to, for the window's own gestures.
    AutomationParameterIndex GetParameterIndexForSlider (const CSlider* slider) const;

    // Shows, and listens to, the position sliders of the coordinate box's mode.
    void setSlidersCartesianOrPolar();

    // Brings the controls up to date with what is pending in the change hub; force brings
    // nearly all of them up to date whatever is pending.
    void UpdateGui (bool force);

    using juce::Timer::getTimerInterval;

    // The size of the last window laid out, shared by every window of the process.
    static inline WindowSize m_pluginWindowSize { 650, 420 };

    std::unique_ptr<CSlider> m_xSlider;
    std::unique_ptr<CSlider> m_ySlider;
    std::unique_ptr<CSlider> m_zSlider;
    std::unique_ptr<DbSlider2> m_layerLevelSlider;
    std::unique_ptr<CTextEditorDb> m_layerSliderDisplay;
    std::unique_ptr<CButton> m_layerOnButton;
    std::unique_ptr<CBoxSlider> m_layerNumSlider;
    std::unique_ptr<CKnob> m_widthKnob;
    std::unique_ptr<CDbKnob> m_reverbKnob;
    std::unique_ptr<CKnob> m_curveKnob;
    std::unique_ptr<CLabel> m_widthLabel;
    std::unique_ptr<CLabel> m_reverbLabel;
    std::unique_ptr<CLabel> m_curveLabel;
    std::unique_ptr<CLabel> m_objectLabel;
    std::unique_ptr<CLabel> m_ipLabel;
    std::unique_ptr<CLabel> m_portOutLabel;
    std::unique_ptr<CLabel> m_portInLabel;
    std::unique_ptr<CDigital> m_objectNumberStepper;
    std::unique_ptr<CTextEditor> m_ipAddressField;
    std::unique_ptr<CButton> m_reverbOnButton;
    std::unique_ptr<CButton> m_oscButton;
    std::unique_ptr<CButton> m_pairButton;
    std::unique_ptr<CSurfaceSlider> m_surfaceSlider;
    int m_idleTicks = 0;
    std::unique_ptr<CComboBox> m_spaceCombo;
    std::unique_ptr<CKnob> m_spreadKnob;
    std::unique_ptr<CLabel> m_spreadLabel;
    std::unique_ptr<CComboBox> m_coordCombo;
    std::unique_ptr<CComboBox> m_renderCombo;
    std::unique_ptr<CSlider> m_azimSlider;
    std::unique_ptr<CSlider> m_elevSlider;
    std::unique_ptr<CSlider> m_distSlider;
    int m_shownPortOut = 5341;
    int m_shownPortIn = 5342;
    int m_margin = 10;
    int m_surfaceSize = 260;
    // Kept between refreshes: a ball at the centre has no elevation of its own.
    float m_elevation = 0.0f;
    float m_halfPi = juce::MathConstants<float>::halfPi;

private:
    CPlugin* Plugin() const;
    void BuildControls (CPlugin& plugin);
    void ShowPosition (const CPlugin& plugin);
    void ApplyPair (bool on);
    void WriteSpherical (CPlugin& plugin);
    void WriteLayerLevelFromFader (CPlugin& plugin);
    void TakeObjectNumber (CPlugin& plugin, const juce::String& text);
    void StepObjectNumber (CPlugin& plugin, juce::Button& button);
    void TakeIpAddress (const juce::String& text);
    void TakeTypedLevel (CPlugin& plugin);
    void CloseWindowGesture (AutomationParameterIndex index);

    // The knob gestures that this window opened and has not closed yet.
    std::bitset<kNumHostParameters> m_openGestures;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CPluginEditor)
};
} // namespace quorv
