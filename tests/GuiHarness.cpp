/*
 * Provides what the GUI tests use to drive and inspect JUCE components with no display. Mouse
 * gestures are built from synthesised events and handed straight to a component's handlers in
 * press, drag, release order. Rendering goes either through the component's own snapshot or
 * through a caller's painter into a fresh ARGB image, and either can be written out as PNG. Pixel
 * probes count or compare colours inside rectangles. RepaintCounter takes the component's
 * cached-image slot to count invalidations, and a recording graphics context replays painting to
 * read back the text runs it draws.
 */
#include "GuiHarness.h"

#include <cstdlib>
#include <map>
#include <vector>

namespace quorv::test
{
// Event and originating component are both target, so position and downPosition stay in target's
// coordinates. Event time and press time are the same instant, and the click count is 1. The final
// flag marks a drag whenever the pointer has left the press point: pressed at (10, 5), an event at
// (10, 5) is not a drag but one at (12, 5) is.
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

// Building a gesture already delivers mouseDown. down then stays fixed as the press point for
// every later event.
MouseGesture::MouseGesture (juce::Component& c, juce::Point<float> at)
    : target (c)
    , down (at)
    , last (at)
{
    target.mouseDown (mouseEvent (target, at, at));
}

void MouseGesture::dragTo (juce::Point<float> at)
{
    // last keeps the newest pointer position so that release reports the mouse-up where the drag
    // ended.
    last = at;
    target.mouseDrag (mouseEvent (target, at, down));
}

void MouseGesture::release()
{
    // With no drag before it, the up event lands on the press point and is not marked as dragged,
    // because last still equals down.
    target.mouseUp (mouseEvent (target, last, down));
}

void typeInto (juce::TextEditor& field, const juce::String& text)
{
    // Each character is inserted on its own, so the editor's input filter judges them one by one
    // as keystrokes would. A character the filter refuses is dropped without stopping the ones
    // after it.
    for (const auto c : text)
        field.insertTextAtCaret (juce::String::charToString (c));
}

namespace
{
// Writes only when the environment variable is set and a name was given, so unnamed images stay in
// memory. The old file is deleted first because FileOutputStream appends to an existing file. If
// the stream does not open, nothing is written and no error is raised.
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
    // Captures the whole local area at scale 1, so image pixel (x, y) is component pixel (x, y),
    // as the probes in the tests assume.
    auto image = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    writeIfAsked (image, name);
    return image;
}

juce::Image render (int width, int height, const std::function<void (juce::Graphics&)>& painter, const juce::String& name)
{
    // The image starts cleared to transparent, so anything the painter leaves untouched reads back
    // as 00000000.
    juce::Image image (juce::Image::ARGB, width, height, true);
    {
        // The Graphics lives only in this block, so it is gone before the image is written or
        // returned.
        juce::Graphics g (image);
        painter (g);
    }
    writeIfAsked (image, name);
    return image;
}

juce::String colourAt (const juce::Image& image, int x, int y)
{
    // Passing true includes alpha, giving eight hex digits in AARRGGBB order.
    return image.getPixelAt (x, y).toDisplayString (true);
}

namespace
{
// Each colour channel is compared on its own by absolute difference, and colour's own alpha is
// ignored. The pixel must also reach minimumAlpha, which by default only fully opaque pixels do.
// With tolerance 8, a red of 0x7F against 0x7A passes (difference 5), while 0x83 against 0x7A
// fails (difference 9).
bool matches (juce::Colour pixel, juce::Colour colour, int tolerance, int minimumAlpha = 0xFF)
{
    return pixel.getAlpha() >= minimumAlpha && std::abs (pixel.getRed() - colour.getRed()) <= tolerance && std::abs (pixel.getGreen() - colour.getGreen()) <= tolerance && std::abs (pixel.getBlue() - colour.getBlue()) <= tolerance;
}
} // namespace

int countPixels (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    int count = 0;
    // Clipping to the image lets callers pass areas partly or wholly outside it; an area that does
    // not overlap the image counts 0.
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
    // Flooring maps (17.6, 4.2) to pixel (17, 4). The 3 by 3 square from (16, 3) then covers every
    // pixel within one of it, and countPixels trims that square at the image edges.
    const auto x = static_cast<int> (std::floor (at.x));
    const auto y = static_cast<int> (std::floor (at.y));
    return countPixels (image, { x - 1, y - 1, 3, 3 }, colour, tolerance) > 0;
}

bool samePixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    // Compares exact ARGB values with no tolerance and returns at the first pixel that differs.
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

RepaintCounter& RepaintCounter::installOn (juce::Component& component)
{
    // setCachedComponentImage hands ownership to the component, so the returned reference is valid
    // only while the component keeps this counter as its cached image.
    auto* counter = new RepaintCounter (component);
    component.setCachedComponentImage (counter);
    return *counter;
}

void RepaintCounter::paint (juce::Graphics& g)
{
    // Paints straight through the component's normal painting, so installing the counter changes
    // only what is counted, not what is drawn.
    component.paintEntireComponent (g, false);
}

bool RepaintCounter::invalidateAll()
{
    // A whole-component invalidation and a rectangle invalidation each count as one repaint.
    // Returning true reports the request as handled.
    ++repaints;
    return true;
}

bool RepaintCounter::invalidate (const juce::Rectangle<int>&)
{
    ++repaints;
    return true;
}

namespace
{
// Paints into an image like the screen, so that clipping hides what the screen would hide, and
// notes every glyph on its way there.
class TextRecorder final : public juce::LowLevelGraphicsContext
{
public:
    // A zero width or height is raised to 1 so the image always exists. inner is the software
    // renderer that draws into that image.
    TextRecorder (int width, int height)
        : image (juce::Image::ARGB, juce::jmax (1, width), juce::jmax (1, height), true)
        , inner (image)
    {
    }

    bool isVectorDevice() const override { return false; }
    void setOrigin (juce::Point<int> o) override
    {
        // transform mirrors the renderer's accumulated transform so that glyph positions can be
        // mapped to image coordinates. Each new origin or transform is applied before those
        // already held, as nested drawing composes.
        transform = juce::AffineTransform::translation (o).followedBy (transform);
        inner.setOrigin (o);
    }
    void addTransform (const juce::AffineTransform& t) override
    {
        transform = t.followedBy (transform);
        inner.addTransform (t);
    }
    float getPhysicalPixelScaleFactor() override { return inner.getPhysicalPixelScaleFactor(); }
    bool clipToRectangle (const juce::Rectangle<int>& r) override { return inner.clipToRectangle (r); }
    bool clipToRectangleList (const juce::RectangleList<int>& r) override { return inner.clipToRectangleList (r); }
    void excludeClipRectangle (const juce::Rectangle<int>& r) override { inner.excludeClipRectangle (r); }
    void clipToPath (const juce::Path& p, const juce::AffineTransform& t) override { inner.clipToPath (p, t); }
    void clipToImageAlpha (const juce::Image& i, const juce::AffineTransform& t) override { inner.clipToImageAlpha (i, t); }
    bool clipRegionIntersects (const juce::Rectangle<int>& r) override { return inner.clipRegionIntersects (r); }
    juce::Rectangle<int> getClipBounds() const override { return inner.getClipBounds(); }
    bool isClipEmpty() const override { return inner.isClipEmpty(); }
    void saveState() override
    {
        // The transform is pushed and popped in step with the renderer's state stack, so leaving a
        // translated child brings the glyph mapping back as well. A restore with nothing saved
        // leaves transform as it is.
        saved.push_back (transform);
        inner.saveState();
    }
    void restoreState() override
    {
        if (! saved.empty())
        {
            transform = saved.back();
            saved.pop_back();
        }
        inner.restoreState();
    }
    void beginTransparencyLayer (float opacity) override { inner.beginTransparencyLayer (opacity); }
    void endTransparencyLayer() override { inner.endTransparencyLayer(); }
    void setFill (const juce::FillType& f) override { inner.setFill (f); }
    void setOpacity (float o) override { inner.setOpacity (o); }
    void setInterpolationQuality (juce::Graphics::ResamplingQuality q) override { inner.setInterpolationQuality (q); }
    void fillRect (const juce::Rectangle<int>& r, bool replace) override { inner.fillRect (r, replace); }
    void fillRect (const juce::Rectangle<float>& r) override { inner.fillRect (r); }
    void fillRectList (const juce::RectangleList<float>& r) override { inner.fillRectList (r); }
    void fillPath (const juce::Path& p, const juce::AffineTransform& t) override { inner.fillPath (p, t); }
    void drawImage (const juce::Image& i, const juce::AffineTransform& t) override { inner.drawImage (i, t); }
    void drawLine (const juce::Line<float>& l) override { inner.drawLine (l); }
    void setFont (const juce::Font& f) override { inner.setFont (f); }
    const juce::Font& getFont() override { return inner.getFont(); }

    void drawGlyph (int glyphNumber, const juce::AffineTransform& t) override
    {
        const auto& font = inner.getFont();
        // Where the glyph lands on the screen, so that runs are told apart across origins.
        const auto at = juce::Point<float> (t.getTranslationX(), t.getTranslationY()).transformedBy (transform);
        note (characterOf (font, glyphNumber), font, at);
        // The glyph is still drawn, so clipping and any later pixel probes behave as they would on
        // screen.
        inner.drawGlyph (glyphNumber, t);
    }

    DrawnText result()
    {
        // A run is only added when a later glyph breaks it, so the last run must be closed here or
        // it would be lost.
        closeRun();
        return drawn;
    }

private:
    // Glyphs of one line follow each other rightwards on one baseline in one font; anything
    // else starts another run. A space between words is narrower than a line is high.
    void note (juce::juce_wchar c, const juce::Font& font, juce::Point<float> at)
    {
        // Take a 14-pixel font. A glyph at x 40 after one at x 32 on the same baseline continues
        // the run. One at x 70 starts a new run, since 38 is not under 28, and so does one half a
        // pixel or more off the baseline, or any step leftwards.
        const bool sameRun = run.isNotEmpty() && font == runFont && std::abs (at.y - last.y) < 0.5f && at.x > last.x && at.x - last.x < 2.0f * font.getHeight();
        if (! sameRun)
            closeRun();
        run += juce::String::charToString (c);
        runFont = font;
        last = at;
        // narrowestScale starts at 1 and only falls, so a single squeezed glyph anywhere in the
        // painting shows in the result.
        drawn.narrowestScale = juce::jmin (drawn.narrowestScale, font.getHorizontalScale());
    }

    void closeRun()
    {
        if (run.isNotEmpty())
            drawn.runs.add (run);
        run.clear();
    }

    juce::juce_wchar characterOf (const juce::Font& font, int glyphNumber)
    {
        // The map is keyed by the raw typeface pointer. keep holds a reference to each typeface so
        // that none is freed and its address reused by another while the recorder lives.
        auto typeface = font.getTypefacePtr();
        auto& glyphs = characters[typeface.get()];
        if (glyphs.empty())
        {
            keep.add (typeface);
            juce::String printable;
            // Once per typeface, lays out the printable characters from '!' to '~' and records the
            // glyph number each one produced, giving a reverse map from glyph to character. Any
            // glyph outside that set reads back as '?'.
            for (juce::juce_wchar c = 0x21; c < 0x7f; ++c)
                printable += juce::String::charToString (c);
            juce::Array<int> numbers;
            juce::Array<float> offsets;
            typeface->getGlyphPositions (printable, numbers, offsets);
            // Stops at the shorter of the two lists in case layout gives a different number of
            // glyphs than characters. When two characters share a glyph, emplace keeps the first.
            for (int i = 0; i < numbers.size() && i < printable.length(); ++i)
                glyphs.emplace (numbers[i], printable[i]);
        }
        const auto it = glyphs.find (glyphNumber);
        return it != glyphs.end() ? it->second : juce::juce_wchar ('?');
    }

    juce::Image image;
    juce::LowLevelGraphicsSoftwareRenderer inner;
    juce::AffineTransform transform;
    std::vector<juce::AffineTransform> saved;
    std::map<juce::Typeface*, std::map<int, juce::juce_wchar>> characters;
    juce::ReferenceCountedArray<juce::Typeface> keep;
    DrawnText drawn;
    juce::String run;
    juce::Font runFont;
    juce::Point<float> last;
};
} // namespace

DrawnText drawnText (juce::Component& component)
{
    // Passing true ignores the component's alpha level. paintEntireComponent paints children as
    // well, so their text is recorded in painting order.
    TextRecorder recorder (component.getWidth(), component.getHeight());
    {
        juce::Graphics g (recorder);
        component.paintEntireComponent (g, true);
    }
    return recorder.result();
}

SliderSpy::SliderSpy (juce::Slider& s)
    : slider (s)
{
    // The spy listens from construction until its destructor removes it, so the slider must
    // outlive the spy.
    slider.addListener (this);
}

SliderSpy::~SliderSpy()
{
    slider.removeListener (this);
}
} // namespace quorv::test
