/*
 * Draws the position pad and turns presses and drags on it into writes of the plug-in's x and y
 * parameters for one of two balls. Pixels and parameter values map through the same rectangle,
 * inset by kMargin on every side: positionFromPixel undoes centreOf inside that rectangle, with y
 * running upward. A press picks a ball by a fixed square around its centre, marks it grabbed on
 * the plug-in, tells the message handler which position changed, opens host gestures on its x and
 * y and moves it under the pointer. Drags keep moving it and the release closes the gestures.
 * paint reads the parameters afresh each time it runs.
 */
#include "SurfaceSlider.h"

#include "PluginProcessor.h"

#include <array>

namespace quorv
{
namespace
{
using I = AutomationParameterIndex;

// Ball centres travel inside this margin, so a ball at the edge stays whole on the pad.
constexpr int kMargin = 22;
// Side of the square around a ball's centre that a press must land in, whatever size the ball is
// drawn at.
constexpr int kHitSize = 50;
constexpr float kHaloWidth = 5.0f;

const juce::Colour kBackground { 0xFF222222 };
const juce::Colour kLines { 0xFF424242 };
const juce::Colour kBall { 0xFFFFCC41 };
const juce::Colour kBallText { 0xFF222222 };
const juce::Colour kHalo { 0xFFCECECE };

// The inverse of centreOf for one axis, clamped to 0 to 1: on a 200-pixel side the span is 200 -
// 44 = 156, so pixel 100 gives 78 / 156 = 0.5, and any pixel inside the margin gives 0 or 1.
float positionFromPixel (int pixel, int size) noexcept
{
    return juce::jlimit (0.0f, 1.0f, static_cast<float> (pixel - kMargin) / static_cast<float> (size - 2 * kMargin));
}

// y is flipped so that 1 is at the top: on a 200 × 200 pad, (0.5, 1) lands at (100, 22).
juce::Point<float> centreOf (float x, float y, int w, int h) noexcept
{
    return { x * static_cast<float> (w - 2 * kMargin) + kMargin,
             (1.0f - y) * static_cast<float> (h - 2 * kMargin) + kMargin };
}

bool hits (juce::Point<float> centre, int px, int py) noexcept
{
    // The square is truncated to whole pixels: a centre at (100, 100) hits pixels 75 to 124 on
    // each axis.
    const int left = static_cast<int> (centre.x - kHitSize / 2);
    const int top = static_cast<int> (centre.y - kHitSize / 2);
    return left <= px && px < left + kHitSize && top <= py && py < top + kHitSize;
}

// z from 0 to 1 gives a radius from 11 to 20 pixels; the halo adds kHaloWidth, so up to 25.
float radiusFor (float z) noexcept
{
    return 9.0f * z + 11.0f;
}

void fillCircle (juce::Graphics& g, juce::Point<float> centre, float radius)
{
    g.fillEllipse (centre.x - radius, centre.y - radius, 2.0f * radius, 2.0f * radius);
}

void paintBall (juce::Graphics& g, juce::Point<float> centre, float z, bool halo, int number)
{
    const float r = radiusFor (z);
    if (halo)
    {
        g.setColour (kHalo);
        fillCircle (g, centre, r + kHaloWidth);
    }
    g.setColour (kBall);
    fillCircle (g, centre, r);

    // The number is fitted on one line into the ball's bounding square, truncated to whole pixels.
    const int side = static_cast<int> (2.0f * r);
    g.setColour (kBallText);
    g.drawFittedText (juce::String (number),
                      { static_cast<int> (centre.x - r), static_cast<int> (centre.y - r), side, side },
                      juce::Justification::centred,
                      1,
                      0.0f);
}
} // namespace

CSurfaceSlider::CSurfaceSlider (CPlugin* plugin)
    : m_plugin (plugin)
{
}

CSurfaceSlider::~CSurfaceSlider()
{
    // A pad that goes away in the middle of a drag still closes the gestures it opened:
    // otherwise the host would see them open for ever and the controller's tick, which
    // leaves a window gesture alone, would never end them.
    if (m_dragBall == 1 || m_dragBall == 2)
        CloseGestures (m_dragBall);
}

void CSurfaceSlider::OpenGestures (int ball)
{
    const auto& parameters = m_plugin->getParameters();
    // Any ball number but 2 selects X and Y. Callers have already checked m_plugin, which is not
    // tested here.
    for (const auto index : ball == 2 ? std::array { I::X2, I::Y2 } : std::array { I::X, I::Y })
        BeginUserGesture (parameters[static_cast<int> (index)]);
}

void CSurfaceSlider::CloseGestures (int ball)
{
    // Without a plug-in there are no parameters whose gestures could be closed.
    if (m_plugin == nullptr)
        return;

    const auto& parameters = m_plugin->getParameters();
    for (const auto index : ball == 2 ? std::array { I::X2, I::Y2 } : std::array { I::X, I::Y })
        EndUserGesture (parameters[static_cast<int> (index)]);
}

void CSurfaceSlider::mouseDown (const juce::MouseEvent& e)
{
    if (m_plugin == nullptr)
        return;

    const int mx = juce::roundToInt (e.position.x);
    const int my = juce::roundToInt (e.position.y);
    const int w = getWidth(), h = getHeight();

    // The first ball wins where the two overlap.
    if (hits (centreOf (m_plugin->m_paramX->get(), m_plugin->m_paramY->get(), w, h), mx, my))
        m_dragBall = m_selectedBall = 1;
    else if (m_pairOn && hits (centreOf (m_plugin->m_paramX2->get(), m_plugin->m_paramY2->get(), w, h), mx, my))
        m_dragBall = m_selectedBall = 2;

    // mouseUp resets m_dragBall, so here it is nonzero only when a ball was hit; a press elsewhere
    // changes neither the selection nor any parameter.
    if (m_dragBall == 0)
        return;

    // The plug-in learns which ball is held, and the message handler which of the two positions
    // changed, before the gestures open and the first value is written.
    m_plugin->m_grabbedBall = m_selectedBall;
    m_plugin->m_messageHandler.setParameterChanged (DataChangeSource::Processor,
                                                    m_selectedBall == 2 ? DataChangeType::Position2 : DataChangeType::Position);

    OpenGestures (m_dragBall);

    // The ball jumps so that its centre is under the pointer.
    MoveDraggedBall (mx, my);
}

void CSurfaceSlider::mouseDrag (const juce::MouseEvent& e)
{
    // Drags that began on neither ball, and any drag while m_plugin is null, write nothing.
    if ((m_dragBall != 1 && m_dragBall != 2) || m_plugin == nullptr)
        return;

    // e.x and e.y are the event's whole-pixel position, as mouseDown's rounding gives on the
    // press.
    MoveDraggedBall (e.x, e.y);
}

void CSurfaceSlider::MoveDraggedBall (int px, int py)
{
    const bool second = m_dragBall == 2;
    // Pixel rows grow downward and y grows upward, hence 1 minus: on a 200-pixel pad row 22 gives
    // 1 and row 178 gives 0.
    m_plugin->SetParameterValue (DataChangeSource::Editor, second ? I::X2 : I::X, positionFromPixel (px, getWidth()));
    m_plugin->SetParameterValue (DataChangeSource::Editor, second ? I::Y2 : I::Y, 1.0f - positionFromPixel (py, getHeight()));
}

void CSurfaceSlider::mouseUp (const juce::MouseEvent&)
{
    if (m_dragBall == 1 || m_dragBall == 2)
        CloseGestures (m_dragBall);
    // Reset in every case, so the next press starts with no ball held.
    m_dragBall = 0;
}

void CSurfaceSlider::paint (juce::Graphics& g)
{
    const auto w = static_cast<float> (getWidth());
    const auto h = static_cast<float> (getHeight());

    juce::Path frame;
    frame.addRectangle (0.0f, 0.0f, w, h);
    g.setColour (kBackground);
    g.fillPath (frame);
    g.setColour (kLines);
    g.strokePath (frame, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

    g.drawLine ({ 0.0f, h / 2.0f, w, h / 2.0f }, 2.0f);
    g.drawLine ({ w / 2.0f, 0.0f, w / 2.0f, h }, 2.0f);
    g.fillEllipse (w / 2.0f - 3.0f, h / 2.0f - 3.0f, 6.0f, 6.0f);

    if (m_plugin == nullptr)
        return;

    // Clamping the centre to the margin keeps a ball drawn inside the pad even for a value outside
    // 0 to 1.
    const auto limited = [w, h] (float x, float y) {
        const auto c = centreOf (x, y, static_cast<int> (w), static_cast<int> (h));
        return juce::Point<float> { juce::jlimit (static_cast<float> (kMargin), w - kMargin, c.x),
                                    juce::jlimit (static_cast<float> (kMargin), h - kMargin, c.y) };
    };

    const auto c1 = limited (m_plugin->m_paramX->get(), m_plugin->m_paramY->get());
    const float z1 = m_plugin->m_paramZ->get();

    if (! m_pairOn)
    {
        // With the pair off the selection returns to the first ball, so switching the pair on
        // shows the halo there.
        m_selectedBall = 1;
    }
    else
    {
        const auto c2 = limited (m_plugin->m_paramX2->get(), m_plugin->m_paramY2->get());
        // The connecting line is drawn before either ball, so both balls cover its ends.
        g.setColour (kBall);
        g.drawLine ({ c1, c2 });
        // The second ball is labelled one above the object number.
        paintBall (g, c2, m_plugin->m_paramZ2->get(), m_selectedBall == 2, m_objectNumber + 1);
    }

    // The first ball is drawn over the second.
    paintBall (g, c1, z1, m_pairOn && m_selectedBall == 1, m_objectNumber);
}
} // namespace quorv
