#include "paper/Plate.h"

#include <cmath>

namespace paper
{

bool Plate::fit(juce::Point<int> sheetSize, Placement placement)
{
    const juce::Point<float> fraction(placement.offset.x - std::floor(placement.offset.x),
                                      placement.offset.y - std::floor(placement.offset.y));
    const juce::Point<float> placedFraction(placed.offset.x - std::floor(placed.offset.x),
                                            placed.offset.y - std::floor(placed.offset.y));
    // One pixel more than the sheet needs: the fraction shifts it that far.
    const int width = (int) std::ceil((float) sheetSize.x * placement.scale) + 1;
    const int height = (int) std::ceil((float) sheetSize.y * placement.scale) + 1;

    if (!image.isNull() && image.getWidth() == width && image.getHeight() == height
        && placement.scale == placed.scale && fraction == placedFraction)
    {
        placed = placement;
        return false;
    }

    placed = placement;
    // Opaque: copying three-byte pixels onto the screen is a plain copy,
    // where pixels with an alpha channel would be blended one by one.
    image = juce::Image(juce::Image::RGB, width, height, false, juce::SoftwareImageType());
    sheetToPixels = juce::AffineTransform::scale(placement.scale).translated(fraction);
    return true;
}

juce::Rectangle<int> Plate::toPixels(juce::Rectangle<int> sheetArea) const
{
    return sheetArea.toFloat().transformedBy(sheetToPixels).getSmallestIntegerContainer();
}

void Plate::redraw(juce::Rectangle<int> sheetArea, juce::Colour paperColour,
                   const std::function<void(juce::Graphics&)>& draw)
{
    const auto area = toPixels(sheetArea).getIntersection(image.getBounds());
    if (area.isEmpty())
        return;
    juce::Graphics g(image);
    g.reduceClipRegion(area);
    g.setColour(paperColour);
    g.fillRect(area);
    g.addTransform(sheetToPixels);
    draw(g);
}

void Plate::copyTo(juce::Graphics& g) const
{
    if (image.isNull())
        return;
    juce::Graphics::ScopedSaveState saved(g);
    // Drawn back through the inverse of the plate's own transform, the
    // pixels land on whole device pixels; low quality makes the framework
    // round a shift that is off by a hair instead of resampling.
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.setOpacity(1.0f);
    const auto pixelsToSheet = sheetToPixels.inverted();
    const auto reach = toPixels(g.getClipBounds()).getIntersection(image.getBounds());
    if (reach.getWidth() * reach.getHeight() >= image.getWidth() * image.getHeight() / 2)
    {
        g.drawImageTransformed(image, pixelsToSheet, false);
        return;
    }
    // A tick's few small regions go a tile at a time, through the tiles the
    // clip reaches: the framework clips an image it copies with an edge table
    // over all of the image within the window, cut down to the clip's
    // rectangles row by row, so one copy for regions far apart cost as much
    // as copying every row of the window between them.
    for (int y = reach.getY() / kTileHeight * kTileHeight; y < reach.getBottom(); y += kTileHeight)
        for (int x = reach.getX() / kTileWidth * kTileWidth; x < reach.getRight(); x += kTileWidth)
        {
            const auto tile = juce::Rectangle<int>(x, y, kTileWidth, kTileHeight).getIntersection(image.getBounds());
            const auto onSheet = tile.toFloat().transformedBy(pixelsToSheet).getSmallestIntegerContainer().expanded(1);
            if (g.clipRegionIntersects(onSheet))
                g.drawImageTransformed(image.getClippedImage(tile),
                                       juce::AffineTransform::translation((float) x, (float) y).followedBy(pixelsToSheet),
                                       false);
        }
}

}  // namespace paper
