#pragma once
// Where things sit on the sheet, for the drawings of both its sides: the strip
// under the header, the row of panels below it, and the horizontal bands the
// parts are painted in (see paper::inBand).

#include "paper/Paper.h"

namespace paper::layout
{

constexpr int kSheetWidth = 1200;

// The strip under the header: x 86 ... 1114 spans four seconds (the source on
// the front, the LFO on the back).
constexpr float kStripLeft = 86.0f;
constexpr float kStripWidth = 1028.0f;

// The panels' row: pictures on a baseline at y 430, up to 92 px high, a
// heading at y 304 and a caption at y 442.
constexpr float kBaseline = 430.0f;
constexpr float kPanelHeight = 92.0f;
constexpr float kHeadingY = 304.0f;
constexpr float kCaptionY = 442.0f;

struct Band
{
    int top, bottom;
};
constexpr Band kHeaderBand { 0, 100 };
constexpr Band kStripBand { 100, 290 };
constexpr Band kPanelBand { 290, 455 };
constexpr Band kHistogramBand { 440, 545 };
constexpr Band kWavesBand { 480, 600 };

inline juce::Rectangle<int> bandArea(Band band)
{
    return { 0, band.top, kSheetWidth, band.bottom - band.top };
}

// Where the header and the keyboard's caption lie on both sides.
const juce::Rectangle<int> kHeaderArea = bandArea(kHeaderBand);
const juce::Rectangle<int> kKeysCaptionArea { 55, 732, 270, 16 };

// Room around what a moving part draws, in sheet pixels: a mitred joint of a
// stroke up to 0.85 px wide reaches 2.6 px past its point, and anti-aliasing
// a pixel more.
constexpr float kStrokeReach = 4.0f;
constexpr float kTextReach = 1.0f;

// The area a moving part covers: what it draws, with room for its strokes,
// held to its band (where it was always cut off).
inline juce::Rectangle<int> partArea(juce::Rectangle<float> drawn, Band band)
{
    if (drawn.isEmpty())
        return {};
    return drawn.expanded(kStrokeReach).getSmallestIntegerContainer().getIntersection(bandArea(band));
}

// The area a moving caption covers: its box, with a pixel for the glyphs'
// anti-aliasing (text has no mitred joints to make room for).
inline juce::Rectangle<int> textArea(juce::Rectangle<float> box, Band band)
{
    if (box.isEmpty())
        return {};
    return box.expanded(kTextReach).getSmallestIntegerContainer().getIntersection(bandArea(band));
}

}  // namespace paper::layout
