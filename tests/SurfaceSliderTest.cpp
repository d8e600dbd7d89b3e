/*
 * Tests the pad control: how presses and drags turn pixels into the ball parameters, which ball a
 * press grabs, how host gestures open and close, and what the pad draws. The Pad fixture builds an
 * activated plugin and a 260 by 260 pad showing object 7. Each test sets the six position
 * parameters through place, then drives the pad with MouseGesture and reads back the parameters,
 * the message hub or a snapshot. The drawing tests compare pixel colours against the amber ball,
 * the grey halo and the dark background.
 */
#include "SurfaceSlider.h"
#include "PluginProcessor.h"

#include "GuiHarness.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorv;
using namespace quorv::test;

namespace
{
using I = AutomationParameterIndex;
using T = DataChangeType;

// The ball fill, the halo ring and the field background as ARGB; the drawing tests also compare
// against them in their hex string form.
const juce::Colour amber { 0xFFFFCC41 };
const juce::Colour halo { 0xFFCECECE };
const juce::Colour background { 0xFF222222 };

// The ball's centre in a 260 pad.
juce::Point<float> pixelOf (float x, float y)
{
    // Maps 0..1 onto the 216-pixel field between 22-pixel margins, with y flipped so that 1 is the
    // top: (0.25, 0.75) gives (76, 76) and (0.5, 0.5) gives (130, 130).
    return { x * 216.0f + 22.0f, (1.0f - y) * 216.0f + 22.0f };
}

class Pad : public ::testing::Test
{
protected:
    Pad()
    {
        // Prepared at 48 kHz with 512-sample blocks before any test touches the pad.
        hostActivates (plugin);
        pad.setSize (260, 260);
        // The first ball shows this number; with pair on the second ball shows the next one, as
        // BallsShowTheObjectNumberAndTheNextOne checks.
        pad.m_objectNumber = 7;
    }

    // Sets x, y, z of the first ball, then of the second, each converted from its real range to
    // the 0..1 host value and sent with host notification, so listeners such as GestureRecorder
    // see a value change.
    void place (float x, float y, float z, float x2, float y2, float z2)
    {
        for (auto [p, v] : { std::pair { plugin.m_paramX, x }, { plugin.m_paramY, y }, { plugin.m_paramZ, z }, { plugin.m_paramX2, x2 }, { plugin.m_paramY2, y2 }, { plugin.m_paramZ2, z2 } })
            p->setValueNotifyingHost (p->convertTo0to1 (v));
    }

    void quiet()
    {
        // Empties every pending set, so a later check sees only posts made after this call.
        drain (plugin.m_messageHandler);
    }

    // Declared before the pad so it is built first and destroyed last, since the pad is given its
    // address.
    CPlugin plugin;
    CSurfaceSlider pad { &plugin };
};
} // namespace

TEST_F (Pad, DragMapsPixelsToPositionsInsideTheMargin)
{
    struct Case
    {
        juce::Point<float> to;
        float x, y;
    };
    // Each drag starts on the centred ball and ends at to; (76, 184) gives (76 - 22) / 216 = 0.25
    // and 1 - (184 - 22) / 216 = 0.25, while points beyond the field, inside the margin or off the
    // pad, clamp to its edges.
    const Case cases[] = {
        { { 130, 130 }, 0.5f, 0.5f },
        { { 22, 238 }, 0.0f, 0.0f },
        { { 238, 22 }, 1.0f, 1.0f },
        { { 76, 184 }, 0.25f, 0.25f },
        { { -40, -40 }, 0.0f, 1.0f },
        { { 400, 300 }, 1.0f, 0.0f },
        { { 10, 250 }, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.to.toString());
        // Re-centres the first ball for each case so the press at (130, 130) always lands on it.
        place (0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
        MouseGesture mouse (pad, { 130, 130 });
        mouse.dragTo (c.to);
        EXPECT_FLOAT_EQ (plugin.m_paramX->get(), c.x);
        EXPECT_FLOAT_EQ (plugin.m_paramY->get(), c.y);
        mouse.release();
    }
}

// The box runs from the centre minus 25 to the centre plus 24 on each axis, after the press point
// is rounded to a whole pixel, and z does not change it.
TEST_F (Pad, PressGrabsABallOnlyInsideItsFiftyPixelBox)
{
    struct Case
    {
        juce::Point<float> at;
        float z;
        bool grabs;
    };
    // The ball at (0.5, 0.5) has its centre on pixel 130, 130: its box is 105 to 154.
    const Case cases[] = {
        { { 150, 130 }, 0.5f, true },
        { { 105, 130 }, 0.5f, true },
        { { 154, 154 }, 0.5f, true },
        { { 155, 130 }, 0.5f, false },
        { { 104, 130 }, 0.5f, false },
        { { 130, 155 }, 0.5f, false },
        { { 154.4f, 130 }, 0.5f, true },  // rounded to 154
        { { 154.6f, 130 }, 0.5f, false }, // rounded to 155
        { { 152, 130 }, 0.0f, true },     // the box does not shrink with the ball
        { { 152, 130 }, 1.0f, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.at.toString() + " z " + juce::String (c.z));
        place (0.5f, 0.5f, c.z, 0.5f, 0.5f, 0.5f);
        MouseGesture mouse (pad, c.at);
        EXPECT_EQ (pad.m_dragBall, c.grabs ? 1 : 0);
        // On a grab the rounded pixel becomes the new centre: a press at (150, 130) moves x to
        // (150 - 22) / 216, about 0.593, held by the parameter to its step.
        if (c.grabs)
        {
            // The ball jumps so that its centre is under the pointer.
            // (within the parameter's 0.001 step)
            EXPECT_NEAR (plugin.m_paramX->get(), (std::round (c.at.x) - 22.0f) / 216.0f, 0.0006f);
            EXPECT_NEAR (plugin.m_paramY->get(), 1.0f - (std::round (c.at.y) - 22.0f) / 216.0f, 0.0006f);
        }
        else
        {
            // A missed press leaves both values exactly as placed.
            EXPECT_EQ (plugin.m_paramX->get(), 0.5f);
            EXPECT_EQ (plugin.m_paramY->get(), 0.5f);
        }
        mouse.release();
        // Every release clears the dragged ball, whether or not the press grabbed one.
        EXPECT_EQ (pad.m_dragBall, 0);
    }
}

TEST_F (Pad, PressOnNothingChangesNothing)
{
    place (0.5f, 0.5f, 0.5f, 0.25f, 0.75f, 0.5f);
    // Clears what place posted, so the Editor checks below see only what the pad posts.
    quiet();
    GestureRecorder x (*plugin.m_paramX);

    // The first press after opening, and one on the second ball's place while pair is off.
    for (const auto at : { juce::Point<float> { 30, 230 }, pixelOf (0.25f, 0.75f) })
    {
        MouseGesture mouse (pad, at);
        mouse.dragTo ({ 200, 200 });
        mouse.release();
    }

    // Lets the hub sort any posts the presses made before the sets are read.
    settle (plugin.m_messageHandler);
    EXPECT_EQ (pad.m_dragBall, 0);
    // The first ball stays selected and grabbed, and its x had no gesture and no value written.
    EXPECT_EQ (pad.m_selectedBall, 1);
    EXPECT_EQ (plugin.m_grabbedBall.load(), 1);
    EXPECT_EQ (x.begins + x.values, 0);
    EXPECT_EQ (plugin.m_paramX2->get(), 0.25f);
    EXPECT_FALSE (plugin.m_messageHandler.isParameterChanged (DataChangeSource::Editor, T::Position));
    EXPECT_FALSE (plugin.m_messageHandler.isParameterChanged (DataChangeSource::Editor, T::Position2));
}

TEST_F (Pad, SecondBallIsGrabbedOnlyWhilePairIsOnAndBecomesTheGrabbedBall)
{
    place (0.5f, 0.5f, 0.5f, 0.25f, 0.75f, 0.5f);
    pad.m_pairOn = true;
    quiet();

    // Pressed on its exact centre, so the press moves nothing: what is pending is the pad's
    // own post of the grab.
    MouseGesture mouse (pad, pixelOf (0.25f, 0.75f));
    EXPECT_EQ (pad.m_dragBall, 2);
    EXPECT_EQ (pad.m_selectedBall, 2);
    EXPECT_EQ (plugin.m_grabbedBall.load(), 2);
    settle (plugin.m_messageHandler);
    // Processor here means Position2 sits in the Editor and Remote sets but not in the Processor
    // set.
    EXPECT_EQ (pendingSource (plugin.m_messageHandler, T::Position2), DataChangeSource::Processor);
    EXPECT_FALSE (plugin.m_messageHandler.isParameterChanged (DataChangeSource::Editor, T::Position));

    // A drag moves the second ball only, written as the window's change.
    mouse.dragTo (pixelOf (0.75f, 0.25f));
    EXPECT_FLOAT_EQ (plugin.m_paramX2->get(), 0.75f);
    EXPECT_FLOAT_EQ (plugin.m_paramY2->get(), 0.25f);
    EXPECT_EQ (plugin.m_paramX->get(), 0.5f);
    // Right after the drag the plugin's change source still reads Processor, while the settled
    // sets name the Editor as the source of Position2.
    EXPECT_EQ (static_cast<DataChangeSource> (plugin.m_changeSource), DataChangeSource::Processor);
    settle (plugin.m_messageHandler);
    EXPECT_EQ (pendingSource (plugin.m_messageHandler, T::Position2), DataChangeSource::Editor);

    mouse.release();
    EXPECT_EQ (pad.m_dragBall, 0);
    EXPECT_EQ (plugin.m_grabbedBall.load(), 2) << "the release keeps the grabbed ball";

    // Pair off: the second ball can no longer be grabbed, and the window keeps editing it
    // until the first ball is grabbed.
    pad.m_pairOn = false;
    // pixelOf (0.75, 0.25) is where the drag left the second ball.
    MouseGesture again (pad, pixelOf (0.75f, 0.25f));
    EXPECT_EQ (pad.m_dragBall, 0);
    EXPECT_EQ (plugin.m_grabbedBall.load(), 2);
    again.release();

    // Grabbing the first ball moves the grabbed ball back to 1.
    MouseGesture first (pad, pixelOf (0.5f, 0.5f));
    EXPECT_EQ (plugin.m_grabbedBall.load(), 1);
    first.release();
}

TEST_F (Pad, WhereTheBallsOverlapThePressGrabsTheFirst)
{
    // The second centre is at 0.55 * 216 + 22 = 140.8, about 11 pixels right of the first, so the
    // press at (140, 130) falls inside both boxes.
    place (0.5f, 0.5f, 0.5f, 0.55f, 0.5f, 0.5f);
    pad.m_pairOn = true;
    MouseGesture mouse (pad, { 140, 130 });
    EXPECT_EQ (pad.m_dragBall, 1);
    EXPECT_EQ (plugin.m_grabbedBall.load(), 1);
    mouse.release();
}

TEST_F (Pad, EachGrabOpensTheBallsGesturesOnceAndTheReleaseClosesThem)
{
    struct Case
    {
        int ball;
        bool alreadyOpenOnX;
    };
    // Ball 1, ball 2, and ball 1 again with a gesture on its x opened by BeginUserGesture before
    // the press.
    for (const auto c : { Case { 1, false }, Case { 2, false }, Case { 1, true } })
    {
        SCOPED_TRACE (juce::String (c.ball) + (c.alreadyOpenOnX ? " with x already open" : ""));
        place (0.25f, 0.25f, 0.5f, 0.75f, 0.75f, 0.5f);
        pad.m_pairOn = true;

        auto* px = c.ball == 1 ? plugin.m_paramX : plugin.m_paramX2;
        auto* py = c.ball == 1 ? plugin.m_paramY : plugin.m_paramY2;
        auto* other = c.ball == 1 ? plugin.m_paramX2 : plugin.m_paramX;
        GestureRecorder x (*px), y (*py), untouched (*other);
        if (c.alreadyOpenOnX)
            BeginUserGesture (px);
        // This is 1 when the gesture was already open, so the press itself must add no begin.
        const int openedBefore = x.begins;

        const auto start = c.ball == 1 ? pixelOf (0.25f, 0.25f) : pixelOf (0.75f, 0.75f);
        // Pressed 3 pixels right of and below the centre, inside the box, so the ball is grabbed
        // and jumps under the pointer.
        MouseGesture mouse (pad, start + juce::Point<float> (3, 3));
        // In every case x has exactly one begin: opened either before the press or by it, never
        // twice.
        EXPECT_EQ (x.begins, 1);
        EXPECT_EQ (y.begins, 1);
        EXPECT_EQ (x.begins - openedBefore, c.alreadyOpenOnX ? 0 : 1);
        EXPECT_TRUE (px->m_userGesture && py->m_userGesture);

        // Each step moves 10 right and 7 up; from (76, 184) or (184, 76) the last point, 50 right
        // and 35 up, is still inside the field, so every step writes a new value.
        for (int step = 1; step <= 5; ++step)
            mouse.dragTo (start + juce::Point<float> (10.0f * step, -7.0f * step));
        EXPECT_EQ (x.begins, 1) << "drags open nothing more";
        EXPECT_EQ (x.ends + y.ends, 0) << "nothing closes while the ball is held";
        EXPECT_GE (x.values, 5);

        mouse.release();
        EXPECT_EQ (x.ends, 1);
        EXPECT_EQ (y.ends, 1);
        for (auto* p : { px, py })
        {
            EXPECT_FALSE (p->m_userGesture);
            EXPECT_EQ (p->m_gestureTicks, 9);
        }
        // The other ball's x sees no gesture and no value.
        EXPECT_EQ (untouched.begins + untouched.ends + untouched.values, 0);
        pad.m_dragBall = 0;
    }
}

TEST_F (Pad, PadDestroyedMidDragClosesTheGesturesItOpened)
{
    GestureRecorder x (*plugin.m_paramX), y (*plugin.m_paramY);
    {
        // A second pad on the same plugin, destroyed at the end of the block while its drag is
        // still held.
        CSurfaceSlider doomed (&plugin);
        doomed.setSize (260, 260);
        MouseGesture mouse (doomed, { 130, 130 });
        mouse.dragTo ({ 150, 110 });
        EXPECT_TRUE (plugin.m_paramX->m_userGesture);
    }
    EXPECT_EQ (x.ends, 1);
    EXPECT_EQ (y.ends, 1);
    EXPECT_FALSE (plugin.m_paramX->m_userGesture || plugin.m_paramY->m_userGesture);
    EXPECT_EQ (plugin.m_paramX->m_gestureTicks, 9);
}

TEST (PadWithoutInstance, DoesNothing)
{
    // With no plugin the pad grabs nothing, and the snapshot shows only the background at (60,
    // 60).
    CSurfaceSlider pad (nullptr);
    pad.setSize (260, 260);
    MouseGesture mouse (pad, { 130, 130 });
    mouse.dragTo ({ 150, 150 });
    EXPECT_EQ (pad.m_dragBall, 0);
    mouse.release();
    const auto image = snapshot (pad);
    EXPECT_EQ (colourAt (image, 60, 60), "FF222222");
}

//==============================================================================
TEST_F (Pad, DrawsTheFieldLinesAndABallSizedByZ)
{
    struct Case
    {
        float x, y, z;
        float radius;
    };
    // The radius grows linearly with z, as 11 + 9 * z: 11 at z 0, 15.5 at z 0.5 and 20 at z 1.
    const Case cases[] = {
        { 0.5f, 0.5f, 0.5f, 15.5f },
        { 0.0f, 0.0f, 0.0f, 11.0f },
        { 1.0f, 1.0f, 1.0f, 20.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.x) + ", " + juce::String (c.y) + ", z " + juce::String (c.z));
        place (c.x, c.y, c.z, 0.5f, 0.5f, 0.5f);
        const auto image = snapshot (pad, "pad-z" + juce::String (c.z));

        // Pixels 1.5 inside the radius on each side must be ball colour, and pixels 1.5 outside
        // must not be; at z 0.5 that is 14 and 17 pixels from the centre.
        const auto centre = pixelOf (c.x, c.y);
        // Probed across the centre's row; the number sits in the middle.
        for (const float dx : { -(c.radius - 1.5f), c.radius - 1.5f })
            EXPECT_EQ (colourAt (image, static_cast<int> (centre.x + dx), static_cast<int> (centre.y)), "FFFFCC41") << dx;
        for (const float dx : { -(c.radius + 1.5f), c.radius + 1.5f })
            EXPECT_NE (colourAt (image, static_cast<int> (centre.x + dx), static_cast<int> (centre.y)), "FFFFCC41") << dx;
        // A tolerance of 0x08 per channel is allowed when counting halo pixels over the whole
        // image.
        EXPECT_EQ (countPixels (image, image.getBounds(), halo, 0x08), 0) << "no halo while pair is off";
    }

    // The frame, the cross through the middle and the empty field.
    place (0.25f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f);
    // The second ball sits on the centre, so the background beside the centre dot also shows that
    // it is not drawn while pair is off.
    const auto image = snapshot (pad, "pad-field");
    // Lines on whole pixels may come out one step short of full cover.
    const auto isLine = [&image] (int x, int y) { return countPixels (image, { x, y, 1, 1 }, juce::Colour (0xFF424242), 1) == 1; };
    // Frame lines are at columns 0 and 259, and the cross lines cover pixels 129 and 130 on both
    // axes, all in the colour 0xFF424242.
    EXPECT_TRUE (isLine (0, 60)) << "frame, left";
    EXPECT_TRUE (isLine (259, 200)) << "frame, right";
    EXPECT_TRUE (isLine (129, 40) && isLine (130, 40)) << "vertical line";
    EXPECT_TRUE (isLine (200, 129) && isLine (200, 130)) << "horizontal line";
    EXPECT_TRUE (isLine (131, 131)) << "centre dot";
    EXPECT_EQ (colourAt (image, 200, 60), "FF222222");
    EXPECT_EQ (colourAt (image, 133, 133), "FF222222") << "beside the dot";
}

TEST_F (Pad, WithPairOnTheSelectedBallHasTheHaloAndALinkJoinsTheBalls)
{
    // Both balls share y 0.625, so the link is horizontal; the first has z 0.5 and radius 15.5,
    // the second has z 1 and radius 20.
    place (0.25f, 0.625f, 0.5f, 0.875f, 0.625f, 1.0f);
    pad.m_pairOn = true;

    struct Case
    {
        int selected;
        juce::Point<float> haloCentre, plainCentre;
        float haloRadius, plainRadius;
    };
    const Case cases[] = {
        { 1, pixelOf (0.25f, 0.625f), pixelOf (0.875f, 0.625f), 15.5f, 20.0f },
        { 2, pixelOf (0.875f, 0.625f), pixelOf (0.25f, 0.625f), 20.0f, 15.5f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.selected);
        pad.m_selectedBall = c.selected;
        const auto image = snapshot (pad, "pad-pair-selected-" + juce::String (c.selected));

        // Above each centre: ball, then halo ring (5 pixels) or background.
        const auto probe = [&] (juce::Point<float> centre, float dy) { return colourAt (image, static_cast<int> (centre.x), static_cast<int> (centre.y - dy)); };
        EXPECT_EQ (probe (c.haloCentre, c.haloRadius - 1.5f), "FFFFCC41");
        // Halo colour 2.5 beyond the radius and background 6.5 beyond it place the ring within
        // those 5 pixels.
        EXPECT_EQ (probe (c.haloCentre, c.haloRadius + 2.5f), "FFCECECE");
        EXPECT_EQ (probe (c.haloCentre, c.haloRadius + 6.5f), "FF222222");
        EXPECT_EQ (probe (c.plainCentre, c.plainRadius - 1.5f), "FFFFCC41");
        EXPECT_EQ (probe (c.plainCentre, c.plainRadius + 2.5f), "FF222222");

        // The link line between the balls, clear of both.
        const auto mid = (c.haloCentre + c.plainCentre) / 2.0f;
        // The pixel row above the midpoint and the row on it are averaged, since the line may fall
        // across both rows.
        const auto linePixel = image.getPixelAt (static_cast<int> (mid.x), static_cast<int> (mid.y) - 1)
                                   .interpolatedWith (image.getPixelAt (static_cast<int> (mid.x), static_cast<int> (mid.y)), 0.5f);
        // Red minus blue tells amber (FF, CC, 41) apart from the grey halo and the background,
        // whose channels are equal.
        EXPECT_GT (linePixel.getRed() - linePixel.getBlue(), 0x20) << "amber on the line";
        // The background 6 pixels below the midpoint shows that the line stays thin.
        EXPECT_EQ (colourAt (image, static_cast<int> (mid.x), static_cast<int> (mid.y) + 6), "FF222222");
    }

    pad.m_pairOn = false;
    pad.m_selectedBall = 2;
    const auto image = snapshot (pad);
    // Drawing with pair off resets the selected ball to 1.
    EXPECT_EQ (pad.m_selectedBall, 1) << "with pair off the first ball is the selected one";
    EXPECT_EQ (countPixels (image, image.getBounds(), halo, 0x08), 0);
}

TEST_F (Pad, BallsShowTheObjectNumberAndTheNextOne)
{
    // The second ball, showing n + 1, must look exactly like a first ball numbered n + 1 in
    // the same place, and unlike one numbered n.
    const auto ballAt = [this] (int objectNumber, bool pairOn) {
        // Each snapshot comes from a new pad on the same plugin, so only the number and pair
        // settings differ.
        CSurfaceSlider other (&plugin);
        other.setSize (260, 260);
        other.m_objectNumber = objectNumber;
        other.m_pairOn = pairOn;
        return snapshot (other, "pad-number-" + juce::String (objectNumber) + (pairOn ? "-pair" : ""));
    };
    // An 11 by 11 square round pixel (184, 76), where the number sits inside the ball.
    const auto inner = juce::Rectangle<float> (11.0f, 11.0f).withCentre (pixelOf (0.75f, 0.75f)).toNearestInt();

    for (const int n : { 7, 128 })
    {
        SCOPED_TRACE (n);
        // The pair snapshot has the second ball at (0.75, 0.75); the first ball is then moved
        // there for the single-ball snapshots.
        place (0.25f, 0.25f, 0.5f, 0.75f, 0.75f, 0.5f);
        const auto pair = ballAt (n, true);
        place (0.75f, 0.75f, 0.5f, 0.5f, 0.5f, 0.5f);
        EXPECT_TRUE (samePixels (pair, ballAt (n + 1, false), inner));
        EXPECT_FALSE (samePixels (pair, ballAt (n, false), inner));
    }
}
