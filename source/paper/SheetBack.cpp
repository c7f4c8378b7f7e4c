// The back of the sheet below its header: the LFO over four seconds, and
// panels for the filter, the glide and tuning, the stereo width and the
// reverb's space, above the faders of the fourteen parameters the front has
// no room for. Everything here follows parameters alone, so all of it lies on
// the plate: the back costs nothing between parameter changes.

#include "paper/PaperEditor.h"

#include "paper/Paper.h"
#include "paper/SheetLayout.h"

#include <cmath>

namespace paper
{
namespace
{

namespace P = velour::param;

using namespace layout;

constexpr float kTwoPi = juce::MathConstants<float>::twoPi;

// The LFO over the strip's four seconds.
constexpr float kStripSeconds = 4.0f;
constexpr float kLfoAxisY = 222.0f;
constexpr float kLfoHalfHeight = 40.0f;

const juce::Rectangle<int> kLfoArea { 0, 100, 1200, 190 };
const juce::Rectangle<int> kFilterArea { 30, 290, 280, 165 };
const juce::Rectangle<int> kGlideArea { 355, 290, 265, 165 };
const juce::Rectangle<int> kWidthArea { 645, 290, 285, 165 };
const juce::Rectangle<int> kSpaceArea { 935, 290, 265, 165 };

// The LFO's wave as the engine plays it, at phase 0 ... 1; sample and hold
// draws one repeatable step per cycle.
float lfoWave(int shape, double cycle)
{
    const float phase = (float) (cycle - std::floor(cycle));
    switch (shape)
    {
        case 0: return std::sin(kTwoPi * phase);
        case 1: return 1.0f - 4.0f * std::fabs(phase - 0.5f);
        case 2: return phase < 0.5f ? 1.0f : -1.0f;
        default: return 2.0f * hash01((int) std::floor(cycle) + 101) - 1.0f;
    }
}

// The state-variable filter's gain at `ratio` times its cutoff, in dB, with
// the damping the engine derives from the resonance (dsp::svfDamping).
float filterGainDb(int type, float ratio, float damping)
{
    const float r2 = ratio * ratio;
    const float denominator = std::sqrt((1.0f - r2) * (1.0f - r2) + damping * damping * r2);
    float gain = 1.0f / denominator;          // low pass
    if (type == 1)
        gain = damping * ratio / denominator;  // band pass, 0 dB at its peak
    else if (type == 2)
        gain = r2 / denominator;               // high pass
    return 20.0f * std::log10(std::max(gain, 1.0e-5f));
}

}  // namespace

const std::vector<PaperEditor::PlatePart>& PaperEditor::backPlate()
{
    static const std::vector<PlatePart> parts {
        { kHeaderArea, { P::src, P::vmode }, &PaperEditor::drawHeader },
        { bandArea(kStripBand), { P::lshape, P::lrate, P::lpos, P::lsize, P::lcut }, &PaperEditor::drawLfoStrip },
        { { 30, 290, 280, 165 }, { P::ftype, P::cutoff, P::reso, P::fenv }, &PaperEditor::drawFilterPanel },
        { { 355, 290, 265, 165 }, { P::fine, P::glide, P::quant }, &PaperEditor::drawGlidePanel },
        { { 645, 290, 285, 165 }, { P::width }, &PaperEditor::drawWidthPanel },
        { { 935, 290, 265, 165 }, { P::rsize }, &PaperEditor::drawSpacePanel },
        { { 55, 485, 1090, 60 }, {}, &PaperEditor::drawHowTo },
        { kKeysCaptionArea, {}, &PaperEditor::drawKeysCaption },
    };
    return parts;
}

void PaperEditor::drawLfoStrip(juce::Graphics& g)
{
    label(g, "LFO", 56.0f, 172.0f, juce::Justification::centredLeft, soft);
    label(g, "4 s", 1144.0f, 172.0f, juce::Justification::centredRight, soft);
    label(g, "Shape  " + text(P::lshape) + "    Rate  " + text(P::lrate), kStripLeft, 132.0f,
          juce::Justification::centredLeft, ink);

    g.setColour(ink.withAlpha((juce::uint8) 0x8C));
    g.drawLine(kStripLeft, kLfoAxisY, kStripLeft + kStripWidth, kLfoAxisY, 0.6f);

    // Two points a pixel, so a square's edges and the fastest rate (80
    // cycles over the strip) keep their shape.
    const int shape = juce::jlimit(0, velour::kLfoShapes - 1, (int) raw(P::lshape));
    const double cycles = (double) raw(P::lrate) * kStripSeconds;
    const int points = (int) kStripWidth * 2;
    juce::Path wave;
    wave.startNewSubPath(kStripLeft, kLfoAxisY);
    for (int k = 0; k <= points; ++k)
    {
        const float u = (float) k / (float) points;
        wave.lineTo(kStripLeft + kStripWidth * u, kLfoAxisY - kLfoHalfHeight * lfoWave(shape, cycles * u));
    }
    wave.lineTo(kStripLeft + kStripWidth, kLfoAxisY);
    juce::Path area(wave);
    area.closeSubPath();
    hatch(g, area, 0.0f, 3.0f, 0.45f, ink.withAlpha((juce::uint8) 0x8C));
    g.setColour(ink);
    g.strokePath(wave, juce::PathStrokeType(0.8f));

    label(g, "> Position  " + text(P::lpos), kStripLeft, 280.0f, juce::Justification::centredLeft, soft);
    label(g, "> Grain size  " + text(P::lsize), kStripLeft + 240.0f, 280.0f, juce::Justification::centredLeft,
          soft);
    label(g, "> Cutoff  " + text(P::lcut), kStripLeft + 480.0f, 280.0f, juce::Justification::centredLeft, soft);
}

// The filter's gain over 20 Hz ... 20 kHz, 0 dB two thirds of the way up.
void PaperEditor::drawFilterPanel(juce::Graphics& g)
{
    const int type = juce::jlimit(0, velour::kFilterTypes - 1, (int) raw(P::ftype));
    const float cutoff = raw(P::cutoff);
    const float damping = 2.0f - 1.9f * raw(P::reso);
    auto xOf = [](float hz) { return 60.0f + 230.0f * std::log(hz / 20.0f) / std::log(1000.0f); };
    juce::Path curve;
    curve.startNewSubPath(60.0f, kBaseline);
    for (int k = 0; k <= 115; ++k)
    {
        const float hz = 20.0f * std::pow(1000.0f, (float) k / 115.0f);
        const float y = 368.0f - 1.6f * filterGainDb(type, hz / cutoff, damping);
        curve.lineTo(xOf(hz), juce::jlimit(kBaseline - kPanelHeight, kBaseline, y));
    }
    curve.lineTo(290.0f, kBaseline);
    curve.closeSubPath();
    printedShape(g, curve, 0.5f, { 50.0f, kBaseline, 300.0f, kBaseline });

    // The cutoff as a dotted line, and where the envelope takes it at its
    // peak: six octaves at full amount, 23 px an octave on this axis.
    const float env = raw(P::fenv);
    const float xc = juce::jlimit(60.0f, 290.0f, xOf(cutoff));
    for (float y = 334.0f; y < kBaseline; y += 5.0f)
        g.drawLine(xc, y, xc, y + 2.0f, 0.85f);
    if (std::abs(env) >= 0.01f)
        g.drawArrow(juce::Line<float>(xc, 330.0f, juce::jlimit(60.0f, 290.0f, xc + env * 6.0f * 23.08f), 330.0f), 0.85f,
                    3.75f, 5.0f);

    label(g, "Filter  " + text(P::ftype), 60.0f, kHeadingY, juce::Justification::centredLeft, ink);
    label(g, text(P::cutoff) + "  /  env " + text(P::fenv), 290.0f, kCaptionY,
          juce::Justification::centredRight, soft);
}

// A glide from a lower note up to the played one, over a time drawn
// logarithmically; the held note sits above or below its tempered
// line by the fine tuning.
void PaperEditor::drawGlidePanel(juce::Graphics& g)
{
    const float glide = std::log(1.0f + 8.0f * raw(P::glide)) / std::log(9.0f);  // 0 ... 1
    const float tune = raw(P::fine) / 50.0f * 12.0f;                               // +-12 px
    const float from = 412.0f, to = 360.0f - tune;
    const float start = 400.0f, span = 140.0f * glide;
    g.setColour(ink.withAlpha((juce::uint8) 0x8C));
    for (float x = 360.0f; x < 610.0f; x += 6.0f)
        g.drawLine(x, 360.0f, x + 3.0f, 360.0f, 0.5f);
    g.setColour(ink);
    g.drawLine(360.0f, kBaseline, 610.0f, kBaseline, 0.85f);
    juce::Path note;
    note.startNewSubPath(370.0f, from);
    note.lineTo(start, from);
    for (int k = 1; k <= 40; ++k)
    {
        const float u = (float) k / 40.0f;
        // Three time constants across the span: as the engine's
        // one-pole glide comes within 5 % of the note.
        note.lineTo(start + span * u, to + (from - to) * std::exp(-3.0f * u));
    }
    note.lineTo(600.0f, to);
    g.strokePath(note, juce::PathStrokeType(1.6f));

    label(g, "Glide and tune    steps " + text(P::quant), 360.0f, kHeadingY,
          juce::Justification::centredLeft, ink);
    label(g, "Fine " + text(P::fine) + "  /  glide " + text(P::glide), 360.0f, kCaptionY,
          juce::Justification::centredLeft, soft);
}

// Grains spread over the stereo field: a half circle seen from the
// listener, the grains within +-90 degrees times the width.
void PaperEditor::drawWidthPanel(juce::Graphics& g)
{
    constexpr float cx = 795.0f, radius = 86.0f;
    const float width = raw(P::width);
    g.setColour(ink.withAlpha((juce::uint8) 0x8C));
    juce::Path arc;
    arc.addCentredArc(cx, kBaseline, radius, radius, 0.0f, -kTwoPi / 4.0f, kTwoPi / 4.0f, true);
    const float dashes[] = { 3.0f, 3.0f };
    juce::Path dashed;
    juce::PathStrokeType(0.6f).createDashedStroke(dashed, arc, dashes, 2);
    g.fillPath(dashed);
    g.setColour(ink);
    g.drawLine(670.0f, kBaseline, 920.0f, kBaseline, 0.85f);
    for (float side : { -1.0f, 1.0f })
    {
        const float angle = side * width * kTwoPi / 4.0f;
        g.drawLine(cx, kBaseline, cx + radius * std::sin(angle), kBaseline - radius * std::cos(angle), 0.6f);
    }
    for (int i = 0; i < 11; ++i)
    {
        const float angle = (2.0f * hash01(i + 61) - 1.0f) * width * kTwoPi / 4.0f;
        const float reach = radius * (0.55f + 0.4f * hash01(i + 73));
        const float d = 2.0f + 2.5f * hash01(i + 85);
        g.drawEllipse(cx + reach * std::sin(angle) - d / 2.0f, kBaseline - reach * std::cos(angle) - d / 2.0f, d,
                      d, 0.6f);
    }
    g.fillEllipse(cx - 2.0f, kBaseline - 2.0f, 4.0f, 4.0f);
    label(g, "Stereo width", 680.0f, kHeadingY, juce::Justification::centredLeft, ink);
    label(g, text(P::width), 910.0f, kCaptionY, juce::Justification::centredRight, soft);
}

// The reverb's fall over 15 s: 60 dB over its space, on a scale of 60 dB.
void PaperEditor::drawSpacePanel(juce::Graphics& g)
{
    const float space = std::max(raw(P::rsize), 0.01f);
    juce::Path fall;
    fall.startNewSubPath(964.0f, kBaseline);
    for (int k = 0; k <= 88; ++k)
    {
        const float seconds = 15.0f * (float) k / 88.0f;
        const float db = std::min(60.0f * seconds / space, 60.0f);
        fall.lineTo(964.0f + 2.0f * (float) k, kBaseline - kPanelHeight * (1.0f - db / 60.0f));
    }
    fall.lineTo(1140.0f, kBaseline);
    fall.closeSubPath();
    printedShape(g, fall, 0.5f, { 954.0f, kBaseline, 1150.0f, kBaseline });
    label(g, "Space", 964.0f, kHeadingY, juce::Justification::centredLeft, ink);
    label(g, "15 s", 1140.0f, kHeadingY, juce::Justification::centredRight, soft);
    label(g, text(P::rsize), 1140.0f, kCaptionY, juce::Justification::centredRight, soft);
}

void PaperEditor::drawHowTo(juce::Graphics& g)
{
    g.setColour(soft);
    g.setFont(font(9.5f).withExtraKerningFactor(kCaptionKerning));
    const char* const lines[] = {
        "The front holds the sixteen settings played most, this side the other fourteen.",
        "Drag a fader (with Shift: slowly), turn the wheel over it (with Shift: finely), double-click it for its default,",
        "or press it with the right button and type a value: 80 ms, 2.5 kHz, -6 dB.",
    };
    float y = 500.0f;
    for (const char* line : lines)
    {
        g.drawText(juce::String(line).toUpperCase(), juce::Rectangle<float>(60.0f, y - 7.0f, 1080.0f, 14.0f),
                   juce::Justification::centredLeft, false);
        y += 18.0f;
    }
}

}  // namespace paper
