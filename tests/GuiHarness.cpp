#include "GuiHarness.h"

#include <cstdlib>

namespace quorv::test
{
juce::MouseEvent mouseEvent (juce::Component& target, juce::Point<float> position, juce::Point<float> downPosition)
{
    const auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(),
             position,
             juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
             juce::MouseInputSource::defaultPressure,
             juce::MouseInputSource::defaultOrientation,
             juce::MouseInputSource::defaultRotation,
             juce::MouseInputSource::defaultTiltX,
             juce::MouseInputSource::defaultTiltY,
             &target,
             &target,
             now,
             downPosition,
             now,
             1,
             position != downPosition };
}

MouseGesture::MouseGesture (juce::Component& c, juce::Point<float> at)
    : target (c)
    , down (at)
    , last (at)
{
    target.mouseDown (mouseEvent (target, at, at));
}

void MouseGesture::dragTo (juce::Point<float> at)
{
    last = at;
    target.mouseDrag (mouseEvent (target, at, down));
}

void MouseGesture::release()
{
    target.mouseUp (mouseEvent (target, last, down));
}

void typeInto (juce::TextEditor& field, const juce::String& text)
{
    for (const auto c : text)
        field.insertTextAtCaret (juce::String::charToString (c));
}

namespace
{
void writeIfAsked (const juce::Image& image, const juce::String& name)
{
    const char* dir = std::getenv ("QUORVANE_SNAPSHOT_DIR");
    if (dir == nullptr || name.isEmpty())
        return;

    const auto file = juce::File (dir).getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (out.openedOk())
        juce::PNGImageFormat().writeImageToStream (image, out);
}
} // namespace

juce::Image snapshot (juce::Component& component, const juce::String& name)
{
    auto image = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    writeIfAsked (image, name);
    return image;
}

juce::Image render (int width, int height, const std::function<void (juce::Graphics&)>& painter, const juce::String& name)
{
    juce::Image image (juce::Image::ARGB, width, height, true);
    {
        juce::Graphics g (image);
        painter (g);
    }
    writeIfAsked (image, name);
    return image;
}

juce::String colourAt (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y).toDisplayString (true);
}

namespace
{
bool matches (juce::Colour pixel, juce::Colour colour, int tolerance, int minimumAlpha = 0xFF)
{
    return pixel.getAlpha() >= minimumAlpha && std::abs (pixel.getRed() - colour.getRed()) <= tolerance && std::abs (pixel.getGreen() - colour.getGreen()) <= tolerance && std::abs (pixel.getBlue() - colour.getBlue()) <= tolerance;
}
} // namespace

int countPixels (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    int count = 0;
    const auto clipped = area.getIntersection (image.getBounds());
    for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        for (int x = clipped.getX(); x < clipped.getRight(); ++x)
            if (matches (image.getPixelAt (x, y), colour, tolerance))
                ++count;
    return count;
}

int countInk (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
{
    int count = 0;
    const auto clipped = area.getIntersection (image.getBounds());
    for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        for (int x = clipped.getX(); x < clipped.getRight(); ++x)
            if (matches (image.getPixelAt (x, y), colour, 0x18, 0x60))
                ++count;
    return count;
}

bool colourNear (const juce::Image& image, juce::Point<float> at, juce::Colour colour, int tolerance)
{
    const auto x = static_cast<int> (std::floor (at.x));
    const auto y = static_cast<int> (std::floor (at.y));
    return countPixels (image, { x - 1, y - 1, 3, 3 }, colour, tolerance) > 0;
}

bool samePixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

SliderSpy::SliderSpy (juce::Slider& s)
    : slider (s)
{
    slider.addListener (this);
}

SliderSpy::~SliderSpy()
{
    slider.removeListener (this);
}
} // namespace quorv::test
