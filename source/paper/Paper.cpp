#include "paper/Paper.h"

#include <cmath>
#include <cstdint>

namespace paper::detail
{
// TeX Gyre Heros Regular (GUST Font License), turned into an array at build time.
extern const unsigned char kBuiltInFace[];
extern const std::size_t kBuiltInFaceSize;
}  // namespace paper::detail

namespace paper
{
namespace
{

constexpr float kLabelWidth = 260.0f;
constexpr float kLabelHeight = 14.0f;
constexpr float kLabelFontHeight = 9.5f;
constexpr float kTagFontHeight = 10.5f;
constexpr float kTagCorner = 4.0f;

bool helveticaInstalled()
{
    static const bool installed = juce::Font::findAllTypefaceNames().contains("Helvetica Neue");
    return installed;
}

juce::Typeface::Ptr builtInFace()
{
    // Kept for the life of the program: the framework keeps a typeface made
    // from memory registered only while someone holds it.
    static const juce::Typeface::Ptr face =
        juce::Typeface::createSystemTypefaceFor(detail::kBuiltInFace, detail::kBuiltInFaceSize);
    return face;
}

juce::Font captionFont(float height)
{
    return font(height).withExtraKerningFactor(kCaptionKerning);
}

}  // namespace

juce::Font font(float height)
{
    if (helveticaInstalled())
        return juce::Font(juce::FontOptions("Helvetica Neue", "Regular", height));
    if (auto face = builtInFace())
        return juce::Font(juce::FontOptions(face).withHeight(height));
    return juce::Font(juce::FontOptions("Helvetica Neue", "Regular", height));
}

bool usesBuiltInFace()
{
    return !helveticaInstalled() && builtInFace() != nullptr;
}

void label(juce::Graphics& g, const juce::String& text, float x, float y, juce::Justification just,
           juce::Colour colour)
{
    g.setColour(colour);
    g.setFont(captionFont(kLabelFontHeight));
    g.drawText(text.toUpperCase(), labelBox(x, y, just), just, false);
}

juce::Rectangle<float> labelBox(float x, float y, juce::Justification just)
{
    float left = x;
    if (just.testFlags(juce::Justification::right))
        left = x - kLabelWidth;
    else if (just.testFlags(juce::Justification::horizontallyCentred))
        left = x - kLabelWidth / 2.0f;
    return { left, y - kLabelHeight / 2.0f, kLabelWidth, kLabelHeight };
}

void tag(juce::Graphics& g, juce::Rectangle<float> box, const juce::String& text, bool filled)
{
    g.setColour(ink);
    if (filled)
    {
        g.fillRoundedRectangle(box, kTagCorner);
        g.setColour(sheet);
    }
    else
    {
        const juce::Rectangle<float> outline(box.getX() + 0.5f, box.getY() + 0.5f,
                                             std::max(0.0f, box.getWidth() - 1.0f),
                                             std::max(0.0f, box.getHeight() - 1.0f));
        g.drawRoundedRectangle(outline, kTagCorner, 0.85f);
    }
    g.setFont(captionFont(kTagFontHeight));
    g.drawText(text.toUpperCase(), box, juce::Justification::centred, false);
}

float tagWidth(const juce::String& text)
{
    return juce::GlyphArrangement::getStringBounds(captionFont(kTagFontHeight), text.toUpperCase()).getWidth()
         + 20.0f;
}

void hatch(juce::Graphics& g, const juce::Path& area, float angle, float spacing, float thickness,
           juce::Colour colour)
{
    juce::Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(area);
    g.setColour(colour);

    const auto bounds = area.getBounds().expanded(2.0f);
    const float left = bounds.getX(), top = bounds.getY();
    const float width = std::max(0.0f, bounds.getWidth()), height = std::max(0.0f, bounds.getHeight());
    const float t = std::tan(angle);
    const float reach = std::abs(t) * height;

    if (!(spacing > 0.0f))
        return;  // a zero or negative spacing would never reach the far side
    // The lines go out in fills of a dozen: one clipped fill per line costs
    // far more, and one fill for all of them makes the renderer's edge table
    // hold hundreds of edges a row. The lines never overlap, so grouping them
    // changes no pixel's coverage.
    constexpr int kLinesPerFill = 12;
    juce::Path lines;
    int inPath = 0;
    for (float x = left - reach; x <= left + width + reach; x += spacing)
    {
        lines.addLineSegment({ x, top + height, x + t * height, top }, thickness);
        if (++inPath == kLinesPerFill)
        {
            g.fillPath(lines);
            lines.clear();
            inPath = 0;
        }
    }
    if (inPath > 0)
        g.fillPath(lines);
}

void printedShape(juce::Graphics& g, const juce::Path& outline, float angle, juce::Line<float> baseline)
{
    hatch(g, outline, angle, 4.0f, 0.55f, ink);
    g.setColour(ink);
    g.strokePath(outline, juce::PathStrokeType(0.9f));
    g.drawLine(baseline, 0.85f);
}

float hash01(int n)
{
    std::uint32_t h = (std::uint32_t) n * 0x2C9277B5u + 0xAC564B05u;
    h ^= h >> 13;
    h *= 0x4BF19F61u;
    h = (h & 0xFFFFFFu) ^ (h >> 16);
    return (float) h / 16777215.0f;
}

}  // namespace paper
