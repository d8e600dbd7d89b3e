/*
 * Draws and drives the window's custom controls, which share one palette and a few drawing
 * helpers: linear sliders, a box slider, a dB fader, two knobs, number fields, switches, a stepper
 * made of a field and two arrow buttons, a combo box, and a look-and-feel for fonts.
 * ReadTypedNumber and ValueText turn a slider's text box into a number and back, reading and
 * writing the same way under any locale. Each linear slider works out its slit, thumb, value and
 * label rectangles from its size and style, and any other style gets empty rectangles. Its press
 * records the pointer's offset from the thumb, and its drag adds that offset back so the thumb
 * does not jump. GetThumb stores the proportion that GetThumbLine reads, so paint calls GetThumb
 * first.
 */
#include "Gui.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace quorv
{
namespace
{
// The window's palette.
const juce::Colour kBackground { 0xFF222222 };
const juce::Colour kPanel { 0xFF333333 };
const juce::Colour kFace { 0xFF424242 };
const juce::Colour kSlit { 0xFF252525 };
const juce::Colour kThumb { 0xFF7A7A7A };
const juce::Colour kKnobBody { 0xFF525252 };
const juce::Colour kText { 0xFFB4B4B4 };
const juce::Colour kDarkText { 0xFF202020 };
const juce::Colour kAmber { 0xFFFFCC41 };
// The switches' amber is a shade apart from the sliders'.
const juce::Colour kSwitchAmber { 0xFFFCCC41 };
const juce::Colour kSwitchHover { 0xFF616161 };

// Angles for the knobs are in radians and run clockwise from twelve o'clock.
constexpr float kPi = juce::MathConstants<float>::pi;

// The layout and mouse code branches on these two tests. Every other slider style falls through to
// empty rectangles or no action.
bool isLinearHorizontal (const juce::Slider& s) noexcept
{
    return s.getSliderStyle() == juce::Slider::LinearHorizontal;
}

bool isLinearVertical (const juce::Slider& s) noexcept
{
    return s.getSliderStyle() == juce::Slider::LinearVertical;
}

// The end of the range as the drawing and the drags use it: never below the start.
double rangeEnd (const juce::Slider& s) noexcept
{
    return juce::jmax (s.getMaximum(), s.getMinimum());
}

// The text box outline takes the box's own colour, so no outline shows. Thumb and track are amber,
// and a text selection is drawn in the background colour.
void setSliderColours (juce::Slider& s, juce::Colour box, juce::Colour background)
{
    s.setColour (juce::Slider::textBoxTextColourId, kText);
    s.setColour (juce::Slider::textBoxBackgroundColourId, box);
    s.setColour (juce::Slider::textBoxOutlineColourId, box);
    s.setColour (juce::Slider::thumbColourId, kAmber);
    s.setColour (juce::Slider::backgroundColourId, background);
    s.setColour (juce::Slider::trackColourId, kAmber);
    s.setColour (juce::Slider::textBoxHighlightColourId, kBackground);
}

// Knobs use the slider colours on a panel background, plus the rotary colours for any drawing that
// the base class still does.
void setKnobColours (juce::Slider& s)
{
    setSliderColours (s, kFace, kPanel);
    s.setColour (juce::Slider::rotarySliderOutlineColourId, kKnobBody);
    s.setColour (juce::Slider::rotarySliderFillColourId, kAmber);
}

// A knob drawn in the width-by-width square at the component's top: body, 270 degree track,
// value arc from arcStart to angle, pointer and cap. Angles run clockwise from twelve o'clock.
void paintKnob (juce::Graphics& g, float width, float arcStart, float angle)
{
    // The body is a filled circle 0.62 of the width across, centred in the square.
    const float body = 0.62f * width;
    g.setColour (kKnobBody);
    g.fillEllipse ((width - body) / 2.0f, (width - body) / 2.0f, body, body);

    // The radius leaves 2 px on each side, so the 2 px stroke stays inside the square. For width
    // 40: r is 18 and the centre is at 20,20.
    const float r = (width - 4.0f) / 2.0f;
    const float c = r + 2.0f;
    const juce::PathStrokeType stroke (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    juce::Path track;
    // The track runs from 1.25π (225°, about half past seven) to 2.75π (135° plus a full turn,
    // about half past four). That is a 270° sweep with its gap at the bottom.
    track.addCentredArc (c, c, r, r, 0.0f, 1.25f * kPi, 2.75f * kPi, true);
    g.setColour (kSlit);
    g.strokePath (track, stroke);

    juce::Path arc;
    // When angle lies below arcStart (a centre-origin knob set below half), the arc is drawn
    // backwards from twelve o'clock.
    arc.addCentredArc (c, c, r, r, 0.0f, arcStart, angle, true);
    g.setColour (kAmber);
    g.strokePath (arc, stroke);

    juce::Path pointer;
    // The pointer is a 1 px rectangle from the centre out to the radius, pointing up. Rotating it
    // by the value's angle and then moving it to the centre aims it along the arc. It is stroked
    // in the amber that is still set.
    pointer.addRectangle (-1.0f, -r, 1.0f, r);
    pointer.applyTransform (juce::AffineTransform::rotation (angle).translated (c, c));
    g.strokePath (pointer, stroke);

    // The cap, half the width across, covers the inner part of the pointer, so only its outer end
    // shows.
    const float cap = 0.5f * width;
    g.setColour (kKnobBody);
    g.fillEllipse ((width - cap) / 2.0f, (width - cap) / 2.0f, cap, cap);
}

void setFieldColours (juce::TextEditor& field)
{
    field.setColour (juce::TextEditor::backgroundColourId, kFace);
    field.setColour (juce::TextEditor::textColourId, kText);
    field.setColour (juce::TextEditor::outlineColourId, kFace);
    field.setColour (juce::TextEditor::focusedOutlineColourId, kText);
    field.setColour (juce::TextEditor::highlightedTextColourId, kText);
    field.setColour (juce::TextEditor::highlightColourId, kBackground);
}

// A single-line field: Return does not insert a new line, and typing is limited to maxLength
// characters from allowedCharacters.
void setUpField (juce::TextEditor& field, int maxLength, const juce::String& allowedCharacters)
{
    field.setMultiLine (false, true);
    field.setReturnKeyStartsNewLine (false);
    field.setCaretVisible (true);
    field.setInputRestrictions (maxLength, allowedCharacters);
    setFieldColours (field);
}

// A fraction of a length, formed in single precision and cut toward zero, so that the parts
// land on the same pixels on every platform.
int truncatedFraction (float fraction, int length) noexcept
{
    // For example, 0.275f × 100 gives 27.5, which is cut to 27.
    return static_cast<int> (fraction * static_cast<float> (length));
}
} // namespace

//==============================================================================
std::optional<double> ReadTypedNumber (const juce::String& text)
{
    // Accepts only an optional sign, then digits with at most one point and at least one digit in
    // total, then an optional exponent with at least one digit. Surrounding blanks are trimmed
    // first. "-.5" and "7." pass; ".", "1e", "1,5" and "12abc" give nothing.
    const std::string s = text.trim().toStdString();
    size_t i = 0;
    const auto skipDigits = [&s, &i] {
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i - start;
    };

    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    size_t digits = skipDigits();
    if (i < s.size() && s[i] == '.')
    {
        ++i;
        digits += skipDigits();
    }
    if (digits == 0)
        return std::nullopt;

    // The mantissa exactly as typed: sign, digits and point.
    auto number = s.substr (0, i);
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E'))
    {
        ++i;
        std::string sign;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            sign = s[i++];
        const size_t start = i;
        if (skipDigits() == 0)
            return std::nullopt;

        // JUCE's reader counts the exponent in an int, which a long one overflows; four
        // digits already go beyond any double either way.
        auto exponent = s.substr (start, i - start);
        // Strips the exponent's leading zeros but keeps at least its last digit. find_first_not_of
        // gives npos when all the digits are zero, and the min with size − 1 caps it. So "0005"
        // becomes "5" and "000" becomes "0".
        exponent.erase (0, std::min (exponent.find_first_not_of ('0'), exponent.size() - 1));
        // For example "1e-123456" is read as "1e-9999".
        if (exponent.size() > 4)
            exponent = "9999";
        number += "e" + sign + exponent;
    }
    // Anything left after the number or exponent, such as a unit or a second point, rejects the
    // whole text.
    if (i != s.size())
        return std::nullopt;

    // JUCE's reader ignores the locale, which a host may have set to a decimal comma.
    const juce::String checked (number);
    auto reader = checked.getCharPointer();
    const double value = juce::CharacterFunctions::readDoubleValue (reader);
    // An exponent too large for a double reads as infinity, so "1e9999" returns the largest finite
    // double, with its sign kept.
    if (std::isinf (value))
        return std::copysign (std::numeric_limits<double>::max(), value);
    return value;
}

juce::String ValueText (double value, int decimals)
{
    // With no decimals the value is rounded to a whole number: 2.5 shows as "3".
    if (decimals <= 0)
        return juce::String (juce::roundToInt (value));

    // For example ValueText (-0.004, 2) formats as "-0.00" and is returned as "0.00", while -0.01
    // keeps its sign.
    auto text = juce::String (value, decimals);
    // A hair below zero (a range's step lands on one) or a negated zero must not read "-0.0".
    if (text.startsWithChar ('-') && text.substring (1).containsOnly ("0."))
        text = text.substring (1);
    return text;
}

void DrawTextLine (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Justification justification)
{
    // One line only, shrunk down to kMinimumTextScale to fit the area before it is cut.
    g.drawFittedText (text, area, justification, 1, kMinimumTextScale);
}

//==============================================================================
CSlider::CSlider (const juce::String& name)
    : juce::Slider (name)
{
    // The qualified call runs CSlider's own colours here; each derived constructor then applies
    // its own InitStyle over them.
    CSlider::InitStyle();

    // The text box below a knob or the layer box: what is no number puts the value back, so
    // nothing is written, and no gesture opens, for it.
    valueFromTextFunction = [this] (const juce::String& text) {
        const auto typed = ReadTypedNumber (text);
        // A number is clamped into the range: on 0 to 1, typing "5" gives 1.
        return typed ? juce::jlimit (getMinimum(), getMaximum(), *typed) : getValue();
    };
    // The text box shows as many decimals as the slider reports for display; 0 shows a rounded
    // whole number.
    textFromValueFunction = [this] (double value) { return ValueText (value, getNumDecimalPlacesToDisplay()); };
}

CSlider::~CSlider() = default;

void CSlider::InitStyle()
{
    setSliderColours (*this, kBackground, kFace);
}

// For a range of −84 to 12 holding −36: (−36 + 84) / 96 = 0.5.
double CSlider::Proportion() const
{
    const double start = getMinimum();
    const double span = rangeEnd (*this) - start;
    // An empty range has no proportion to show; 0 keeps the drawing finite.
    if (span <= 0.0)
        return 0.0;
    return (getValue() - start) / span;
}

// Horizontal: a 4 px slit 15 px in from each side at y 28. Vertical: a centred 4 px slit from y
// 35, ending 35 px above the bottom.
juce::Rectangle<int> CSlider::GetSlitRect() const
{
    const int w = getWidth(), h = getHeight();
    if (isLinearHorizontal (*this))
        return { 15, 28, w - 30, 4 };
    if (isLinearVertical (*this))
        return { (w - 4) / 2, 35, 4, h - 70 };
    return {};
}

juce::Rectangle<float> CSlider::GetThumb()
{
    // Stored for GetThumbLine, which does not recompute it.
    m_thumbProportion = Proportion();
    const int w = getWidth(), h = getHeight();
    if (isLinearHorizontal (*this))
    {
        // The thumb's centre runs from 20 to w − 20, so the 40 px thumb stays inside. For w 200 at
        // 0.5: the centre is at 100 and the thumb spans 80 to 120.
        const float cx = 20.0f + static_cast<float> (m_thumbProportion * (w - 40));
        return { cx - 20.0f, 20.0f, 40.0f, 20.0f };
    }
    if (isLinearVertical (*this))
        return { static_cast<float> ((w - 20) / 2), 20.0f + static_cast<float> ((1.0 - m_thumbProportion) * (h - 80)), 20.0f, 40.0f };
    return {};
}

juce::Rectangle<float> CSlider::GetThumbLine() const
{
    const int w = getWidth(), h = getHeight();
    if (isLinearHorizontal (*this))
    {
        // A 2 px amber line through the middle of the thumb. On a vertical slider it sits 19 px
        // below the thumb's top, the middle of its 40 px height.
        const float cx = 20.0f + static_cast<float> (m_thumbProportion * (w - 40));
        return { cx - 1.0f, 20.0f, 2.0f, 20.0f };
    }
    if (isLinearVertical (*this))
        return { static_cast<float> ((w - 20) / 2), 20.0f + static_cast<float> ((1.0 - m_thumbProportion) * (h - 80)) + 19.0f, 20.0f, 2.0f };
    return {};
}

// The value shows at the top right of a horizontal slider and in the bottom 20 px of a vertical
// one.
juce::Rectangle<int> CSlider::GetDisplayRect() const
{
    const int w = getWidth(), h = getHeight();
    if (isLinearHorizontal (*this))
        return { w - 35, 1, 35, 20 };
    if (isLinearVertical (*this))
        return { 0, h - 20, w, 20 };
    return {};
}

juce::Rectangle<int> CSlider::GetLabelRect() const
{
    if (isLinearHorizontal (*this))
        return { 0, 0, 30, 20 };
    if (isLinearVertical (*this))
        return { 0, 0, getWidth(), 20 };
    return {};
}

// The base slider's press handling is not run; mouseDrag alone moves the value.
void CSlider::mouseDown (const juce::MouseEvent& e)
{
    // The press only measures where the pointer stands relative to the thumb.
    if (isLinearHorizontal (*this))
    {
        const int x = juce::roundToInt (e.position.x);
        // c is the pointer's place along the track, clamped to 0 to 1. For w 200, a thumb at 0.5
        // and a press at x 110: c = 90/160 = 0.5625 and the offset is −0.0625. A drag to x 120
        // then gives 0.625 − 0.0625 = 0.5625.
        const double c = juce::jlimit (0.0, 1.0, (x - 20) / static_cast<double> (getWidth() - 40));
        m_dragOffset = Proportion() - c;
    }
    else if (isLinearVertical (*this))
    {
        const int y = juce::roundToInt (e.position.y);
        // The vertical track is measured from y 40 over h − 80. Its top is the maximum, so the
        // thumb's place is 1 − Proportion.
        const double c = juce::jlimit (0.0, 1.0, (y - 40) / static_cast<double> (getHeight() - 80));
        m_dragOffset = (1.0 - Proportion()) - c;
    }
}

void CSlider::mouseDrag (const juce::MouseEvent& e)
{
    const double start = getMinimum();
    const double end = rangeEnd (*this);
    if (isLinearHorizontal (*this))
    {
        // q is not clamped here; Slider::setValue keeps the value inside the range. The async
        // notification tells listeners after this call returns.
        const double q = (e.x - 20) / static_cast<double> (getWidth() - 40) + m_dragOffset;
        setValue (start + (end - start) * q, juce::sendNotificationAsync);
    }
    else if (isLinearVertical (*this))
    {
        const double q = (e.y - 40) / static_cast<double> (getHeight() - 80) + m_dragOffset;
        // 1 − q because dragging down lowers the value.
        setValue (start + (end - start) * (1.0 - q), juce::sendNotificationAsync);
    }
}

void CSlider::paint (juce::Graphics& g)
{
    g.setColour (kSlit);
    g.fillRect (GetSlitRect());

    g.setColour (kThumb);
    g.fillRoundedRectangle (GetThumb(), 3.0f);

    g.setColour (kAmber);
    g.fillRect (GetThumbLine());

    g.setColour (kText);
    g.setFont (14.0f);
    // Always two decimals, whatever the text box uses. With m_invertDisplay set, the negated value
    // is shown.
    DrawTextLine (g, ValueText (m_invertDisplay ? -getValue() : getValue(), 2), GetDisplayRect(), juce::Justification::centred);

    g.setFont (18.0f);
    // The label is the component's name.
    DrawTextLine (g, getName(), GetLabelRect(), juce::Justification::centred);
}

//==============================================================================
CBoxSlider::CBoxSlider (const juce::String& name)
    : CSlider (name)
{
    CBoxSlider::InitStyle();
}

CBoxSlider::~CBoxSlider() = default;

void CBoxSlider::InitStyle()
{
    // Box and background share one colour, so the box shows no separate frame.
    setSliderColours (*this, kFace, kFace);
}

juce::Rectangle<int> CBoxSlider::GetSlitRect() const
{
    const int w = getWidth();
    if (isLinearHorizontal (*this))
        return { 15, 28, w - 30, 4 };
    // Vertical and rotary-drag box sliders take a width-by-width square at the top as their slit.
    if (isLinearVertical (*this) || getSliderStyle() == RotaryHorizontalVerticalDrag)
        return { 0, 0, w, w };
    return {};
}

juce::Rectangle<int> CBoxSlider::GetDisplayRect() const
{
    const int w = getWidth(), h = getHeight();
    if (isLinearHorizontal (*this))
        return { w - 30, 1, 30, 20 };
    if (isLinearVertical (*this) || getSliderStyle() == RotaryHorizontalVerticalDrag)
        return { 0, h - 20, w, 20 };
    return {};
}

juce::Rectangle<int> CBoxSlider::GetLabelRect() const
{
    if (isLinearHorizontal (*this))
        return { 0, 0, 30, 20 };
    if (isLinearVertical (*this) || getSliderStyle() == RotaryHorizontalVerticalDrag)
        return { 0, 0, getWidth(), 20 };
    return {};
}

void CBoxSlider::mouseDown (const juce::MouseEvent& e)
{
    if (isLinearHorizontal (*this))
        setValue (juce::roundToInt (e.position.x), juce::sendNotificationAsync);
    else if (isLinearVertical (*this))
        setValue (1 - juce::roundToInt (e.position.y), juce::sendNotificationAsync);
}

void CBoxSlider::mouseDrag (const juce::MouseEvent& e)
{
    // Absolute, not relative to the press: each ten pixels above the box's top add one.
    if (isLinearVertical (*this) || getSliderStyle() == RotaryHorizontalVerticalDrag)
        setValue (1 - e.y / 10, juce::sendNotificationAsync);
    else if (isLinearHorizontal (*this))
        setValue (e.x, juce::sendNotificationAsync);
}

void CBoxSlider::paint (juce::Graphics& g)
{
    // Only the label is painted; the slit, thumb and value are not drawn here.
    g.setColour (kText);
    g.setFont (18.0f);
    DrawTextLine (g, getName(), GetLabelRect(), juce::Justification::centred);
}

//==============================================================================
DbSlider2::DbSlider2 (const juce::String& name)
    : CSlider (name)
{
    DbSlider2::InitStyle();
}

DbSlider2::~DbSlider2() = default;

void DbSlider2::InitStyle()
{
    CSlider::InitStyle();
}

juce::Rectangle<int> DbSlider2::GetSlitRect() const
{
    const int w = getWidth(), h = getHeight();
    if (isLinearHorizontal (*this))
        return { 15, 28, w - 30, 4 };
    // The fader's slit starts at y 15 and stops 35 px above the bottom.
    if (isLinearVertical (*this))
        return { (w - 4) / 2, 15, 4, h - 50 };
    return {};
}

juce::Rectangle<float> DbSlider2::GetThumb()
{
    if (! isLinearVertical (*this))
        return CSlider::GetThumb();

    m_thumbProportion = Proportion();
    const int w = getWidth(), h = getHeight();
    // The thumb's top runs from 0 at the maximum down to h − 60 at the minimum.
    return { static_cast<float> ((w - 20) / 2), static_cast<float> ((1.0 - m_thumbProportion) * (h - 60)), 20.0f, 40.0f };
}

juce::Rectangle<float> DbSlider2::GetThumbLine() const
{
    if (! isLinearVertical (*this))
        return CSlider::GetThumbLine();

    const int w = getWidth(), h = getHeight();
    // The line sits 21 px below the thumb's top.
    return { static_cast<float> ((w - 20) / 2), static_cast<float> ((1.0 - m_thumbProportion) * (h - 60)) + 21.0f, 20.0f, 2.0f };
}

void DbSlider2::mouseDown (const juce::MouseEvent& e)
{
    if (! isLinearVertical (*this))
        return;

    const int y = juce::roundToInt (e.position.y);
    // Unlike CSlider, the place is measured from y 20 over h − 40 and is not clamped to 0 to 1.
    const double c = (y - 20) / static_cast<double> (getHeight() - 40);
    m_faderOffset = (1.0 - Proportion()) - c;
}

void DbSlider2::mouseDrag (const juce::MouseEvent& e)
{
    if (! isLinearVertical (*this))
        return;

    const double start = getMinimum();
    const double end = rangeEnd (*this);
    const double q = (e.y - 20) / static_cast<double> (getHeight() - 40) + m_faderOffset;
    // Clamped here as well, to the start and to rangeEnd.
    setValue (juce::jlimit (start, end, start + (end - start) * (1.0 - q)), juce::sendNotificationAsync);
}

void DbSlider2::paint (juce::Graphics& g)
{
    // The tick rows are fixed pixels rather than worked out from getHeight(). Each draws a 9 px
    // mark at w − 25 with its label just to the right.
    struct Tick
    {
        const char* label;
        int y;
    };
    // Where the thumb line of a 270 pixel fader stands for +12, 0, -12 ... -84 dB.
    static constexpr Tick ticks[] = {
        { "+12", 21 },
        { "0", 70 },
        { "-12", 113 },
        { "-24", 149 },
        { "-36", 178 },
        { "-48", 201 },
        { "-60", 218 },
        { "-84", 231 },
    };

    const int w = getWidth();

    g.setColour (kSlit);
    g.fillRect (GetSlitRect());

    g.setFont (10.0f);
    g.setColour (kText);
    for (const auto& tick : ticks)
    {
        g.fillRect (w - 25, tick.y, 9, 2);
        DrawTextLine (g, tick.label, { w - 15, tick.y - 6, 12, 12 }, juce::Justification::centred);
    }

    g.setColour (kThumb);
    g.fillRoundedRectangle (GetThumb(), 3.0f);

    g.setColour (kAmber);
    g.fillRect (GetThumbLine());
}

//==============================================================================
CKnob::CKnob (const juce::String& name)
    : CSlider (name)
{
    CKnob::InitStyle();
}

CKnob::~CKnob() = default;

void CKnob::InitStyle()
{
    setKnobColours (*this);
}

void CKnob::mouseDown (const juce::MouseEvent& e)
{
    // Unlike the linear sliders, the knobs keep the base slider's own press and drag.
    juce::Slider::mouseDown (e);
}

void CKnob::mouseDrag (const juce::MouseEvent& e)
{
    juce::Slider::mouseDrag (e);
}

void CKnob::paint (juce::Graphics& g)
{
    // The sweep divides by the range's end: every knob of this kind starts at 0.
    const double end = rangeEnd (*this);
    // ratio runs from 0 to 1 over a range that starts at 0, and an end of 0 gives 0 rather than a
    // division by zero.
    const float ratio = end != 0.0 ? static_cast<float> (getValue() / end) : 0.0f;
    // The angle sweeps 1.5π from 1.25π: ratio 0.5 gives 2π, twelve o'clock. With m_centreOrigin
    // the arc starts at twelve o'clock, so values below half draw it leftwards.
    const float angle = (ratio * 1.5f + 1.25f) * kPi;
    const float arcStart = m_centreOrigin ? 2.0f * kPi : 1.25f * kPi;
    paintKnob (g, static_cast<float> (getWidth()), arcStart, angle);
}

//==============================================================================
CDbKnob::CDbKnob (const juce::String& name)
    : CSlider (name)
{
    CDbKnob::InitStyle();
}

CDbKnob::~CDbKnob() = default;

void CDbKnob::InitStyle()
{
    setKnobColours (*this);
}

void CDbKnob::mouseDown (const juce::MouseEvent& e)
{
    juce::Slider::mouseDown (e);
}

void CDbKnob::mouseDrag (const juce::MouseEvent& e)
{
    juce::Slider::mouseDrag (e);
}

void CDbKnob::paint (juce::Graphics& g)
{
    const float start = static_cast<float> (getMinimum());
    const float span = static_cast<float> (rangeEnd (*this)) - start;
    const float q = span > 0.0f ? (static_cast<float> (getValue()) - start) / span : 0.0f;
    // Squaring spreads the top of the range over more of the sweep. On −84 to 12, −36 gives q 0.5,
    // so 0.25 of the sweep and an angle of 1.625π.
    const float angle = (q * q * 1.5f + 1.25f) * kPi;
    const float width = static_cast<float> (getWidth());
    paintKnob (g, width, 1.25f * kPi, angle);

    // The same centre that paintKnob uses; "dB" is written in a 20 px square on the cap.
    const float c = (width - 4.0f) / 2.0f + 2.0f;
    g.setColour (kText);
    g.drawText ("dB", juce::Rectangle<float> (c - 10.0f, c - 10.0f, 20.0f, 20.0f), juce::Justification::centred, true);
}

//==============================================================================
CTextEditor::CTextEditor (const juce::String& name, juce::juce_wchar passwordChar)
    : juce::TextEditor (name, passwordChar)
{
    // Up to 16 characters, only digits and points.
    setUpField (*this, 16, ".0123456789");
}

CTextEditor::~CTextEditor() = default;

void CTextEditor::paint (juce::Graphics& g)
{
    // Justification and font are set again at every paint; the comparison skips setJustification
    // when it already matches.
    if (getJustificationType().getFlags() != juce::Justification::centredTop)
        setJustification (juce::Justification::centredTop);
    setFont (juce::Font (15.0f));
    juce::TextEditor::paint (g);
}

//==============================================================================
CTextEditorDb::CTextEditorDb (const juce::String& name)
    : juce::TextEditor (name, 0)
{
    // Up to 5 characters of digits, points and a minus, such as "-84.0".
    setUpField (*this, 5, "-.0123456789");
}

CTextEditorDb::~CTextEditorDb() = default;

void CTextEditorDb::paint (juce::Graphics& g)
{
    // Text that reads as zero (empty, a lone minus) is left alone so that typing can go on.
    const float level = static_cast<float> (getText().getDoubleValue());
    // Typed values outside −84 to 12 are replaced at the next paint: "20" becomes "12". The true
    // argument sends the change notification.
    if (level > 12.0f)
        setText (juce::String (12), true);
    else if (level < -84.0f)
        setText (juce::String (-84), true);

    if (getJustificationType().getFlags() != juce::Justification::centred)
        setJustification (juce::Justification::centred);
    setFont (juce::Font (15.0f));
    juce::TextEditor::paint (g);
}

//==============================================================================
CButton::CButton (const juce::String& name)
    : juce::ToggleButton (name)
{
}

CButton::~CButton() = default;

void CButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    juce::Colour fill = kKnobBody;
    juce::Colour ink = kText;
    // On: amber with dark text, a little brighter while hovered or pressed. Off: a paler amber
    // while pressed, grey while hovered, and the body colour otherwise.
    if (getToggleState())
    {
        fill = (shouldDrawButtonAsDown || shouldDrawButtonAsHighlighted) ? kSwitchAmber.brighter (0.1f) : kSwitchAmber;
        ink = kDarkText;
    }
    else if (shouldDrawButtonAsDown)
    {
        fill = kSwitchAmber.brighter (0.05f);
        ink = kDarkText;
    }
    else if (shouldDrawButtonAsHighlighted)
    {
        fill = kSwitchHover;
    }

    const auto w = static_cast<float> (getWidth());
    const auto h = static_cast<float> (getHeight());
    // The half-pixel start puts the 1 px outline on pixel centres. The width of w − 4 leaves 1.5
    // px on the right and at the bottom.
    const juce::Rectangle<float> r (2.5f, 2.5f, w - 4.0f, h - 4.0f);

    g.setColour (fill);
    g.fillRoundedRectangle (r, m_cornerSize);
    g.setColour (kPanel);
    g.drawRoundedRectangle (r, m_cornerSize, 1.0f);

    g.setColour (ink);
    g.drawText (getName(), juce::Rectangle<float> (0.0f, 0.0f, w, h), juce::Justification::centred, false);
}

//==============================================================================
CAvanceButton::CAvanceButton (const juce::String& name)
    : CButton (name)
{
}

CAvanceButton::~CAvanceButton() = default;

void CAvanceButton::paintButton (juce::Graphics& g, bool, bool)
{
    // The hover and press states are ignored, so this button always looks the same.
    g.fillAll (kDarkText);
    g.setColour (kSwitchAmber);
    g.setFont (juce::Font (18.0f, juce::Font::bold));
    g.drawText (getName(), juce::Rectangle<float> (0.0f, 0.0f, static_cast<float> (getWidth()), static_cast<float> (getHeight())), juce::Justification::centred, false);
}

//==============================================================================
CLabel::CLabel (const juce::String& name, const juce::String& text)
    : juce::Label (name, text)
{
    setFont (juce::Font (14.0f, juce::Font::plain));
    setColour (textColourId, kText);
    setJustificationType (juce::Justification::centred);
}

CLabel::~CLabel() = default;

//==============================================================================
CDigital::CDigital (const juce::String& name)
    : juce::Component (name)
    , m_field ({}, 0)
    , m_upButton ({})
    , m_downButton ({})
{
    addAndMakeVisible (m_field);
    // The arrows are the buttons' names: they draw them, and the window tells the buttons
    // apart by them.
    m_upButton.setName (">");
    m_upButton.setEnabled (true);
    addAndMakeVisible (m_upButton);
    m_downButton.setName ("<");
    m_downButton.setEnabled (true);
    addAndMakeVisible (m_downButton);
}

CDigital::~CDigital() = default;

void CDigital::resized()
{
    const int w = getWidth(), h = getHeight();
    // For w 100: the down arrow takes 0 to 27, the field starts at 29 and is 45 wide, and the up
    // arrow starts at 75 and is 27 wide. The field sits 6 px down and is 10 px shorter than the
    // whole.
    const int buttonWidth = truncatedFraction (0.275f, w);
    m_downButton.setBounds (0, 0, buttonWidth, h - 1);
    m_field.setBounds (buttonWidth + 2, 6, truncatedFraction (0.45f, w), h - 10);
    m_upButton.setBounds (truncatedFraction (0.725f, w) + 3, 0, buttonWidth, h - 1);
}

//==============================================================================
CComboBox::CComboBox (const juce::String& name)
    : juce::ComboBox (name)
{
    InitStyle();
}

CComboBox::~CComboBox() = default;

void CComboBox::mouseDown (const juce::MouseEvent& e)
{
    juce::ComboBox::mouseDown (e);
    // Repainted after the base class handles the press.
    repaint();
}

// Left empty, so dragging over the box does nothing.
void CComboBox::mouseDrag (const juce::MouseEvent&)
{
}

void CComboBox::paint (juce::Graphics& g)
{
    juce::ComboBox::paint (g);
}

void CComboBox::InitStyle()
{
    setColour (textColourId, kText);
    setColour (outlineColourId, kBackground);
    setColour (buttonColourId, kFace);
    setColour (backgroundColourId, kFace);
    // The arrow takes the sliders' amber.
    setColour (arrowColourId, kAmber);
}

//==============================================================================
BoxLookAndFeel::BoxLookAndFeel() = default;

BoxLookAndFeel::~BoxLookAndFeel() = default;

juce::Font BoxLookAndFeel::getPopupMenuFont()
{
    // 25 pt for the popup menu and the box text of any component that uses this look-and-feel.
    return juce::Font (25.0f, juce::Font::plain);
}

juce::Font BoxLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return juce::Font (25.0f, juce::Font::plain);
}
} // namespace quorv
