#pragma once
// paper::Plate: the part of the sheet that changes rarely (paper, captions,
// panels, the header), kept as an image in the screen's own pixels, so that
// showing it again is a copy. It is drawn through the transform the screen
// uses, with the same fraction of a pixel, and copied without resampling: a
// region painted from it equals the same region drawn directly, pixel for
// pixel. Message thread only.

#include <juce_graphics/juce_graphics.h>

#include <functional>

namespace paper
{

class Plate
{
public:
    // Where the sheet lands on the device: `scale` device pixels per sheet
    // pixel, its origin `offset` device pixels from the device's origin.
    struct Placement
    {
        float scale = 1.0f;
        juce::Point<float> offset;
    };

    // Fits the plate to a `sheetSize` sheet at this placement. True when it
    // had to be made anew (first use, another scale, another fraction of a
    // pixel): everything on it must then be drawn again.
    bool fit(juce::Point<int> sheetSize, Placement placement);

    // Draws `draw` (sheet coordinates) over `sheetArea` of the plate, on paper
    // of `paperColour`; the rest of the plate keeps what it holds.
    void redraw(juce::Rectangle<int> sheetArea, juce::Colour paperColour,
                const std::function<void(juce::Graphics&)>& draw);

    // Copies the plate onto `g`, whose transform is the one of the last fit()
    // followed by the integer shift the fraction was taken from.
    void copyTo(juce::Graphics& g) const;

    bool isEmpty() const { return image.isNull(); }
    const juce::Image& pixels() const { return image; }

    // The device pixels a sheet area covers on the plate.
    juce::Rectangle<int> toPixels(juce::Rectangle<int> sheetArea) const;

private:
    // A small paint copies the plate in tiles of this many device pixels,
    // wide and low, as the moving parts' areas are.
    static constexpr int kTileWidth = 256;
    static constexpr int kTileHeight = 16;

    juce::Image image;
    juce::AffineTransform sheetToPixels;
    Placement placed;
};

}  // namespace paper
