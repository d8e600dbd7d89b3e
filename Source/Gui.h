#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace quorv
{
// The window's own controls. They draw themselves in the window's dark grey and amber look
// and turn mouse movement into values; what a value means is the window's business, so none
// of them knows the plug-in.

//==============================================================================
// Text a user typed, read as a number: an optional sign, digits with at most one decimal
// point, an optional exponent, spaces around. Anything else (empty, a lone sign or point,
// letters, "nan", "inf") is no number, and a field given one keeps the value it had. A number
// too large for a double reads as the largest one, so that it is limited like any other.
std::optional<double> ReadTypedNumber (const juce::String& text);

// A value as the window shows it, with that many decimals (none: a whole number). A value
// that shows as zero never carries a minus sign.
juce::String ValueText (double value, int decimals);

// How far the window squeezes a text sideways to fit it on its line before it would cut it:
// narrower than this it stops being readable.
constexpr float kMinimumTextScale = 0.6f;

// One line of text fitted into area: squeezed down to kMinimumTextScale, cut only beyond that.
void DrawTextLine (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Justification justification);

//==============================================================================
// A slider drawn as a dark slit with a grey thumb and an amber thumb line. A press does not
// move the value: the thumb keeps its distance from the pointer while it is dragged. The
// value moves without a drag start or end being reported to the listeners.
class CSlider : public juce::Slider
{
public:
    explicit CSlider (const juce::String& name);
    ~CSlider() override;

    virtual void InitStyle();
    virtual juce::Rectangle<int> GetSlitRect() const;
    // Also records the value's proportion for GetThumbLine.
    virtual juce::Rectangle<float> GetThumb();
    virtual juce::Rectangle<float> GetThumbLine() const;
    virtual juce::Rectangle<int> GetDisplayRect() const;
    virtual juce::Rectangle<int> GetLabelRect() const;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    double m_thumbProportion = 0.0;
    // The value's proportion minus the proportion of the point where the mouse was pressed.
    double m_dragOffset = 0.0;
    // Shows the value with its sign inverted (the azimuth runs the other way round).
    bool m_invertDisplay = false;

protected:
    // The value's proportion in the range.
    double Proportion() const;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CSlider)
};

//==============================================================================
// A box that shows a whole number (the layer number): dragging upward counts up, ten pixels
// a step, from the box's top edge.
class CBoxSlider final : public CSlider
{
public:
    explicit CBoxSlider (const juce::String& name);
    ~CBoxSlider() override;

    void InitStyle() override;
    juce::Rectangle<int> GetSlitRect() const override;
    juce::Rectangle<int> GetDisplayRect() const override;
    juce::Rectangle<int> GetLabelRect() const override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CBoxSlider)
};

//==============================================================================
// The vertical layer fader with its fixed dB scale. The scale's ticks sit where the thumb
// line of a 270 pixel fader stands for each level under the window's fader law.
class DbSlider2 final : public CSlider
{
public:
    explicit DbSlider2 (const juce::String& name);
    ~DbSlider2() override;

    void InitStyle() override;
    juce::Rectangle<int> GetSlitRect() const override;
    juce::Rectangle<float> GetThumb() override;
    juce::Rectangle<float> GetThumbLine() const override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    double m_faderOffset = 0.0;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DbSlider2)
};

//==============================================================================
// A rotary knob with a 270 degree track. Its mouse handling is JUCE's own, so its listeners
// hear when a drag starts and ends.
class CKnob final : public CSlider
{
public:
    explicit CKnob (const juce::String& name);
    ~CKnob() override;

    void InitStyle() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    // The value arc grows either way from twelve o'clock (width and spread, centred on 1).
    bool m_centreOrigin = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CKnob)
};

//==============================================================================
// The knob for a level in dB: its sweep follows the square of the proportion, so the upper
// part of the range gets most of the travel.
class CDbKnob final : public CSlider
{
public:
    explicit CDbKnob (const juce::String& name);
    ~CDbKnob() override;

    void InitStyle() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CDbKnob)
};

//==============================================================================
// A one-line field for numbers and dotted addresses.
class CTextEditor final : public juce::TextEditor
{
public:
    CTextEditor (const juce::String& name, juce::juce_wchar passwordChar);
    ~CTextEditor() override;

    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CTextEditor)
};

// The field under the layer fader: a level in dB, pulled back into -84 to +12 at its next
// repaint, also while the user is typing.
class CTextEditorDb final : public juce::TextEditor
{
public:
    explicit CTextEditorDb (const juce::String& name);
    ~CTextEditorDb() override;

    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CTextEditorDb)
};

//==============================================================================
// A rounded toggle switch that shows its name.
class CButton : public juce::ToggleButton
{
public:
    explicit CButton (const juce::String& name);
    ~CButton() override;

    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    float m_cornerSize = 4.0f;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CButton)
};

// A flat step arrow: it looks the same whatever its state, since a step is an action.
class CAvanceButton final : public CButton
{
public:
    explicit CAvanceButton (const juce::String& name);
    ~CAvanceButton() override;

    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CAvanceButton)
};

//==============================================================================
class CLabel final : public juce::Label
{
public:
    CLabel (const juce::String& name, const juce::String& text);
    ~CLabel() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CLabel)
};

//==============================================================================
// The object-number stepper: a field between a "<" and a ">" button. The parts are public so
// that the window can listen to them; the arrows are the buttons' names.
class CDigital final : public juce::Component
{
public:
    explicit CDigital (const juce::String& name);
    ~CDigital() override;

    void resized() override;

    CTextEditor m_field;
    CAvanceButton m_upButton;
    CAvanceButton m_downButton;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CDigital)
};

//==============================================================================
// A choice box that opens its menu on a press only, never on a drag.
class CComboBox final : public juce::ComboBox
{
public:
    explicit CComboBox (const juce::String& name);
    ~CComboBox() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    void InitStyle();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CComboBox)
};

//==============================================================================
// Larger fonts for choice boxes and their menus.
class BoxLookAndFeel : public juce::LookAndFeel_V3
{
public:
    BoxLookAndFeel();
    ~BoxLookAndFeel() override;

    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont (juce::ComboBox& box) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BoxLookAndFeel)
};
} // namespace quorv
