#pragma once
// The paper drawing kit: the four inks of the printed sheet, its one typeface,
// captions, boxed tags, hatching and a deterministic noise for the drawings.
// Free functions without state; message thread only.

#include <juce_graphics/juce_graphics.h>

namespace paper
{

inline const juce::Colour sheet { 0xFFF3F1EA };  // background paper, text on filled tags, white keys
inline const juce::Colour ink { 0xFF171717 };    // lines, headings, values, anything active
inline const juce::Colour soft { 0xFF77746D };   // secondary captions, inactive choices
inline const juce::Colour faint { 0xFFCFCCC3 };  // the empty part of a fader track

// "Helvetica Neue" Regular at `height`. Where that face is not installed, the
// same Helvetica-like face built into the binary stands in, so every machine
// and every host draws the same sheet.
juce::Font font(float height);

// True when font() draws with the built-in face.
bool usesBuiltInFace();

// Extra letter spacing of captions and tags, as a fraction of the font height.
constexpr float kCaptionKerning = 0.06f;

// One line of caption text in capitals, in a 260 x 14 box centred vertically on
// y: the box starts at x, ends at x (right flag) or is centred on x. Text that
// does not fit is cut at the box, never shortened with an ellipsis.
void label(juce::Graphics& g, const juce::String& text, float x, float y, juce::Justification just,
           juce::Colour colour);

// The box label() draws into for the same x, y and justification: what a
// caption can cover, whatever its text.
juce::Rectangle<float> labelBox(float x, float y, juce::Justification just);

// A rounded box (ink-filled, or an outline) with its text centred in capitals.
void tag(juce::Graphics& g, juce::Rectangle<float> box, const juce::String& text, bool filled);

// The width a tag needs for `text`: the caption's width plus 10 px either side.
float tagWidth(const juce::String& text);

// Fills `area` with parallel lines `spacing` apart; angle 0 is vertical, a
// positive angle leans the lines to the right going up.
void hatch(juce::Graphics& g, const juce::Path& area, float angle, float spacing, float thickness,
           juce::Colour colour);

// A closed outline standing on a baseline, as the sheet's panels print one:
// hatched inside with lines leaning by `angle`, outlined in ink, and the
// baseline drawn under it.
void printedShape(juce::Graphics& g, const juce::Path& outline, float angle, juce::Line<float> baseline);

// A value in [0, 1] that depends only on n: the drawings' repeatable noise.
float hash01(int n);

// Runs `drawPart` clipped to the band from `top` to `bottom` of a sheet
// `width` wide. The software renderer sizes the edge table of every line and
// path it fills by the clip's height, so a band keeps those tables a fraction
// of the sheet's height; a band must hold everything its part draws.
template <typename Draw>
void inBand(juce::Graphics& g, int width, int top, int bottom, Draw&& drawPart)
{
    juce::Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(0, top, width, bottom - top);
    drawPart();
}

// True when `area` reaches into what `g` paints: a part outside it can be
// left out without changing a pixel.
inline bool reaches(juce::Graphics& g, juce::Rectangle<float> area)
{
    return g.clipRegionIntersects(area.getSmallestIntegerContainer());
}

}  // namespace paper
