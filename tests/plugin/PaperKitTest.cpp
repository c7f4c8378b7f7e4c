// The paper drawing kit: colours, typeface, captions, tags, hatching, hash.

#include "GuiTestSupport.h"

#include "paper/Paper.h"

#include <cmath>

namespace velour::test
{
namespace
{

class PaperKitTest : public PluginTest
{
};

juce::Image blankSheet(int w = 400, int h = 40)
{
    juce::Image image(juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.fillAll(paper::sheet);
    return image;
}

bool sameImage(const juce::Image& a, const juce::Image& b)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

// Pixels in [x0, x1) x [y0, y1) that are clearly darker than the paper.
int inkedPixels(const juce::Image& image, int x0, int x1, int y0, int y1)
{
    int count = 0;
    for (int y = std::max(0, y0); y < std::min(y1, image.getHeight()); ++y)
        for (int x = std::max(0, x0); x < std::min(x1, image.getWidth()); ++x)
            if (image.getPixelAt(x, y).getBrightness() < paper::sheet.getBrightness() - 0.15f)
                ++count;
    return count;
}

TEST_F(PaperKitTest, HashFollowsItsFourStepsExactly)
{
    // h after step 4, worked out by hand from the multiply, shift-xor,
    // multiply and fold steps in unsigned 32-bit arithmetic.
    const struct
    {
        int n;
        std::uint32_t folded;
    } cases[] = { { 0, 11707365u }, { 1, 2340447u }, { 7, 5216395u }, { -1, 6478060u }, { 50, 6042574u } };
    for (const auto& c : cases)
        EXPECT_EQ(paper::hash01(c.n), (float) c.folded / 16777215.0f) << "n = " << c.n;
}

TEST_F(PaperKitTest, HashStaysInsideTheUnitInterval)
{
    float lowest = 1.0f, highest = 0.0f;
    for (int n = -200000; n <= 200000; ++n)
    {
        const float v = paper::hash01(n);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_GE(lowest, 0.0f);
    EXPECT_LE(highest, 1.0f);
    EXPECT_LT(lowest, 0.001f);  // spread over the interval, not stuck in a corner
    EXPECT_GT(highest, 0.999f);
    for (int n : { INT32_MIN, INT32_MAX })
    {
        EXPECT_GE(paper::hash01(n), 0.0f);
        EXPECT_LE(paper::hash01(n), 1.0f);
    }
}

TEST_F(PaperKitTest, FontIsHelveticaNeueOrTheBuiltInStandIn)
{
    const auto f = paper::font(12.0f);
    EXPECT_FLOAT_EQ(f.getHeight(), 12.0f);
    if (paper::usesBuiltInFace())
        EXPECT_EQ(f.getTypefaceName(), "TeX Gyre Heros");
    else
        EXPECT_EQ(f.getTypefaceName(), "Helvetica Neue");
    // The stand-in really has glyphs: a caption measures wider than nothing.
    EXPECT_GT(juce::GlyphArrangement::getStringWidth(f, "VELOUR"), 30.0f);
}

TEST_F(PaperKitTest, TagWidthMeasuresCapitalsPlusTenEachSide)
{
    EXPECT_FLOAT_EQ(paper::tagWidth(""), 20.0f);

    const auto tagFont = paper::font(10.5f).withExtraKerningFactor(0.06f);
    const float capitals = juce::GlyphArrangement::getStringBounds(tagFont, "SOURCE  VOICES").getWidth();
    const float lower = juce::GlyphArrangement::getStringBounds(tagFont, "source  voices").getWidth();
    ASSERT_GT(capitals, lower + 5.0f);  // the case must make a difference for this to mean anything
    EXPECT_FLOAT_EQ(paper::tagWidth("source  voices"), capitals + 20.0f);
    EXPECT_FLOAT_EQ(paper::tagWidth("Source  Voices"), capitals + 20.0f);
}

TEST_F(PaperKitTest, CaptionsAndTagsAreDrawnInCapitals)
{
    auto drawLabel = [](const juce::String& text) {
        auto image = blankSheet();
        juce::Graphics g(image);
        paper::label(g, text, 10.0f, 20.0f, juce::Justification::centredLeft, paper::ink);
        return image;
    };
    EXPECT_TRUE(sameImage(drawLabel("grain size"), drawLabel("GRAIN SIZE")));
    EXPECT_FALSE(sameImage(drawLabel("grain size"), drawLabel("GRAIN SIZF")));  // the comparison can fail

    auto drawTag = [](const juce::String& text, bool filled) {
        auto image = blankSheet();
        juce::Graphics g(image);
        paper::tag(g, { 10.0f, 8.0f, 150.0f, 22.0f }, text, filled);
        return image;
    };
    for (bool filled : { false, true })
        EXPECT_TRUE(sameImage(drawTag("8 voices", filled), drawTag("8 VOICES", filled)));
}

TEST_F(PaperKitTest, LongCaptionIsCutAtTheBoxWithoutEllipsis)
{
    auto image = blankSheet(600, 40);
    {
        juce::Graphics g(image);
        paper::label(g, juce::String::repeatedString("W", 80), 10.0f, 20.0f, juce::Justification::centredLeft,
                     paper::ink);
    }
    savePng(image, "kit-long-caption.png");
    // Nothing past the 260-px box.
    EXPECT_EQ(inkedPixels(image, 271, 600, 0, 40), 0);
    // The last 20 px of the box still hold full-height letters; an ellipsis
    // would leave only dots on the baseline there.
    EXPECT_GT(inkedPixels(image, 250, 270, 13, 19), 5);
}

TEST_F(PaperKitTest, LabelBoxFollowsTheJustification)
{
    auto drawAt = [](juce::Justification just) {
        auto image = blankSheet(600, 40);
        juce::Graphics g(image);
        paper::label(g, "MMMM", 300.0f, 20.0f, just, paper::ink);
        return image;
    };
    const auto right = drawAt(juce::Justification::centredRight);
    EXPECT_EQ(inkedPixels(right, 301, 600, 0, 40), 0);
    EXPECT_GT(inkedPixels(right, 270, 300, 0, 40), 0);

    const auto left = drawAt(juce::Justification::centredLeft);
    EXPECT_EQ(inkedPixels(left, 0, 300, 0, 40), 0);
    EXPECT_GT(inkedPixels(left, 300, 330, 0, 40), 0);

    // Horizontally centred without a vertical flag: centred on x, at the top
    // of the 14-px box that starts 7 px above y.
    const auto centred = drawAt(juce::Justification::horizontallyCentred);
    EXPECT_GT(inkedPixels(centred, 280, 295, 0, 40), 0);
    EXPECT_GT(inkedPixels(centred, 305, 320, 0, 40), 0);
    EXPECT_EQ(inkedPixels(centred, 0, 260, 0, 40) + inkedPixels(centred, 340, 600, 0, 40), 0);
    EXPECT_EQ(inkedPixels(centred, 0, 600, 25, 40), 0);
}

TEST_F(PaperKitTest, HatchingFillsOnlyItsArea)
{
    auto untouched = blankSheet(100, 100);
    auto image = blankSheet(100, 100);
    {
        juce::Graphics g(image);
        paper::hatch(g, juce::Path(), 0.5f, 3.0f, 1.0f, paper::ink);
    }
    EXPECT_TRUE(sameImage(image, untouched)) << "an empty path draws nothing";

    juce::Path box;
    box.addRectangle(20.0f, 20.0f, 60.0f, 60.0f);
    {
        juce::Graphics g(image);
        paper::hatch(g, box, 0.0f, 3.0f, 1.0f, paper::ink);
    }
    EXPECT_EQ(inkedPixels(image, 0, 100, 0, 20) + inkedPixels(image, 0, 100, 80, 100)
                  + inkedPixels(image, 0, 20, 0, 100) + inkedPixels(image, 80, 100, 0, 100),
              0);
    // Vertical lines 3 px apart: along a row, roughly a third of the pixels are inked.
    const int inRow = inkedPixels(image, 20, 80, 50, 51);
    EXPECT_GE(inRow, 14);
    EXPECT_LE(inRow, 40);
    // ... and every column is the same from top to bottom (angle 0 is vertical).
    for (int x = 20; x < 80; ++x)
        EXPECT_EQ(image.getPixelAt(x, 30), image.getPixelAt(x, 70)) << "x = " << x;
}

}  // namespace
}  // namespace velour::test
