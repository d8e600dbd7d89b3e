/*
 * Checks that the embedded logo decodes as a 50 by 43 image with an alpha channel, and that it has
 * both fully transparent and fully opaque pixels.
 */
#include <BinaryData.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

TEST (Logo, IsEmbeddedAsA50By43ImageWithTransparency)
{
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);
    ASSERT_TRUE (logo.isValid());
    EXPECT_EQ (logo.getWidth(), 50);
    EXPECT_EQ (logo.getHeight(), 43);
    EXPECT_TRUE (logo.hasAlphaChannel());

    // Only alpha 0 and alpha 0xFF are counted, so partly transparent edge pixels add to neither
    // count.
    int transparent = 0, opaque = 0;
    for (int y = 0; y < logo.getHeight(); ++y)
        for (int x = 0; x < logo.getWidth(); ++x)
        {
            const auto alpha = logo.getPixelAt (x, y).getAlpha();
            transparent += alpha == 0 ? 1 : 0;
            opaque += alpha == 0xFF ? 1 : 0;
        }
    EXPECT_GT (transparent, 0) << "the background shows through";
    EXPECT_GT (opaque, 0);
}
