#include "PluginEditor.h"

#include "Controller.h"
#include "PluginProcessor.h"

#include <BinaryData.h>

#include <cmath>
#include <optional>

namespace quorv
{
namespace
{
using I = AutomationParameterIndex;
using T = DataChangeType;

constexpr int kWidth = 650;
constexpr int kHeight = 420;
constexpr int kFastRefreshMs = 33;
constexpr int kIdleRefreshMs = 118;
// Refreshes in a row without pending work before the timer slows down (the next one slows it).
constexpr int kIdleTicksBeforeSlowing = 15;

constexpr float kMinLevel = -84.0f;
constexpr float kMaxLevel = 12.0f;
constexpr double kLevelSpan = 96.0;

const juce::Colour kBackground { 0xFF222222 };
const juce::Colour kPanel { 0xFF333333 };

// The fader law: a fader position p (-84 to 12) stands for sqrt ((p + 84) / 96) * 96 - 84 dB.
double levelForFaderPosition (double position) noexcept
{
    return std::sqrt ((position + 84.0) / kLevelSpan) * kLevelSpan - 84.0;
}

double faderPositionForLevel (double level) noexcept
{
    const double q = (level + 84.0) / kLevelSpan;
    return q * q * kLevelSpan - 84.0;
}

// A level as the field shows it, with one decimal.
juce::String levelText (double level)
{
    return ValueText (std::round (level * 10.0) / 10.0, 1);
}

// A value rounded to a tenth, halves away from zero.
float roundedToTenth (float value) noexcept
{
    return std::round (value * 10.0f) / 10.0f;
}

struct Entry
{
    juce::String name;
    juce::NormalisableRange<float> range;
};

// A missing key gives an empty entry: no name, 0 to 1 without steps.
Entry entryFor (I key)
{
    const auto it = Global_Parameters.find (key);
    if (it == Global_Parameters.end())
        return { {}, juce::NormalisableRange<float> (0.0f, 1.0f, 0.0f) };
    return { it->second.name, it->second.range };
}

struct SliderSetup
{
    juce::NormalisableRange<float> range;
    std::optional<double> value;
    juce::Slider::SliderStyle style;
    bool textBoxBelow;
    int decimals; // 0: the slider's own
    juce::Slider::Listener* listener;
    double doubleClickValue;
};

// Every starting value goes in without a change report: a report delivered after the
// constructor would write the control's value, snapped to the control's coarser step, back
// into the instance.
void setUp (juce::Slider& s, const SliderSetup& setup)
{
    s.setRange (setup.range.start, setup.range.end, setup.range.interval);
    if (setup.decimals > 0)
        s.setNumDecimalPlacesToDisplay (setup.decimals);
    if (setup.value)
        s.setValue (*setup.value, juce::dontSendNotification);
    s.setSliderStyle (setup.style);
    if (setup.textBoxBelow)
        s.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 50, 20);
    else
        s.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    if (setup.listener != nullptr)
        s.addListener (setup.listener);
    s.setDoubleClickReturnValue (true, setup.doubleClickValue);
}

void setUpChoice (juce::ComboBox& box, const juce::StringArray& items, juce::ComboBox::Listener* listener)
{
    for (int i = 0; i < items.size(); ++i)
        box.addItem (items[i], i + 1);
    box.setSelectedId (1, juce::dontSendNotification);
    box.setEditableText (false);
    box.setJustificationType (juce::Justification::centred);
    box.addListener (listener);
}
} // namespace

//==============================================================================
CPluginEditor::CPluginEditor (CPlugin& plugin)
    : juce::AudioProcessorEditor (plugin)
{
    BuildControls (plugin);

    // The size last recorded goes through the limits too, so the window is 650 by 420
    // whatever was recorded before.
    const auto size = m_pluginWindowSize;
    setResizeLimits (kWidth, kHeight, kWidth, kHeight);
    setBoundsConstrained (getBounds().withSize (size.width, size.height));
    m_pluginWindowSize = { getWidth(), getHeight() };
    setResizable (false, false);

    UpdateGui (true);
    startTimer (kFastRefreshMs);
}

void CPluginEditor::BuildControls (CPlugin& plugin)
{
    const auto shown = [this] (juce::Component& c) { addAndMakeVisible (c); };
    const auto shownThenHidden = [this] (juce::Component& c) {
        addAndMakeVisible (c);
        c.setVisible (false);
    };
    const auto knob = juce::Slider::RotaryHorizontalVerticalDrag;

    m_surfaceSlider = std::make_unique<CSurfaceSlider> (&plugin);
    m_surfaceSlider->setWantsKeyboardFocus (true);
    shown (*m_surfaceSlider);

    const auto position = [&] (I key, juce::Slider::SliderStyle style) {
        const auto e = entryFor (key);
        auto s = std::make_unique<CSlider> (e.name);
        setUp (*s, { e.range, 0.5, style, false, 0, this, 0.5 });
        shown (*s);
        return s;
    };
    m_xSlider = position (I::X, juce::Slider::LinearHorizontal);
    m_ySlider = position (I::Y, juce::Slider::LinearVertical);
    m_zSlider = position (I::Z, juce::Slider::LinearVertical);

    m_azimSlider = std::make_unique<CSlider> ("azim");
    m_azimSlider->m_invertDisplay = true;
    setUp (*m_azimSlider, { { -180.0f, 180.0f, 0.5f }, 0.0, juce::Slider::LinearHorizontal, false, 0, nullptr, 0.0 });
    shownThenHidden (*m_azimSlider);

    m_elevSlider = std::make_unique<CSlider> ("elev");
    setUp (*m_elevSlider, { { -90.0f, 90.0f, 0.5f }, 0.0, juce::Slider::LinearVertical, false, 0, nullptr, 0.0 });
    shownThenHidden (*m_elevSlider);

    m_distSlider = std::make_unique<CSlider> ("dist");
    setUp (*m_distSlider, { { 0.0f, 1.0f, 0.01f }, 0.5, juce::Slider::LinearVertical, false, 0, nullptr, 0.5 });
    shownThenHidden (*m_distSlider);

    m_objectNumberStepper = std::make_unique<CDigital> (entryFor (I::ObjectNumber).name);
    m_objectNumberStepper->m_field.addListener (this);
    m_objectNumberStepper->m_upButton.addListener (this);
    m_objectNumberStepper->m_downButton.addListener (this);
    shown (*m_objectNumberStepper);

    m_objectLabel = std::make_unique<CLabel> ("Source Id Label", "obj");
    m_objectLabel->setFont (juce::Font (14.0f, juce::Font::bold));
    shown (*m_objectLabel);

    {
        const auto e = entryFor (I::LayerLevel);
        m_layerLevelSlider = std::make_unique<DbSlider2> (e.name);
        // -10.5 is the fader position of 0 dB.
        setUp (*m_layerLevelSlider, { e.range, -10.5, juce::Slider::LinearVertical, false, 1, this, -10.5 });
        shown (*m_layerLevelSlider);
    }

    m_layerSliderDisplay = std::make_unique<CTextEditorDb> ("layerSliderDisplay");
    m_layerSliderDisplay->addListener (this);
    shown (*m_layerSliderDisplay);

    {
        const auto e = entryFor (I::LayerNum);
        m_layerNumSlider = std::make_unique<CBoxSlider> (e.name);
        m_layerNumSlider->setRange (e.range.start, e.range.end, e.range.interval);
        m_layerNumSlider->setSliderStyle (knob);
        m_layerNumSlider->setName ("layer");
        m_layerNumSlider->setTextBoxStyle (juce::Slider::TextBoxBelow, false, 50, 20);
        m_layerNumSlider->addListener (this);
        m_layerNumSlider->setDoubleClickReturnValue (true, 1.0);
        shown (*m_layerNumSlider);
    }

    const auto caption = [&] (const juce::String& text, bool visible) {
        auto label = std::make_unique<CLabel> (text, text);
        if (visible)
            shown (*label);
        else
            shownThenHidden (*label);
        return label;
    };

    {
        const auto e = entryFor (I::Width);
        m_widthKnob = std::make_unique<CKnob> (e.name);
        m_widthKnob->m_centreOrigin = true;
        setUp (*m_widthKnob, { e.range, {}, knob, true, 2, this, 1.0 });
        shown (*m_widthKnob);
        m_widthLabel = caption (e.name, true);
    }

    {
        const auto e = entryFor (I::ReverbLevel);
        m_reverbKnob = std::make_unique<CDbKnob> (e.name);
        setUp (*m_reverbKnob, { e.range, {}, knob, true, 1, this, 0.0 });
        shown (*m_reverbKnob);
        m_reverbKnob->setValue (kMinLevel, juce::dontSendNotification);
        m_reverbLabel = caption ("reverb", true);
    }

    {
        const auto e = entryFor (I::CurvePos);
        m_curveKnob = std::make_unique<CKnob> (e.name);
        setUp (*m_curveKnob, { e.range, {}, knob, true, 2, this, 0.0 });
        shown (*m_curveKnob);
        m_curveLabel = caption ("curve pos", true);
    }

    m_spaceCombo = std::make_unique<CComboBox> (entryFor (I::Space).name);
    m_spaceCombo->setName ("space");
    setUpChoice (*m_spaceCombo, { "no space", "space 1", "space 2", "space 3", "space 4" }, this);
    shown (*m_spaceCombo);

    {
        // Listened to, and shown, only while the pair is on.
        const auto e = entryFor (I::Spread);
        m_spreadKnob = std::make_unique<CKnob> (e.name);
        m_spreadKnob->m_centreOrigin = true;
        setUp (*m_spreadKnob, { e.range, {}, knob, true, 2, nullptr, 1.0 });
        shownThenHidden (*m_spreadKnob);
        m_spreadLabel = caption ("spread", false);
    }

    m_coordCombo = std::make_unique<CComboBox> (entryFor (I::Coordinate).name);
    m_coordCombo->setName ("coord");
    setUpChoice (*m_coordCombo, { "cartesian", "spherical" }, this);
    shown (*m_coordCombo);

    m_renderCombo = std::make_unique<CComboBox> (entryFor (I::RenderMode).name);
    m_renderCombo->setName ("render");
    setUpChoice (*m_renderCombo, { "min delay", "full delay", "no delay" }, this);
    shown (*m_renderCombo);

    m_ipAddressField = std::make_unique<CTextEditor> ("IP Address", 0);
    m_ipAddressField->addListener (this);
    shown (*m_ipAddressField);

    m_ipLabel = std::make_unique<CLabel> ("IP Address Label", "IP");
    shown (*m_ipLabel);

    const auto portLabel = [&] (const juce::String& name, const juce::String& text) {
        auto label = std::make_unique<CLabel> (name, text);
        label->setFont (juce::Font (13.0f, juce::Font::plain));
        label->setJustificationType (juce::Justification::centredRight);
        shown (*label);
        return label;
    };
    m_portOutLabel = portLabel ("port label1", "port out " + juce::String (m_shownPortOut));
    m_portInLabel = portLabel ("port label2", "in " + juce::String (m_shownPortIn));

    const auto button = [&] (const juce::String& name, bool on) {
        auto b = std::make_unique<CButton> (name);
        b->addListener (this);
        shown (*b);
        if (on)
            b->setToggleState (true, juce::dontSendNotification);
        return b;
    };
    m_pairButton = button ("pair", false);
    m_oscButton = button ("OSC", false);
    m_layerOnButton = button ("on", true);
    m_reverbOnButton = button ("on", true);
}

CPluginEditor::~CPluginEditor()
{
    stopTimer();

    // A drag that outlives the window must not leave its parameter's gesture open: the host
    // would see it open for ever, and the controller's tick leaves a window gesture alone.
    for (int i = 0; i < kNumHostParameters; ++i)
        CloseWindowGesture (static_cast<I> (i));

    // The window's other changes (a typed number, a switch, a choice) opened programmatic
    // gestures that the tick ends 450 ms later. Once the last window is gone, JUCE's wrapper on
    // Linux gives the message thread back to a thread of its own, so the tick would end them
    // there, holding the parameter's listener lock while the host's endEdit waits for the host's
    // lock; a host that loads the instance on its window thread meanwhile (an undo, a preset),
    // holding that lock, would wait for the listener lock in turn. So they end now, on the
    // window's thread, with those of the engine's values.
    if (auto* plugin = Plugin())
        for (auto* parameter : plugin->getParameters())
            EndProgrammaticGesture (parameter);

    // A knob destroyed in the middle of a drag reports the end of the drag; by then the
    // window is half gone, so it must not be listening any more.
    for (auto* knob : std::initializer_list<juce::Slider*> { m_widthKnob.get(), m_reverbKnob.get(), m_curveKnob.get(), m_spreadKnob.get() })
        knob->removeListener (this);
}

CPlugin* CPluginEditor::Plugin() const
{
    return dynamic_cast<CPlugin*> (&processor);
}

//==============================================================================
void CPluginEditor::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();

    g.fillAll (kBackground);

    g.setColour (kPanel);
    g.fillRoundedRectangle (juce::Rectangle<float> (2.0f, 45.0f, static_cast<float> (w - 4), static_cast<float> (h - 43)), 5.0f);

    const auto logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);
    if (logo.isValid())
        g.drawImageAt (logo, 8, h - 50);

    g.setColour (kBackground);
    g.fillRect (380, 18, 3, h);
    g.fillRect (560, 18, 3, h);
}

void CPluginEditor::resized()
{
    const int w = getWidth();
    const int m = m_margin;
    const int s = m_surfaceSize;

    m_surfaceSlider->setBounds (m + 50, 86, s, s);
    m_xSlider->setBounds (m + 50, s + 86, s, 80);
    m_ySlider->setBounds (m, 86, 40, s);
    m_zSlider->setBounds (m + s + 60, 86, 40, s);
    m_azimSlider->setBounds (m + 50, s + 86, s, 80);
    m_elevSlider->setBounds (m + s + 60, 86, 40, s);
    m_distSlider->setBounds (m, 86, 40, s);
    m_layerNumSlider->setBounds (w - m - 67, 47, 60, 50);
    m_layerLevelSlider->setBounds (w - m - 68, 102, 60, s + 10);
    m_layerSliderDisplay->setBounds (w - m - 64, s + 97, 54, 20);
    m_layerOnButton->setBounds (w - m - 68, s + 122, 60, 30);
    m_widthLabel->setBounds (400, 90, 58, 22);
    m_widthKnob->setBounds (400, 112, 58, 80);
    m_reverbLabel->setBounds (483, 90, 58, 22);
    m_reverbKnob->setBounds (485, 112, 58, 80);
    m_reverbOnButton->setBounds (485, 201, 58, 28);
    m_spreadLabel->setBounds (400, 276, 58, 22);
    m_spreadKnob->setBounds (400, 298, 58, 80);
    m_curveLabel->setBounds (485, 276, 58, 22);
    m_curveKnob->setBounds (485, 298, 58, 80);
    m_objectLabel->setBounds (5, 10, 30, 30);
    m_objectNumberStepper->setBounds (35, 10, 75, 29);
    m_pairButton->setBounds (115, 10, 58, 30);
    m_coordCombo->setBounds (60, 55, 95, 22);
    m_spaceCombo->setBounds (s - 35, 55, 95, 22);
    m_renderCombo->setBounds (425, 55, 95, 22);
    m_oscButton->setBounds (w - 185, 10, 60, 30);
    m_ipLabel->setBounds (185, 12, 25, 25);
    m_ipAddressField->setBounds (220, 14, 115, 22);
    m_portOutLabel->setBounds (287, 5, 150, 25);
    m_portInLabel->setBounds (287, 19, 150, 25);

    m_pluginWindowSize = { getWidth(), getHeight() };
}

//==============================================================================
void CPluginEditor::sliderValueChanged (juce::Slider* slider)
{
    auto* plugin = Plugin();
    if (plugin == nullptr)
        return;

    const float value = static_cast<float> (slider->getValue());
    const bool second = plugin->m_grabbedBall.load() == 2;

    if (slider == m_xSlider.get())
        plugin->SetParameterValue (DataChangeSource::Editor, second ? I::X2 : I::X, value);
    else if (slider == m_ySlider.get())
        plugin->SetParameterValue (DataChangeSource::Editor, second ? I::Y2 : I::Y, value);
    else if (slider == m_zSlider.get())
        plugin->SetParameterValue (DataChangeSource::Editor, second ? I::Z2 : I::Z, value);
    else if (slider == m_azimSlider.get() || slider == m_elevSlider.get() || slider == m_distSlider.get())
        WriteSpherical (*plugin);
    else if (slider == m_layerLevelSlider.get())
        WriteLayerLevelFromFader (*plugin);
    else if (slider == m_layerNumSlider.get())
        plugin->SetParameterValue (DataChangeSource::Editor, I::LayerNum, value);
    else if (slider == m_widthKnob.get())
        plugin->SetParameterValue (DataChangeSource::Editor, I::Width, value);
    else if (slider == m_curveKnob.get())
        plugin->SetParameterValue (DataChangeSource::Editor, I::CurvePos, value);
    else if (slider == m_reverbKnob.get())
        plugin->SetParameterValue (DataChangeSource::Editor, I::ReverbLevel, value);
    else if (slider == m_spreadKnob.get())
        plugin->SetParameterValue (DataChangeSource::Editor, I::Spread, value);
    else
        plugin->SetParameterValue (DataChangeSource::Editor, I::Unassigned, value);
}

void CPluginEditor::WriteSpherical (CPlugin& plugin)
{
    const float a = static_cast<float> (m_azimSlider->getValue());
    const float e = static_cast<float> (m_elevSlider->getValue());
    const float d = static_cast<float> (m_distSlider->getValue());

    const float h = m_halfPi;
    const float alpha = a * h / 90.0f + h;
    const float epsilon = e * h / 90.0f - h;
    const float sinAlpha = std::sin (alpha), cosAlpha = std::cos (alpha);
    const float sinEpsilon = std::sin (epsilon), cosEpsilon = std::cos (epsilon);

    const float x = (cosAlpha * (d * sinEpsilon) + 1.0f) * 0.5f;
    const float y = 1.0f - ((d * sinEpsilon) * sinAlpha + 1.0f) * 0.5f;
    const float z = (cosEpsilon * d + 1.0f) * 0.5f;

    const bool second = plugin.m_grabbedBall.load() == 2;
    plugin.SetParameterValue (DataChangeSource::Editor, second ? I::X2 : I::X, x);
    plugin.SetParameterValue (DataChangeSource::Editor, second ? I::Y2 : I::Y, y);
    plugin.SetParameterValue (DataChangeSource::Editor, second ? I::Z2 : I::Z, z);
}

void CPluginEditor::WriteLayerLevelFromFader (CPlugin& plugin)
{
    const double level = levelForFaderPosition (m_layerLevelSlider->getValue());
    m_layerSliderDisplay->setText (levelText (level), true);

    plugin.SetParameterValue (DataChangeSource::Editor, I::LayerLevel, static_cast<float> (level));
}

void CPluginEditor::sliderDragStarted (juce::Slider* slider)
{
    auto* plugin = Plugin();
    if (plugin == nullptr)
        return;

    const int i = static_cast<int> (GetParameterIndexForSlider (dynamic_cast<const CSlider*> (slider)));
    const auto& parameters = plugin->getParameters();
    if (i < 0 || i >= parameters.size() || dynamic_cast<CAudioParameterFloat*> (parameters[i]) == nullptr)
        return;

    BeginUserGesture (parameters[i]);
    m_openGestures.set (static_cast<size_t> (i));
}

void CPluginEditor::sliderDragEnded (juce::Slider* slider)
{
    CloseWindowGesture (GetParameterIndexForSlider (dynamic_cast<const CSlider*> (slider)));
}

void CPluginEditor::CloseWindowGesture (AutomationParameterIndex index)
{
    auto* plugin = Plugin();
    const int i = static_cast<int> (index);
    if (plugin == nullptr || i < 0 || i >= kNumHostParameters || ! m_openGestures.test (static_cast<size_t> (i)))
        return;

    m_openGestures.reset (static_cast<size_t> (i));
    const auto& parameters = plugin->getParameters();
    if (i < parameters.size())
        EndUserGesture (parameters[i]);
}

AutomationParameterIndex CPluginEditor::GetParameterIndexForSlider (const CSlider* slider) const
{
    if (slider == nullptr)
        return I::Unassigned;

    auto* plugin = Plugin();
    const bool second = plugin != nullptr && plugin->m_grabbedBall.load() == 2;

    if (slider == m_xSlider.get())
        return second ? I::X2 : I::X;
    if (slider == m_ySlider.get())
        return second ? I::Y2 : I::Y;
    if (slider == m_zSlider.get())
        return second ? I::Z2 : I::Z;
    if (slider == m_layerLevelSlider.get())
        return I::LayerLevel;
    if (slider == m_layerNumSlider.get())
        return I::LayerNum;
    if (slider == m_widthKnob.get())
        return I::Width;
    if (slider == m_curveKnob.get())
        return I::CurvePos;
    if (slider == m_reverbKnob.get())
        return I::ReverbLevel;
    if (slider == m_spreadKnob.get())
        return I::Spread;
    return I::Unassigned;
}

//==============================================================================
void CPluginEditor::textEditorFocusLost (juce::TextEditor& field)
{
    auto* plugin = Plugin();
    if (plugin == nullptr)
        return;

    if (field.getParentComponent() == m_objectNumberStepper.get())
        TakeObjectNumber (*plugin, field.getText());
    else if (&field == m_ipAddressField.get())
        TakeIpAddress (field.getText());

    if (&field == m_layerSliderDisplay.get())
        TakeTypedLevel (*plugin);
}

void CPluginEditor::TakeObjectNumber (CPlugin& plugin, const juce::String& text)
{
    const int current = truncateToInt (plugin.m_paramObjectNumber->get());
    const auto typed = ReadTypedNumber (text);
    if (! typed)
    {
        m_objectNumberStepper->m_field.setText (juce::String (current), false);
        return;
    }

    // Compared as typed, so that a number out of range still rewrites the field with the one
    // the parameter keeps.
    plugin.ChangeObjectNumber (DataChangeSource::Editor, std::trunc (*typed));
}

void CPluginEditor::TakeIpAddress (const juce::String& text)
{
    auto* controller = CController::GetInstanceWithoutCreating();
    if (controller == nullptr)
        return;

    // Only the canonical dotted form of an address an engine can have passes.
    if (parseEngineAddress (text).has_value())
        controller->SetIpAddress (DataChangeSource::Editor, text);
    else
        m_ipAddressField->setText (controller->GetIpAddress(), false);
}

void CPluginEditor::TakeTypedLevel (CPlugin& plugin)
{
    const auto typed = ReadTypedNumber (m_layerSliderDisplay->getText());
    if (! typed)
    {
        m_layerSliderDisplay->setText (levelText (plugin.m_paramLayerLevel->get()), false);
        return;
    }

    // Below -84 dB the inverse law folds back up: -200 would become a loud +12.
    const float level = static_cast<float> (juce::jlimit<double> (kMinLevel, kMaxLevel, *typed));
    const float q = (level + 84.0f) / 96.0f;
    const float position = q * q * 96.0f - 84.0f;

    // A tenth of a step, halves to the even neighbour.
    const float rounded = std::nearbyint (position * 10.0f) / 10.0f;
    m_layerLevelSlider->setValue (rounded, juce::sendNotificationAsync);
}

void CPluginEditor::textEditorReturnKeyPressed (juce::TextEditor&)
{
    m_surfaceSlider->grabKeyboardFocus();
}

//==============================================================================
void CPluginEditor::buttonClicked (juce::Button* button)
{
    auto* plugin = Plugin();
    if (plugin == nullptr)
        return;

    const bool on = button->getToggleState();

    if (button == m_reverbOnButton.get())
    {
        plugin->SetParameterValue (DataChangeSource::Editor, I::ReverbOn, on ? 1.0f : 0.0f);
    }
    else if (button == m_oscButton.get())
    {
        plugin->ChangeOscOn (DataChangeSource::Editor, on);
    }
    else if (button == m_pairButton.get())
    {
        plugin->SetParameterValue (DataChangeSource::Editor, I::PairOn, on ? 1.0f : 0.0f);
        ApplyPair (on);
    }
    else if (button == m_layerOnButton.get())
    {
        plugin->SetParameterValue (DataChangeSource::Editor, I::LayerOn, on ? 1.0f : 0.0f);
    }
    else if (button->getParentComponent() == m_objectNumberStepper.get())
    {
        StepObjectNumber (*plugin, *button);
    }
}

void CPluginEditor::StepObjectNumber (CPlugin& plugin, juce::Button& button)
{
    const int shown = parseLeadingInt (m_objectNumberStepper->m_field.getText());

    // The stepper wraps from 128 to 1 and from 1 to 128.
    int next = 0;
    if (button.getName() == ">")
        next = shown > 127 ? 1 : shown + 1;
    else
        next = shown < 2 ? 128 : shown - 1;

    plugin.ChangeObjectNumber (DataChangeSource::Editor, next);

    m_surfaceSlider->m_objectNumber = juce::jlimit (1, 128, next);
    // A step is an action, not a state: the arrow does not stay down.
    button.setToggleState (false, juce::dontSendNotification);
}

void CPluginEditor::buttonStateChanged (juce::Button*) {}

void CPluginEditor::ApplyPair (bool on)
{
    m_surfaceSlider->m_pairOn = on;
    setSlidersCartesianOrPolar();
    m_surfaceSlider->repaint();

    if (on)
    {
        m_spreadKnob->addListener (this);
    }
    else
    {
        // The knob stops reporting to the window, so a drag of it ends here.
        CloseWindowGesture (I::Spread);
        m_spreadKnob->removeListener (this);
    }
    m_spreadKnob->setVisible (on);
    m_spreadLabel->setVisible (on);
}

//==============================================================================
void CPluginEditor::comboBoxChanged (juce::ComboBox* box)
{
    auto* plugin = Plugin();
    if (plugin == nullptr)
        return;

    const float index = static_cast<float> (box->getSelectedId() - 1);

    if (box == m_spaceCombo.get())
    {
        plugin->SetParameterValue (DataChangeSource::Editor, I::Space, index);
    }
    else if (box == m_coordCombo.get())
    {
        plugin->SetParameterValue (DataChangeSource::Editor, I::Coordinate, index);
        setSlidersCartesianOrPolar();
        m_surfaceSlider->repaint();
    }
    else if (box == m_renderCombo.get())
    {
        plugin->SetParameterValue (DataChangeSource::Editor, I::RenderMode, index);
    }
}

void CPluginEditor::setSlidersCartesianOrPolar()
{
    const bool cartesian = m_coordCombo->getSelectedId() == 1;

    for (auto* s : { m_xSlider.get(), m_ySlider.get(), m_zSlider.get() })
    {
        if (cartesian)
            s->addListener (this);
        else
            s->removeListener (this);
        s->setVisible (cartesian);
    }
    for (auto* s : { m_azimSlider.get(), m_elevSlider.get(), m_distSlider.get() })
    {
        if (cartesian)
            s->removeListener (this);
        else
            s->addListener (this);
        s->setVisible (! cartesian);
    }

    resized();

    // The set now shown starts from the grabbed ball, so that moving one of its sliders moves
    // the ball from where it is.
    if (auto* plugin = Plugin())
        ShowPosition (*plugin);
}

//==============================================================================
void CPluginEditor::timerCallback()
{
    JUCE_ASSERT_MESSAGE_THREAD
    UpdateGui (false);
}

void CPluginEditor::ShowPosition (const CPlugin& plugin)
{
    const bool second = plugin.m_grabbedBall.load() == 2;
    const float x = (second ? plugin.m_paramX2 : plugin.m_paramX)->get();
    const float y = (second ? plugin.m_paramY2 : plugin.m_paramY)->get();
    const float z = (second ? plugin.m_paramZ2 : plugin.m_paramZ)->get();

    if (m_coordCombo->getSelectedId() == 1)
    {
        m_xSlider->setValue (x, juce::dontSendNotification);
        m_ySlider->setValue (y, juce::dontSendNotification);
        m_zSlider->setValue (z, juce::dontSendNotification);
        return;
    }

    const float h = m_halfPi;
    const float cx = (x - 0.5f) * 2.0f;
    const float cy = (y - 0.5f) * 2.0f;
    const float cz = (z - 0.5f) * 2.0f;
    const float distance = std::sqrt (cz * cz + (cy * cy + cx * cx));
    const float theta = std::atan2 (cy, cx);

    // A ball at the centre has no direction: it keeps the elevation shown last.
    if (distance > 0.001f)
        m_elevation = h - std::acos (cz / distance);

    const float azimuth = roundedToTenth (180.0f - std::fmod (theta * 90.0f / h + 450.0f, 360.0f));
    const float elevation = roundedToTenth (m_elevation * 90.0f / h);

    m_azimSlider->setValue (azimuth, juce::dontSendNotification);
    m_distSlider->setValue (distance, juce::dontSendNotification);
    m_elevSlider->setValue (elevation, juce::dontSendNotification);
}

void CPluginEditor::UpdateGui (bool force)
{
    // The timer's refreshes run on the message thread. The constructor's may not: on Linux,
    // JUCE's wrapper builds the window on the host's thread, holding the message manager's lock.
    JUCE_ASSERT_MESSAGE_MANAGER_IS_LOCKED

    auto* plugin = Plugin();
    if (plugin == nullptr)
        return;

    auto& hub = plugin->m_messageHandler;
    const auto take = [&hub] (DataChangeSource set, T type) { return hub.popParameterChanged (set, type); };
    const auto switchRule = [] (juce::Button& button, int value) {
        if ((value != 0) != button.getToggleState())
            button.setToggleState (value != 0, juce::dontSendNotification);
    };

    // Anything pending for the window keeps the refresh at its fast pace (see the end).
    bool active = force;
    for (const auto* types : { &AutomationParameters, &PluginInstanceConfig, &OscConfig })
        for (const auto type : *types)
            active = active || hub.isParameterChanged (kWindowSet, type);

    // The position of the grabbed ball, in the sliders of the mode shown and on the pad.
    bool taken = take (kWindowSet, T::Position);
    if (! taken)
        taken = take (kWindowSet, T::Position2);
    if (taken || force)
    {
        ShowPosition (*plugin);
        m_surfaceSlider->repaint();
    }

    // The halo marks the ball that the sliders edit: the instance can give the grab back to
    // the first ball (pair off from the host or the engine) without the pad's knowledge.
    if (const int grabbed = plugin->m_grabbedBall.load(); grabbed != m_surfaceSlider->m_selectedBall)
    {
        m_surfaceSlider->m_selectedBall = grabbed;
        if (m_surfaceSlider->m_pairOn)
            m_surfaceSlider->repaint();
    }

    // The layer level, in dB in its field and as a position of the fader.
    if (take (kWindowSet, T::LayerLevel) || force)
    {
        const float level = plugin->m_paramLayerLevel->get();
        m_layerSliderDisplay->setText (levelText (level), true);
        m_layerLevelSlider->setValue (faderPositionForLevel (level), juce::dontSendNotification);
    }

    // The layer number, also when forced, so that a window opened again shows the layer it
    // works on.
    if (take (kWindowSet, T::LayerNumber) || force)
        m_layerNumSlider->setValue (plugin->m_paramLayerNum->get(), juce::dontSendNotification);

    // The layer's switch.
    if (take (kWindowSet, T::LayerOn) || force)
        switchRule (*m_layerOnButton, plugin->m_paramLayerOn->get());

    // The width, curve position and reverb level knobs.
    if (take (kWindowSet, T::Width) || force)
        m_widthKnob->setValue (plugin->m_paramWidth->get(), juce::dontSendNotification);
    if (take (kWindowSet, T::CurvePosition) || force)
        m_curveKnob->setValue (plugin->m_paramCurvePos->get(), juce::dontSendNotification);
    if (take (kWindowSet, T::ReverbLevel) || force)
        m_reverbKnob->setValue (plugin->m_paramReverbLevel->get(), juce::dontSendNotification);

    // The switches and choices (reverb on, osc on, pair on, space, coordinate and render mode)
    // follow the window and the engine, not the host.
    if (take (kSwitchesSet, T::ReverbOn) || force)
        switchRule (*m_reverbOnButton, plugin->m_paramReverbOn->get());

    if (take (kSwitchesSet, T::OscOn) || force)
        m_oscButton->setToggleState (juce::roundToInt (plugin->m_paramOscOn->get()) != 0, juce::dontSendNotification);

    if (take (kSwitchesSet, T::PairOn) || force)
    {
        const bool on = plugin->m_paramPairOn->get() != 0;
        if (on != m_pairButton->getToggleState())
        {
            m_pairButton->setToggleState (on, juce::dontSendNotification);
            ApplyPair (on);
        }
    }

    if (take (kSwitchesSet, T::Space) || force)
        m_spaceCombo->setSelectedId (plugin->m_paramSpace->getIndex() + 1, juce::dontSendNotification);

    if (take (kSwitchesSet, T::Coordinate) || force)
    {
        m_coordCombo->setSelectedId (plugin->m_paramCoordinate->getIndex() + 1, juce::dontSendNotification);
        setSlidersCartesianOrPolar();
        m_surfaceSlider->repaint();
    }

    if (take (kSwitchesSet, T::RenderMode) || force)
        m_renderCombo->setSelectedId (plugin->m_paramRenderMode->getIndex() + 1, juce::dontSendNotification);

    // The spread knob.
    if (take (kWindowSet, T::Spread) || force)
        m_spreadKnob->setValue (plugin->m_paramSpread->get(), juce::dontSendNotification);

    // The object number, in the stepper and on the pad; a number that the window or the
    // engine set draws the whole window again.
    if (take (kWindowSet, T::ObjectNumber) || force)
    {
        const int number = truncateToInt (plugin->m_paramObjectNumber->get());
        m_objectNumberStepper->m_field.setText (juce::String (number), true);
        if (number != m_surfaceSlider->m_objectNumber)
        {
            m_surfaceSlider->m_objectNumber = number;
            m_surfaceSlider->repaint();
        }
    }
    if (take (kSwitchesSet, T::ObjectNumber) || force)
        repaint();

    // The engine's address in its field, and the ports in their captions.
    auto* controller = CController::GetInstanceWithoutCreating();
    if (take (kWindowSet, T::IpAddress) || force)
        m_ipAddressField->setText (controller != nullptr ? controller->GetIpAddress() : juce::String(), true);

    if (take (kWindowSet, T::OscPort) && controller != nullptr)
    {
        m_shownPortOut = controller->GetPortOut();
        m_shownPortIn = m_shownPortOut + 1;
        m_portOutLabel->setText ("port out " + juce::String (m_shownPortOut), juce::sendNotification);
        m_portInLabel->setText ("in " + juce::String (m_shownPortIn), juce::sendNotification);
    }

    // The timer: 33 ms while anything moves, 118 ms after sixteen quiet refreshes in a row.
    if (active)
    {
        m_idleTicks = 0;
        if (getTimerInterval() == kIdleRefreshMs)
            startTimer (kFastRefreshMs);
    }
    else if (m_idleTicks < kIdleTicksBeforeSlowing)
    {
        ++m_idleTicks;
    }
    else if (getTimerInterval() == kFastRefreshMs)
    {
        startTimer (kIdleRefreshMs);
    }
}
} // namespace quorv
