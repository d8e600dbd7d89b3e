/*
 * Checks the window's controls through the GUI harness. Sliders, faders, layer boxes and knobs are
 * built by make the way the window builds them. The tests then check their layout rectangles, the
 * pixels and text they draw, how typed numbers are parsed, and how mouse drags move values and
 * notify listeners. Further groups cover the text fields' character filters and level clamping,
 * switch and step-button colours, the stepper's layout, caption centring and the choice boxes'
 * look. Pixels are compared with the palette constants below, and notifications that arrive
 * asynchronously are awaited with waitUntil.
 */
#include "Gui.h"
#include "GuiHarness.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

using namespace quorv;
using namespace quorv::test;

namespace
{
// Palette probed in rendered images. Where the tests write hex strings instead, these are the same
// values as colourAt prints them.
const juce::Colour slit { 0xFF252525 };
const juce::Colour thumb { 0xFF7A7A7A };
const juce::Colour amber { 0xFFFFCC41 };
// Differs from amber in one channel and is the colour the step button's arrow is counted in.
const juce::Colour switchAmber { 0xFFFCCC41 };
const juce::Colour text { 0xFFB4B4B4 };
const juce::Colour darkText { 0xFF202020 };
const juce::Colour face { 0xFF424242 };
const juce::Colour knobBody { 0xFF525252 };

enum class Kind
{
    Slider,
    Box,
    Fader,
    Knob,
    DbKnob
};

// Each kind is built with only a name and returned as the family's common type CSlider. The final
// return is reached only for a value outside the enumeration.
std::unique_ptr<CSlider> make (Kind kind, const juce::String& name = "s")
{
    switch (kind)
    {
        case Kind::Slider:
            return std::make_unique<CSlider> (name);
        case Kind::Box:
            return std::make_unique<CBoxSlider> (name);
        case Kind::Fader:
            return std::make_unique<DbSlider2> (name);
        case Kind::Knob:
            return std::make_unique<CKnob> (name);
        case Kind::DbKnob:
            return std::make_unique<CDbKnob> (name);
    }
    return nullptr;
}

// A control of the family set up the way the window sets its own: range, value, style.
std::unique_ptr<CSlider> make (Kind kind, juce::Slider::SliderStyle style, int w, int h, double min, double max, double interval, double value)
{
    auto s = make (kind);
    // The range is set before the value because setValue clamps to the current range. Under JUCE's
    // default range of 0 to 10, a value of -90 would become 0.
    s->setRange (min, max, interval);
    // dontSendNotification keeps construction from reaching spies that are attached afterwards.
    s->setValue (value, juce::dontSendNotification);
    s->setSliderStyle (style);
    s->setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    s->setSize (w, h);
    return s;
}

using Style = juce::Slider::SliderStyle;
constexpr auto horizontal = juce::Slider::LinearHorizontal;
constexpr auto vertical = juce::Slider::LinearVertical;
constexpr auto boxDrag = juce::Slider::RotaryHorizontalVerticalDrag;

// A point on a knob's track (radius (W - 4) / 2 around its centre) at an angle in units of pi,
// clockwise from twelve o'clock, as juce::Path's arcs measure it.
juce::Point<float> onTrack (int width, float anglePi)
{
    // For the 58-pixel knobs below, r is 27 and the centre is 29. Angle 0 gives (29, 2) at the top
    // and 0.5 gives (56, 29) at the right. Angles past 2 simply go round again.
    const float r = (static_cast<float> (width) - 4.0f) / 2.0f;
    const float c = r + 2.0f;
    const float a = anglePi * juce::MathConstants<float>::pi;
    return { c + r * std::sin (a), c - r * std::cos (a) };
}
} // namespace

//==============================================================================
TEST (SliderFamily, GeometryFollowsStyleSizeAndValue)
{
    struct Case
    {
        const char* what;
        Kind kind;
        Style style;
        int w, h;
        double min, max, value;
        const char *slitRect, *thumbRect, *thumbLine, *displayRect, *labelRect;
    };
    // Rectangles are compared as toString's "x y w h". A 260-wide horizontal slider at value 0.5
    // puts its 40-wide thumb at x 110, with the 2-wide line at 129 in the thumb's middle. Azimuth
    // -90 of -180 to 180 is a quarter along, 55 pixels instead of 110. The knob and the foreign
    // style give empty rectangles.
    const Case cases[] = {
        { "horizontal slider at the middle", Kind::Slider, horizontal, 260, 80, 0, 1, 0.5, "15 28 230 4", "110 20 40 20", "129 20 2 20", "225 1 35 20", "0 0 30 20" },
        { "azimuth slider at -90", Kind::Slider, horizontal, 260, 80, -180, 180, -90, "15 28 230 4", "55 20 40 20", "74 20 2 20", "225 1 35 20", "0 0 30 20" },
        { "vertical slider at the top", Kind::Slider, vertical, 40, 260, 0, 1, 1, "18 35 4 190", "10 20 20 40", "10 39 20 2", "0 240 40 20", "0 0 40 20" },
        { "vertical slider at the bottom", Kind::Slider, vertical, 40, 260, 0, 1, 0, "18 35 4 190", "10 200 20 40", "10 219 20 2", "0 240 40 20", "0 0 40 20" },
        { "fader at -84", Kind::Fader, vertical, 60, 270, -84, 12, -84, "28 15 4 220", "20 210 20 40", "20 231 20 2", "0 250 60 20", "0 0 60 20" },
        { "fader at +12", Kind::Fader, vertical, 60, 270, -84, 12, 12, "28 15 4 220", "20 0 20 40", "20 21 20 2", "0 250 60 20", "0 0 60 20" },
        { "horizontal fader", Kind::Fader, horizontal, 260, 80, 0, 1, 0.5, "15 28 230 4", "110 20 40 20", "129 20 2 20", "225 1 35 20", "0 0 30 20" },
        { "layer box", Kind::Box, boxDrag, 60, 50, 1, 12, 1, "0 0 60 60", "0 0 0 0", "0 0 0 0", "0 30 60 20", "0 0 60 20" },
        { "horizontal box", Kind::Box, horizontal, 100, 40, 0, 100, 50, "15 28 70 4", "30 20 40 20", "49 20 2 20", "70 1 30 20", "0 0 30 20" },
        { "vertical box", Kind::Box, vertical, 40, 100, 0, 100, 50, "0 0 40 40", "10 30 20 40", "10 49 20 2", "0 80 40 20", "0 0 40 20" },
        { "knob", Kind::Knob, boxDrag, 58, 80, 0, 2, 1, "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0" },
        { "slider of another style", Kind::Slider, juce::Slider::LinearBar, 260, 80, 0, 1, 0.5, "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Interval 0 leaves values such as -90 or -10.5 unsnapped.
        auto s = make (c.kind, c.style, c.w, c.h, c.min, c.max, 0.0, c.value);
        EXPECT_EQ (s->GetSlitRect().toString(), c.slitRect);
        EXPECT_EQ (s->GetThumb().toString(), c.thumbRect);
        EXPECT_EQ (s->GetThumbLine().toString(), c.thumbLine);
        EXPECT_EQ (s->GetDisplayRect().toString(), c.displayRect);
        EXPECT_EQ (s->GetLabelRect().toString(), c.labelRect);
    }
}

TEST (SliderFamily, SliderDrawsSlitGreyThumbAndAmberThumbLine)
{
    struct Case
    {
        Style style;
        int w, h;
        juce::Point<int> slitAt, thumbAt, lineAt;
    };
    // Value 0.25 of 0 to 1: horizontal thumb 55..95 with its line at 74..76; vertical thumb
    // 155..195 with its line at 174..176.
    const Case cases[] = {
        { horizontal, 260, 80, { 200, 29 }, { 60, 30 }, { 75, 30 } },
        { vertical, 40, 260, { 19, 60 }, { 20, 160 }, { 20, 175 } },
    };

    for (const auto& c : cases)
    {
        auto s = make (Kind::Slider, c.style, c.w, c.h, 0, 1, 0, 0.25);
        // Named snapshots are also written as PNG when the snapshot folder is set.
        const auto image = snapshot (*s, c.style == horizontal ? "slider-horizontal" : "slider-vertical");
        EXPECT_EQ (colourAt (image, c.slitAt.x, c.slitAt.y), "FF252525");
        EXPECT_EQ (colourAt (image, c.thumbAt.x, c.thumbAt.y), "FF7A7A7A");
        EXPECT_EQ (colourAt (image, c.lineAt.x, c.lineAt.y), "FFFFCC41");
        EXPECT_GT (countInk (image, s->GetDisplayRect(), text), 0) << "value text";
        EXPECT_GT (countInk (image, s->GetLabelRect(), text), 0) << "name";
    }
}

TEST (SliderFamily, InvertedDisplayShowsTheValueWithItsSignTurned)
{
    // The value text of an inverted slider holding v must be the text of a plain one holding -v.
    const auto valueText = [] (double value, bool inverted) {
        auto s = make (Kind::Slider, horizontal, 260, 80, -180, 180, 0.5, value);
        s->m_invertDisplay = inverted;
        return snapshot (*s);
    };
    const juce::Rectangle<int> display (225, 1, 35, 20);

    EXPECT_TRUE (samePixels (valueText (30, true), valueText (-30, false), display)) << "30 shows as -30.00";
    EXPECT_TRUE (samePixels (valueText (-12.5, true), valueText (12.5, false), display)) << "-12.5 shows as 12.50";
    EXPECT_FALSE (samePixels (valueText (30, true), valueText (30, false), display)) << "the sign must differ";
    // Zero gets its own check because negating 0.0 gives -0.0, which can print with a sign.
    EXPECT_TRUE (samePixels (valueText (0, true), valueText (0, false), display)) << "0 shows as 0.00, not -0.00";
}

TEST (SliderFamily, TypedTextIsReadAsANumberOnlyWhenItIsOne)
{
    // Each pair holds the text and the expected result, where nullopt means the text must be
    // refused. Overflow, even with an exponent too long for an int, saturates to the largest
    // finite double with its sign, and underflow gives 0. Hex, comma decimals, nan, inf, doubled
    // signs and trailing letters are refused.
    const std::pair<const char*, std::optional<double>> cases[] = {
        { "12", 12.0 },
        { " -7.25 ", -7.25 },
        { "+3", 3.0 },
        { ".5", 0.5 },
        { "5.", 5.0 },
        { "1e3", 1000.0 },
        { "2.5E-1", 0.25 },
        { "1e999", std::numeric_limits<double>::max() },
        { "-1e999", -std::numeric_limits<double>::max() },
        { "1e-999", 0.0 },
        { "4e5551999999999", std::numeric_limits<double>::max() }, // an exponent beyond an int
        { "4e-5551999999999", 0.0 },
        { "2e0003", 2000.0 },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "-", std::nullopt },
        { ".", std::nullopt },
        { "-.", std::nullopt },
        { "...", std::nullopt },
        { "1.2.3", std::nullopt },
        { "--1", std::nullopt },
        { "1e", std::nullopt },
        { "12abc", std::nullopt },
        { "abc", std::nullopt },
        { "nan", std::nullopt },
        { "inf", std::nullopt },
        { "-inf", std::nullopt },
        { "0x10", std::nullopt },
        { "1,5", std::nullopt },
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ (ReadTypedNumber (text), number) << "\"" << text << "\"";

    // Four hundred nines overflow a double with no exponent at all, and must still give the
    // largest finite value.
    const juce::String digits = juce::String::repeatedString ("9", 400);
    EXPECT_EQ (ReadTypedNumber (digits), std::numeric_limits<double>::max()) << "beyond a double: the largest one";
}

TEST (SliderFamily, DragMovesTheValueWithoutJumpingToThePointer)
{
    struct Case
    {
        const char* what;
        Style style;
        int w, h;
        double min, max, value;
        juce::Point<float> press, drag;
        double offset, afterDrag;
    };
    // In the first case the thumb's centre moves 220 pixels across the range and sits at x 20 for
    // value 0, so a press at x 100 is at 80 / 220. The stored offset is the value minus that, so
    // dragging to x 122 gives 0.5 + 22 / 220 = 0.6 rather than the value under the pointer. For
    // azimuth, the same 22 pixels are 0.1 of 360, which is 36.
    const Case cases[] = {
        { "press left of the thumb, drag 22 right", horizontal, 260, 80, 0, 1, 0.5, { 100, 30 }, { 122, 30 }, 0.5 - 80.0 / 220.0, 0.6 },
        { "past the right end pins the maximum", horizontal, 260, 80, 0, 1, 0.5, { 100, 30 }, { 1000, 30 }, 0.5 - 80.0 / 220.0, 1.0 },
        { "past the left end pins the minimum", horizontal, 260, 80, 0, 1, 0.5, { 100, 30 }, { -500, 30 }, 0.5 - 80.0 / 220.0, 0.0 },
        { "azimuth from its centre", horizontal, 260, 80, -180, 180, 0, { 130, 30 }, { 152, 30 }, 0.0, 36.0 },
        { "vertical, 18 down", vertical, 40, 260, 0, 1, 0.5, { 20, 140 }, { 20, 158 }, 0.5 - 100.0 / 180.0, 0.4 },
        { "vertical, press above the slit counts from its top", vertical, 40, 260, 0, 1, 0.5, { 20, 0 }, { 20, 18 }, 0.5, 1.0 - (0.5 - 22.0 / 180.0) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto s = make (Kind::Slider, c.style, c.w, c.h, c.min, c.max, 0.0, c.value);
        MouseGesture mouse (*s, c.press);
        EXPECT_DOUBLE_EQ (s->getValue(), c.value) << "a press does not move the value";
        // The offset is checked directly, since the press alone must leave the value unchanged.
        EXPECT_NEAR (s->m_dragOffset, c.offset, 1e-9);
        mouse.dragTo (c.drag);
        EXPECT_NEAR (s->getValue(), c.afterDrag, 1e-9);
        mouse.release();
    }
}

TEST (SliderFamily, FaderDragIsRelativeToThePressAndStaysInRange)
{
    struct Case
    {
        const char* what;
        float pressY, dragY;
        double afterDrag;
    };
    // A 270 pixel fader from -84 to 12 at -10.5; 23 pixels are a tenth of its 230 pixel travel.
    const Case cases[] = {
        { "23 pixels down", 70, 93, -20.1 },
        { "23 pixels up", 70, 47, -0.9 },
        { "back to the press point", 70, 70, -10.5 },
        { "press above the travel, back to it", 0, 0, -10.5 },
        { "far up pins +12", 70, -1000, 12.0 },
        { "far down pins -84", 70, 1000, -84.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The fader is built afresh for each case so that drags cannot accumulate. From -84 to 12
        // is 96 dB, so a tenth of the travel is 9.6 dB: 23 pixels down gives -10.5 - 9.6 = -20.1.
        auto fader = make (Kind::Fader, vertical, 60, 270, -84, 12, 0.0, -10.5);
        MouseGesture mouse (*fader, { 30, c.pressY });
        EXPECT_DOUBLE_EQ (fader->getValue(), -10.5);
        mouse.dragTo ({ 30, c.dragY });
        EXPECT_NEAR (fader->getValue(), c.afterDrag, 1e-9);
    }

    auto horizontalFader = make (Kind::Fader, horizontal, 260, 80, -84, 12, 0.0, 0.0);
    MouseGesture mouse (*horizontalFader, { 20, 30 });
    mouse.dragTo ({ 200, 30 });
    // A horizontal drag of 180 pixels must leave a horizontal fader untouched.
    EXPECT_DOUBLE_EQ (horizontalFader->getValue(), 0.0) << "the fader is driven only upright";
}

TEST (SliderFamily, LayerBoxCountsOneStepPerTenPixelsAboveItsTop)
{
    struct Case
    {
        float dragY;
        double value;
    };
    // Absolute: the press point does not matter, only where the pointer is now.
    const Case cases[] = { { 5, 1 }, { -5, 1 }, { -15, 2 }, { -105, 11 }, { 10, 1 }, { 300, 1 }, { -500, 12 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.dragY);
        auto box = make (Kind::Box, boxDrag, 60, 50, 1, 12, 1, 4);
        MouseGesture mouse (*box, { 30, 25 });
        EXPECT_DOUBLE_EQ (box->getValue(), 4.0) << "a press on the box changes nothing";
        mouse.dragTo ({ 30, c.dragY });
        EXPECT_DOUBLE_EQ (box->getValue(), c.value);
    }
}

TEST (SliderFamily, BoxInLinearStylesTakesThePointerPosition)
{
    // Unlike the rotary layer box, a press in these styles already sets the value.
    auto upright = make (Kind::Box, vertical, 40, 100, -100, 100, 1, 0);
    MouseGesture press (*upright, { 20, 30 });
    EXPECT_DOUBLE_EQ (upright->getValue(), -29.0) << "1 - y at the press";
    press.dragTo ({ 20, -42 });
    EXPECT_DOUBLE_EQ (upright->getValue(), 5.0);

    auto across = make (Kind::Box, horizontal, 100, 40, 0, 100, 1, 0);
    MouseGesture slide (*across, { 7, 20 });
    EXPECT_DOUBLE_EQ (across->getValue(), 7.0);
    slide.dragTo ({ 64, 20 });
    EXPECT_DOUBLE_EQ (across->getValue(), 64.0);
}

TEST (SliderFamily, OnlyTheKnobsReportTheStartAndEndOfADrag)
{
    struct Case
    {
        Kind kind;
        Style style;
        int w, h;
        juce::Point<float> press, drag;
        bool reportsDrag;
    };
    const Case cases[] = {
        { Kind::Slider, horizontal, 260, 80, { 130, 30 }, { 180, 30 }, false },
        { Kind::Fader, vertical, 60, 270, { 30, 100 }, { 30, 60 }, false },
        { Kind::Box, boxDrag, 60, 50, { 30, 25 }, { 30, -30 }, false },
        { Kind::Knob, boxDrag, 58, 80, { 29, 29 }, { 29, -30 }, true },
        { Kind::DbKnob, boxDrag, 58, 80, { 29, 29 }, { 29, -30 }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (static_cast<int> (c.kind));
        // A range of 0 to 12 from value 1 leaves room for every kind's drag to move the value
        // away.
        auto s = make (c.kind, c.style, c.w, c.h, 0, 12, 0, 1);
        SliderSpy spy (*s);
        MouseGesture mouse (*s, c.press);
        mouse.dragTo (c.drag);
        mouse.release();

        EXPECT_NE (s->getValue(), 1.0) << "the drag moved the value";
        // ASSERT ends the whole test, not just this case, if no change arrives in time.
        ASSERT_TRUE (waitUntil ([&] { return spy.values > 0; })) << "the change is reported";
        EXPECT_EQ (spy.dragStarts, c.reportsDrag ? 1 : 0);
        EXPECT_EQ (spy.dragEnds, c.reportsDrag ? 1 : 0);
    }
}

TEST (SliderFamily, ValueChangesFromTheMouseArriveLaterOnTheMessageThread)
{
    auto s = make (Kind::Slider, horizontal, 260, 80, 0, 1, 0, 0.5);
    SliderSpy spy (*s);
    MouseGesture mouse (*s, { 130, 30 });
    mouse.dragTo ({ 152, 30 });
    // The value has already moved, but listeners hear of it through the message queue, so the
    // count stays 0 until waitUntil pumps the loop.
    EXPECT_EQ (spy.values, 0) << "not while the handler runs";
    EXPECT_TRUE (waitUntil ([&] { return spy.values == 1; }));
}

TEST (SliderFamily, FaderDrawsItsScaleAndThumbLineOnTheOuterTicks)
{
    struct Tick
    {
        const char* label;
        int y;
    };
    // Rows of the top edge of each 2-pixel tick on the scale, together with the label printed
    // beside it.
    const Tick ticks[] = { { "+12", 21 }, { "0", 70 }, { "-12", 113 }, { "-24", 149 }, { "-36", 178 }, { "-48", 201 }, { "-60", 218 }, { "-84", 231 } };

    for (const double value : { -84.0, 12.0 })
    {
        SCOPED_TRACE (value);
        auto fader = make (Kind::Fader, vertical, 60, 270, -84, 12, 0.0, value);
        const auto image = snapshot (*fader, value < 0 ? "fader-bottom" : "fader-top");

        for (const auto& tick : ticks)
        {
            SCOPED_TRACE (tick.label);
            // Tick: 9 by 2 at x 35; probed right of the thumb, which ends at x 40.
            EXPECT_EQ (colourAt (image, 42, tick.y), "FFB4B4B4");
            EXPECT_EQ (colourAt (image, 42, tick.y + 1), "FFB4B4B4");
            // The rows just above and below the tick must differ, which pins each tick to exactly
            // two rows.
            EXPECT_NE (colourAt (image, 42, tick.y - 1), "FFB4B4B4");
            EXPECT_NE (colourAt (image, 42, tick.y + 2), "FFB4B4B4");
            EXPECT_GT (countInk (image, { 45, tick.y - 6, 12, 12 }, text), 0) << "label ink";
        }

        // The thumb line lies on the outermost tick rows, 231 at -84 and 21 at +12, matching the
        // thumb lines in the geometry test.
        const int lineY = value < 0 ? 231 : 21;
        EXPECT_EQ (colourAt (image, 25, lineY), "FFFFCC41");
        EXPECT_EQ (colourAt (image, 25, lineY + 1), "FFFFCC41");
        EXPECT_EQ (colourAt (image, 25, lineY + 8), "FF7A7A7A") << "thumb";
        // The slit is probed far from the thumb: at y 100 when the thumb is at the bottom and at y
        // 200 when it is at the top.
        EXPECT_EQ (colourAt (image, 30, value < 0 ? 100 : 200), "FF252525") << "slit clear of the thumb";
        EXPECT_EQ (countInk (image, { 0, 250, 60, 20 }, text), 0) << "no value text";
    }
}

TEST (SliderFamily, KnobArcsFollowTheValue)
{
    struct Case
    {
        const char* what;
        Kind kind;
        bool centreOrigin;
        double min, max, value;
        std::vector<float> amberAt, trackAt; // angles in units of pi, clockwise from twelve
    };
    // The pointer test puts the top of the range at 2.75 pi. The dB case, where 0.766 of the sweep
    // lands near 2.4 pi, fits a 1.5 pi sweep starting at 1.25 pi. So probes at 1.5 and 1.75 are
    // low values and those at 2.25 and 2.5 are high. From the centre, the arc grows away from 2 pi
    // in either direction, so a centred value draws none.
    const Case cases[] = {
        { "half way, from the start", Kind::Knob, false, 0, 2, 1, { 1.5f, 1.75f }, { 2.25f, 2.5f } },
        { "half way, from the centre: no arc", Kind::Knob, true, 0, 2, 1, {}, { 1.5f, 1.75f, 2.25f, 2.5f } },
        { "top of the range, from the centre", Kind::Knob, true, 0, 2, 2, { 2.25f, 2.5f }, { 1.5f, 1.75f } },
        { "bottom of the range, from the centre", Kind::Knob, true, 0, 2, 0, { 1.5f, 1.75f }, { 2.25f, 2.5f } },
        { "curve at the start: no arc", Kind::Knob, false, 0, 1, 0, {}, { 1.5f, 2.0f, 2.5f } },
        // 0 dB of -84..12: proportion 0.875, squared 0.766 of the sweep (about 2.4 pi).
        { "0 dB sweeps the square of the proportion", Kind::DbKnob, false, -84, 12, 0, { 1.5f, 2.0f, 2.3f }, { 2.525f, 2.6f } },
        { "-84 dB: no arc", Kind::DbKnob, false, -84, 12, -84, {}, { 1.75f, 2.0f, 2.5f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto knob = make (c.kind, boxDrag, 58, 80, c.min, c.max, 0.0, c.value);
        knob->setTextBoxStyle (juce::Slider::TextBoxBelow, false, 50, 20);
        // The flag is set only when the control is a CKnob.
        if (auto* k = dynamic_cast<CKnob*> (knob.get()))
            k->m_centreOrigin = c.centreOrigin;
        const auto image = snapshot (*knob, juce::String ("knob ") + c.what);

        for (const float a : c.amberAt)
        {
            SCOPED_TRACE (a);
            EXPECT_TRUE (colourNear (image, onTrack (58, a), amber));
        }
        for (const float a : c.trackAt)
        {
            SCOPED_TRACE (a);
            // A track probe needs an exact slit pixel nearby and nothing within 0x40 of amber, so
            // an arc that stops short of the probe cannot pass by blending.
            EXPECT_TRUE (colourNear (image, onTrack (58, a), slit, 0));
            EXPECT_FALSE (colourNear (image, onTrack (58, a), amber, 0x40));
        }
        EXPECT_EQ (colourAt (image, 29, 29 + 11), "FF525252") << "cap below the centre";
        EXPECT_EQ (colourAt (image, 29, 29 + 16), "FF525252") << "body ring below the cap";
        EXPECT_EQ (colourAt (image, 6, 70), "FF424242") << "the text box below";

        // countPixels counts only fully opaque pixels, so a tolerance of 0x30 is needed to catch
        // the centre legend's text.
        const int legendInk = countPixels (image, { 19, 19, 20, 20 }, text, 0x30);
        if (c.kind == Kind::DbKnob)
            EXPECT_GT (legendInk, 0) << "dB legend";
        else
            EXPECT_EQ (legendInk, 0);
    }
}

TEST (SliderFamily, KnobPointerShowsTheValue)
{
    // The pointer reaches from the cap to the rim at the value's angle, where the arc ends.
    auto knob = make (Kind::Knob, boxDrag, 58, 80, 0, 2, 0, 2);
    const auto image = snapshot (*knob);
    const float c = 29.0f;
    // 2.75 pi is where a value at the top of the range points. Radii 17 and 22 lie between the cap
    // and the rim.
    const float angle = 2.75f * juce::MathConstants<float>::pi;
    for (const float radius : { 17.0f, 22.0f })
        EXPECT_TRUE (colourNear (image, { c + radius * std::sin (angle), c - radius * std::cos (angle) }, amber, 0x10)) << radius;
}

//==============================================================================
TEST (Fields, AcceptOnlyTheirCharactersUpToTheirLength)
{
    struct Case
    {
        bool levelField;
        const char* typed;
        const char* kept;
    };
    // The cases show the address field keeping digits and dots up to 16 characters, and the level
    // field keeping digits, minus signs and dots up to 5. For example, "-12.25" stops at "-12.2".
    const Case cases[] = {
        { false, "192.168.1.20", "192.168.1.20" },
        { false, "1a9-2", "192" },
        { false, "1234567890.123456789", "1234567890.12345" },
        { true, "-7.5", "-7.5" },
        { true, "-12.25", "-12.2" },
        { true, "x1-e3", "1-3" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        std::unique_ptr<juce::TextEditor> field;
        if (c.levelField)
            field = std::make_unique<CTextEditorDb> ("level");
        else
            field = std::make_unique<CTextEditor> ("address", 0);
        typeInto (*field, c.typed);
        EXPECT_EQ (field->getText(), c.kept);
        EXPECT_FALSE (field->isMultiLine());
        EXPECT_FALSE (field->getReturnKeyStartsNewLine());
    }
}

TEST (Fields, LevelFieldPullsALevelBackIntoRangeAtItsNextRepaint)
{
    struct Case
    {
        const char* typed;
        const char* shown;
    };
    // The level is clamped into -84 to 12 when the field paints. Text already in range, such as
    // -7.5, stays as typed, and a bare minus or empty text is left alone.
    const Case cases[] = {
        { "20", "12" },
        { "12.5", "12" },
        { "-100", "-84" },
        { "-84.1", "-84" },
        { "-7.5", "-7.5" },
        { "12", "12" },
        { "-84", "-84" },
        { "-", "-" },
        { "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        CTextEditorDb field ("level");
        field.setSize (54, 20);
        typeInto (field, c.typed);
        EXPECT_EQ (field.getText(), c.typed) << "typing alone changes nothing";
        // The image is thrown away; the snapshot is taken only for its paint, which applies the
        // correction.
        snapshot (field);
        EXPECT_EQ (field.getText(), c.shown);
        EXPECT_EQ (field.getJustificationType().getFlags(), juce::Justification::centred);
    }
}

TEST (Fields, LevelFieldCorrectionIsReportedAsATextChange)
{
    struct Listener final : juce::TextEditor::Listener
    {
        void textEditorTextChanged (juce::TextEditor& e) override { texts.add (e.getText()); }
        juce::StringArray texts;
    } listener;

    CTextEditorDb field ("level");
    field.setSize (54, 20);
    // The text is set without notification and before the listener is added, so the only change
    // reported is the correction.
    field.setText ("30", false);
    field.addListener (&listener);
    snapshot (field);
    ASSERT_TRUE (waitUntil ([&] { return listener.texts.size() == 1; }));
    EXPECT_EQ (listener.texts[0], "12");
    field.removeListener (&listener);
}

TEST (Fields, FieldsDrawGreyTextOnTheControlFace)
{
    CTextEditor address ("IP Address", 0);
    address.setSize (115, 22);
    address.setText ("127.0.0.1");
    const auto image = snapshot (address, "address-field");

    EXPECT_EQ (address.getJustificationType().getFlags(), juce::Justification::centredTop);
    EXPECT_EQ (colourAt (image, 0, 0), "FF424242") << "outline";
    EXPECT_EQ (colourAt (image, 3, 11), "FF424242") << "face";
    EXPECT_GT (countPixels (image, image.getBounds(), text, 0x10), 0) << "text";
}

//==============================================================================
TEST (Buttons, SwitchColoursFollowStateAndPointer)
{
    struct Case
    {
        bool on, down, over;
        const char *fill, *ink, *otherInk;
    };
    const Case cases[] = {
        { true, true, false, "FFFCD052", "FF202020", "FFB4B4B4" },
        { true, false, true, "FFFCD052", "FF202020", "FFB4B4B4" },
        { true, false, false, "FFFCCC41", "FF202020", "FFB4B4B4" },
        { false, true, true, "FFFCCE4A", "FF202020", "FFB4B4B4" },
        { false, false, true, "FF616161", "FFB4B4B4", "FF202020" },
        { false, false, false, "FF525252", "FFB4B4B4", "FF202020" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.on ? "on" : "off") + (c.down ? " down" : "") + (c.over ? " over" : ""));
        CButton button ("pair");
        button.setSize (58, 30);
        button.setToggleState (c.on, juce::dontSendNotification);
        // paintButton is called with over and down given directly, because no real pointer exists.
        const auto image = render (58, 30, [&] (juce::Graphics& g) { button.paintButton (g, c.over, c.down); });

        EXPECT_EQ (colourAt (image, 6, 15), c.fill);
        EXPECT_EQ (colourAt (image, 2, 15), "FF333333") << "outline";
        // The render starts transparent, so a clear pixel at x 0 shows the button leaves a margin
        // unpainted.
        EXPECT_EQ (colourAt (image, 0, 15), "00000000") << "the rectangle is inset";
        const juce::Rectangle<int> inside (15, 5, 28, 20);
        EXPECT_GT (countPixels (image, inside, juce::Colour::fromString (c.ink)), 0) << "name";
        // The other state's ink colour must be absent entirely, so the name cannot be drawn in
        // both colours.
        EXPECT_EQ (countPixels (image, inside, juce::Colour::fromString (c.otherInk)), 0);
    }
}

TEST (Buttons, SwitchToggles)
{
    CButton button ("on");
    EXPECT_FALSE (button.getToggleState());
    button.triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return button.getToggleState(); }));
    EXPECT_EQ (button.m_cornerSize, 4.0f);
}

TEST (Buttons, StepButtonLooksTheSameWhateverItsState)
{
    CAvanceButton button ("step");
    button.setName (">");
    button.setSize (20, 28);
    const auto reference = render (
        20,
        28,
        [&] (juce::Graphics& g) { button.paintButton (g, false, false); },
        "step-button");

    EXPECT_EQ (colourAt (reference, 1, 1), "FF202020");
    EXPECT_GT (countPixels (reference, reference.getBounds(), switchAmber), 0) << "amber arrow";

    // Every combination of toggle, hover and press must match the plain reference pixel for pixel.
    for (const bool on : { false, true })
        for (const bool over : { false, true })
            for (const bool down : { false, true })
            {
                button.setToggleState (on, juce::dontSendNotification);
                const auto image = render (20, 28, [&] (juce::Graphics& g) { button.paintButton (g, over, down); });
                EXPECT_TRUE (samePixels (image, reference, reference.getBounds())) << on << over << down;
            }
}

TEST (Stepper, LaysOutItsArrowsAroundTheField)
{
    struct Case
    {
        int w, h;
        const char *down, *field, *up;
    };
    // At width 75 the arrows are 20 wide. The field starts 2 pixels after the down arrow, at 22,
    // and ends 2 pixels before the up arrow at 57.
    const Case cases[] = {
        { 75, 29, "0 0 20 28", "22 6 33 19", "57 0 20 28" },
        { 100, 30, "0 0 27 29", "29 6 45 20", "75 0 27 29" },
    };

    for (const auto& c : cases)
    {
        CDigital stepper ("object number");
        stepper.setSize (c.w, c.h);
        EXPECT_EQ (stepper.m_downButton.getBounds().toString(), c.down);
        EXPECT_EQ (stepper.m_field.getBounds().toString(), c.field);
        EXPECT_EQ (stepper.m_upButton.getBounds().toString(), c.up);
        EXPECT_EQ (stepper.m_downButton.getName(), "<");
        EXPECT_EQ (stepper.m_upButton.getName(), ">");
        EXPECT_TRUE (stepper.m_field.isVisible() && stepper.m_upButton.isVisible() && stepper.m_downButton.isVisible());
        EXPECT_EQ (stepper.m_field.getParentComponent(), &stepper);
    }
}

TEST (Labels, CaptionIsCentredGreyText)
{
    CLabel label ("Source Id Label", "obj");
    label.setSize (60, 30);
    const auto image = snapshot (label, "caption");

    // The ink's horizontal middle lies at the label's.
    int left = 60, right = -1;
    // Finds the leftmost and rightmost columns holding a pixel more than half opaque. right starts
    // at -1 so that a label with no ink fails the ASSERT.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 60; ++x)
            if (image.getPixelAt (x, y).getAlpha() > 0x80)
            {
                left = std::min (left, x);
                right = std::max (right, x);
            }
    ASSERT_GE (right, left);
    // (left + right + 1) / 2 is the middle of the inked span: columns 20 to 39 give 30.
    EXPECT_NEAR ((left + right + 1) / 2.0, 30.0, 1.5);
    EXPECT_GT (countPixels (image, image.getBounds(), text, 0x10), 0);
    EXPECT_EQ (label.getFont().getHeight(), 14.0f);
}

//==============================================================================
TEST (ChoiceBoxes, DrawAGreyFaceAndAnAmberArrow)
{
    CComboBox box ("space");
    box.addItem ("no space", 1);
    box.addItem ("space 1", 2);
    box.setSelectedId (1, juce::dontSendNotification);
    box.setSize (95, 22);
    const auto image = snapshot (box, "choice-box");

    EXPECT_EQ (colourAt (image, 4, 11), "FF424242");
    // The arrow is looked for in the rightmost 25 columns and the item text to their left.
    EXPECT_GT (countPixels (image, { 70, 0, 25, 22 }, amber, 0x40), 0) << "arrow";
    EXPECT_GT (countPixels (image, { 0, 0, 70, 22 }, text, 0x10), 0) << "item text";
}

TEST (ChoiceBoxes, LookAndFeelGivesChoiceBoxesLargerFonts)
{
    BoxLookAndFeel look;
    CComboBox box ("coord");
    // The choice-box font and the popup-menu font are both checked, each at 25 pixels high.
    EXPECT_EQ (look.getPopupMenuFont().getHeight(), 25.0f);
    EXPECT_EQ (look.getComboBoxFont (box).getHeight(), 25.0f);
    EXPECT_FALSE (look.getComboBoxFont (box).isBold());
}
