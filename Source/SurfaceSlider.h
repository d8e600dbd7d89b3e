#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorv
{
class CPlugin;

// The square position pad: the instance's first position as a ball, and while the pair is on
// its second position as another, x to the right, y upward, z as the ball's size. Grabbing a
// ball makes it the instance's grabbed ball and holds a host gesture open on its x and y until
// the release. The window sets m_pairOn and m_objectNumber and repaints the pad; the pad never
// repaints itself.
class CSurfaceSlider final : public juce::Component
{
public:
    explicit CSurfaceSlider (CPlugin* plugin);
    ~CSurfaceSlider() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    CPlugin* m_plugin;
    bool m_pairOn = false;
    int m_objectNumber = 0;
    // The ball held by the mouse: 0 none, 1 the first, 2 the second.
    int m_dragBall = 0;
    // The ball last grabbed, which carries the halo while the pair is on.
    int m_selectedBall = 1;

private:
    void OpenGestures (int ball);
    void CloseGestures (int ball);
    // Writes the position under the pixel into the dragged ball's x and y.
    void MoveDraggedBall (int px, int py);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CSurfaceSlider)
};
} // namespace quorv
