// Filling a path covers the same pixels whatever order its edges come in. The
// software renderer's scan lines are put in order by a sort that takes a fast
// way for crossings that come nearly in order (scripts/patches/
// juce-edge-table-sort.patch) and falls back to std::sort part way through
// when they do not: a line of many crossings in each kind of order must give
// the pixels that the same shapes given in order of x give.

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace velour::test
{
namespace
{

juce::Image filled(const juce::Path& path)
{
    juce::Image image(juce::Image::ARGB, 640, 64, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.setColour(juce::Colours::black);
    g.fillPath(path);
    return image;
}

int differingPixels(const juce::Image& a, const juce::Image& b)
{
    int differing = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                ++differing;
    return differing;
}

// Thin slanted quadrilaterals across the image, each crossing every row at a
// fractional x, drawn in the order given.
juce::Path slivers(const std::vector<int>& order)
{
    juce::Path path;
    for (int i : order)
    {
        const float x = 4.0f + (float) i * 3.37f;
        path.startNewSubPath(x, 2.0f);
        path.lineTo(x + 1.3f, 2.0f);
        path.lineTo(x + 7.1f, 61.5f);
        path.lineTo(x + 5.9f, 61.5f);
        path.closeSubPath();
    }
    return path;
}

TEST(PathFillTest, ShapesFillTheSamePixelsInAnyOrder)
{
    std::vector<int> inOrder(180);
    for (int i = 0; i < (int) inOrder.size(); ++i)
        inOrder[(size_t) i] = i;
    const auto reference = filled(slivers(inOrder));

    std::vector<int> reversed(inOrder.rbegin(), inOrder.rend());
    std::vector<int> shuffled = inOrder;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // Nearly in order: neighbours swapped, as the joints of a stroke leave them.
    std::vector<int> nearly = inOrder;
    for (size_t i = 0; i + 1 < nearly.size(); i += 3)
        std::swap(nearly[i], nearly[i + 1]);
    // Rising, then falling: both sides of a stroked curve.
    std::vector<int> risingThenFalling;
    for (int i = 0; i < 180; i += 2)
        risingThenFalling.push_back(i);
    for (int i = 179; i > 0; i -= 2)
        risingThenFalling.push_back(i);
    // Nearly in order up to half way, then far out of it: the fast way gives
    // up part way through the line.
    std::vector<int> halfShuffled = inOrder;
    std::shuffle(halfShuffled.begin() + 90, halfShuffled.end(), std::mt19937(11));

    const struct
    {
        const char* name;
        const std::vector<int>& order;
    } cases[] = { { "reversed", reversed },
                  { "shuffled", shuffled },
                  { "nearly in order", nearly },
                  { "rising then falling", risingThenFalling },
                  { "half shuffled", halfShuffled } };
    for (const auto& c : cases)
        EXPECT_EQ(differingPixels(filled(slivers(c.order)), reference), 0) << c.name;
}

// A stroked wave, the shape the sheet redraws on every tick, against the same
// wave drawn from its other end: the crossings come in opposite orders.
TEST(PathFillTest, AStrokedWaveFillsTheSamePixelsFromEitherEnd)
{
    juce::Path forward, backward;
    std::vector<juce::Point<float>> points;
    for (int k = 0; k <= 160; ++k)
    {
        const float u = (float) k / 160.0f;
        points.push_back({ 10.0f + 600.0f * u, 32.0f + 20.0f * std::sin(54.0f * u + 0.3f) });
    }
    forward.startNewSubPath(points.front());
    for (size_t k = 1; k < points.size(); ++k)
        forward.lineTo(points[k]);
    backward.startNewSubPath(points.back());
    for (size_t k = points.size() - 1; k-- > 0;)
        backward.lineTo(points[k]);

    juce::Path strokedForward, strokedBackward;
    juce::PathStrokeType(0.6f).createStrokedPath(strokedForward, forward);
    juce::PathStrokeType(0.6f).createStrokedPath(strokedBackward, backward);
    const auto a = filled(strokedForward);
    EXPECT_GT(differingPixels(a, filled(juce::Path())), 1000) << "the wave was drawn";
    EXPECT_EQ(differingPixels(a, filled(strokedBackward)), 0);
}

}  // namespace
}  // namespace velour::test
