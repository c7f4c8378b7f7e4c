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

template <typename Draw>
void inBand(juce::Graphics& g, Band band, Draw&& drawPart)
{
    paper::inBand(g, kSheetWidth, band.top, band.bottom, drawPart);
}

}  // namespace paper::layout
