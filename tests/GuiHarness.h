#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// What the window tests need to drive controls without a display: synthesised mouse events,
// rendering to an image, and pixel probes. The test thread is JUCE's message thread; queued
// notifications arrive while waitUntil (TestHelpers.h) pumps the message loop.
namespace quorv::test
{
// A mouse event on target at position (target's coordinates), with the left button held and
// the press made at downPosition, as the framework hands it to mouseDown/mouseDrag/mouseUp.
juce::MouseEvent mouseEvent (juce::Component& target, juce::Point<float> position, juce::Point<float> downPosition);

// One press-drag-release of the left button on a component, delivered straight to its mouse
// handlers.
class MouseGesture final
{
public:
    MouseGesture (juce::Component& target, juce::Point<float> at);
    void dragTo (juce::Point<float> at);
    void release();

private:
    juce::Component& target;
    juce::Point<float> down, last;
};

// Types text into a field one character at a time, through the field's input filter, as keys
// would.
void typeInto (juce::TextEditor& field, const juce::String& text);

// Renders the component (and its children) as the screen would show it. When the environment
// variable QUORVANE_SNAPSHOT_DIR names a folder, the image is also written there as name.png,
// so that a person can look at it.
juce::Image snapshot (juce::Component& component, const juce::String& name = {});

// Renders only what paint (or paintButton) draws, through a caller-supplied painter.
juce::Image render (int width, int height, const std::function<void (juce::Graphics&)>& painter, const juce::String& name = {});

// The colour of a pixel as "AARRGGBB", so that failures read like the palette.
juce::String colourAt (const juce::Image& image, int x, int y);

// Pixels inside area that are opaque and within tolerance (per channel) of colour.
int countPixels (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 0);

// Pixels inside area of text drawn in colour on a transparent background: antialiased glyphs
// are mostly partly transparent, so any pixel with enough cover and the colour counts.
int countInk (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour);

// Whether a pixel near (x, y) (within one pixel) is opaque and within tolerance of colour:
// for thin antialiased strokes, whose centre may fall between pixels.
bool colourNear (const juce::Image& image, juce::Point<float> at, juce::Colour colour, int tolerance = 8);

// Whether two images hold the same pixels inside area.
bool samePixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area);

// Counts the repaints asked of a component. It is installed as the component's cached image,
// which the framework tells of every repaint, and paints the component as usual; the component
// owns it.
class RepaintCounter final : public juce::CachedComponentImage
{
public:
    static RepaintCounter& installOn (juce::Component& component);

    void paint (juce::Graphics& g) override;
    bool invalidateAll() override;
    bool invalidate (const juce::Rectangle<int>&) override;
    void releaseResources() override {}

    int repaints = 0;

private:
    explicit RepaintCounter (juce::Component& c)
        : component (c)
    {
    }

    juce::Component& component;
};

// The text that painting a component draws, read back from the glyphs that reach the screen:
// each run of glyphs drawn together on one line, as the characters they show, and the
// narrowest sideways squeeze of any glyph. Spaces are never drawn, so runs have none; a text
// cut short ends in the "..." that replaces what did not fit, or just ends early.
struct DrawnText
{
    juce::StringArray runs;
    float narrowestScale = 1.0f;
};

DrawnText drawnText (juce::Component& component);

// Records what a slider's listeners hear.
class SliderSpy final : public juce::Slider::Listener
{
public:
    explicit SliderSpy (juce::Slider& s);
    ~SliderSpy() override;

    void sliderValueChanged (juce::Slider*) override { ++values; }
    void sliderDragStarted (juce::Slider*) override { ++dragStarts; }
    void sliderDragEnded (juce::Slider*) override { ++dragEnds; }

    int values = 0, dragStarts = 0, dragEnds = 0;

private:
    juce::Slider& slider;
};
} // namespace quorv::test
