// The pictures below the sheet's header: the selected source with the play
// position and the sounding grains, the five setting panels, the grain
// activity along the source and the effect waves. Everything is recomputed on
// every paint from parameter values and the processor's published values; only
// the source overview is kept, and rebuilt when the source changes.

#include "paper/PaperEditor.h"

#include "engine/GrainWindow.h"
#include "grain/Sources.h"
#include "paper/Paper.h"

#include <cmath>

namespace paper
{
namespace
{

constexpr float kTwoPi = juce::MathConstants<float>::twoPi;

// The source strip: x 86 ... 1114 spans the 4-second source.
constexpr float kStripLeft = 86.0f;
constexpr float kStripWidth = 1028.0f;
constexpr float kAxisY = 230.0f;
constexpr float kWaveHalfHeight = 36.0f;

constexpr int kOverviewColumns = 360;
constexpr int kColumnStride = 533;  // 360 columns of 533 samples cover the 192000
constexpr int kColumnStep = 4;      // every fourth sample is enough for a peak

constexpr float kHistogramBaseline = 536.0f;

juce::Colour inkAlpha(juce::uint8 alpha)
{
    return ink.withAlpha(alpha);
}

// 0 ... 1 or, when not a finite number, 0: published values come from another
// thread and are drawn, never trusted.
float unit(float value)
{
    return std::isfinite(value) ? juce::jlimit(0.0f, 1.0f, value) : 0.0f;
}

// A raised-cosine bump of `width` rising `height` above `baseline` from x0,
// in 40 steps after its starting point.
juce::Path bump(float x0, float width, float baseline, float height)
{
    juce::Path path;
    path.startNewSubPath(x0, baseline);
    for (int k = 1; k <= 40; ++k)
    {
        const float t = (float) k / 40.0f;
        path.lineTo(x0 + width * t, baseline - (height / 2.0f) * (1.0f - std::cos(kTwoPi * t)));
    }
    return path;
}

}  // namespace

void PaperEditor::updateOverview()
{
    const int source = juce::jlimit(0, grain::Sources::kSourceCount - 1, (int) raw("src"));
    if (source == waveSource)
        return;
    waveSource = source;

    const float* samples = grain::Sources::get().source(source);
    waveOverview.assign(kOverviewColumns, 0.0f);
    float loudest = 1e-6f;
    for (int k = 0; k < kOverviewColumns; ++k)
    {
        float peak = 0.0f;
        for (int j = 0; j < kColumnStride; j += kColumnStep)
            peak = std::max(peak, std::abs(samples[kColumnStride * k + j]));
        waveOverview[(size_t) k] = peak;
        loudest = std::max(loudest, peak);
    }
    for (auto& column : waveOverview)
        column /= loudest;
}

void PaperEditor::drawSourceStrip(juce::Graphics& g)
{
    updateOverview();

    // Two repeat signs facing each other frame the source.
    g.setColour(ink);
    g.fillRect(juce::Rectangle<float>(58.8f, 184.0f, 2.4f, 92.0f));
    g.drawLine(65.0f, 184.0f, 65.0f, 276.0f, 0.85f);
    g.fillEllipse(68.4f, 221.0f, 3.2f, 3.2f);
    g.fillEllipse(68.4f, 236.0f, 3.2f, 3.2f);
    g.fillRect(juce::Rectangle<float>(1138.8f, 184.0f, 2.4f, 92.0f));
    g.drawLine(1135.0f, 184.0f, 1135.0f, 276.0f, 0.85f);
    g.fillEllipse(1128.4f, 221.0f, 3.2f, 3.2f);
    g.fillEllipse(1128.4f, 236.0f, 3.2f, 3.2f);
    label(g, "Source", 56.0f, 172.0f, juce::Justification::centredLeft, soft);
    label(g, "4 s", 1144.0f, 172.0f, juce::Justification::centredRight, soft);

    g.setColour(inkAlpha(0x8C));
    g.drawLine(kStripLeft, kAxisY, kStripLeft + kStripWidth, kAxisY, 0.6f);

    // The overview's outline: along the top, back along the bottom.
    const int n = (int) waveOverview.size();
    juce::Path wave;
    auto columnX = [n](int i) { return kStripLeft + (float) i * kStripWidth / (float) (n - 1); };
    wave.startNewSubPath(columnX(0), kAxisY - kWaveHalfHeight * waveOverview[0]);
    for (int i = 1; i < n; ++i)
        wave.lineTo(columnX(i), kAxisY - kWaveHalfHeight * waveOverview[(size_t) i]);
    for (int i = n - 1; i >= 0; --i)
        wave.lineTo(columnX(i), kAxisY + kWaveHalfHeight * waveOverview[(size_t) i]);
    wave.closeSubPath();
    hatch(g, wave, 0.0f, 3.0f, 0.45f, inkAlpha(0x8C));
    g.setColour(ink);
    g.strokePath(wave, juce::PathStrokeType(0.7f));

    // Play position with the spray range around it, cut at the strip's ends.
    const float p = unit(processorRef.uiPlayheadPosition.load());
    const float xp = kStripLeft + kStripWidth * p;
    const float half = raw("spray") * kStripWidth / 2.0f;
    const float left = std::max(xp - half, kStripLeft);
    const float right = std::min(xp + half, kStripLeft + kStripWidth);
    g.setColour(ink);
    g.drawLine(left, 182.0f, right, 182.0f, 0.85f);
    g.drawLine(left, 178.0f, left, 186.0f, 0.85f);
    g.drawLine(right, 178.0f, right, 186.0f, 0.85f);
    g.drawArrow(juce::Line<float>(xp, 120.0f, xp, 178.0f), 0.85f, 4.5f, 6.0f);
    label(g, "Pos " + juce::String(juce::roundToInt(100.0f * p)) + " %", xp + 8.0f, 126.0f,
          juce::Justification::centredLeft, ink);
}

void PaperEditor::drawGrains(juce::Graphics& g)
{
    // The grain's length on the 4-second scale, never thinner than 10 px.
    const float gw = std::max(raw("size") * kStripWidth * 0.25f, 10.0f);
    const int count = juce::jlimit(0, velour::kDisplayGrains, processorRef.uiGrainCount.load());
    for (int i = 0; i < count; ++i)
    {
        const float level = processorRef.uiGrainLevels[(size_t) i].load();
        if (!(level >= 0.02f))
            continue;
        const float q = processorRef.uiGrainPositions[(size_t) i].load();
        const float x = q < 0.0f ? kStripLeft : kStripLeft + kStripWidth * (std::isfinite(q) ? std::min(q, 1.0f) : 0.0f);
        const float y0 = 152.0f + 14.0f * (float) (i % 3);
        const float loud = std::min(level, 1.0f);
        const float h = 4.0f + 18.0f * loud;

        g.setColour(ink.withAlpha(0.35f + 0.65f * loud));
        g.strokePath(bump(x - gw / 2.0f, gw, y0, h), juce::PathStrokeType(0.8f));
        g.drawLine(x, y0 + 2.0f, x, 176.0f, 0.3f);
    }
}

void PaperEditor::drawWindowPanel(juce::Graphics& g)
{
    const auto shape = static_cast<velour::WindowShape>(juce::jlimit(0, 2, (int) raw("window")));
    juce::Path outline;
    outline.startNewSubPath(60.0f, 430.0f);
    for (int k = 1; k <= 80; ++k)
    {
        const float t = (float) k / 80.0f;
        outline.lineTo(60.0f + 230.0f * t, 430.0f - 92.0f * velour::grainWindow(shape, t));
    }
    outline.lineTo(290.0f, 430.0f);
    outline.closeSubPath();

    hatch(g, outline, 0.5f, 4.0f, 0.55f, ink);
    g.setColour(ink);
    g.strokePath(outline, juce::PathStrokeType(0.9f));
    g.drawLine(50.0f, 430.0f, 300.0f, 430.0f, 0.85f);
    label(g, "Grain window  " + text("window"), 60.0f, 304.0f, juce::Justification::centredLeft, ink);
    label(g, text("size"), 290.0f, 442.0f, juce::Justification::centredRight, soft);
}

void PaperEditor::drawDensityPanel(juce::Graphics& g)
{
    const int d = juce::roundToInt(raw("density"));
    label(g, juce::String(d) + " grains / s", 485.0f, 304.0f, juce::Justification::horizontallyCentred, ink);

    g.setColour(ink);
    const int ticks = juce::jlimit(1, 120, d);
    for (int i = 0; i < ticks; ++i)
    {
        const float x = 360.0f + ((float) i + 0.5f) * 250.0f / (float) ticks;
        g.drawLine(x, 316.0f, x, 326.0f, 0.6f);
    }
    g.drawLine(360.0f, 326.0f, 610.0f, 326.0f, 0.6f);
}

void PaperEditor::drawPitchPanel(juce::Graphics& g)
{
    const float spread = raw("pscat") / 12.0f;  // octaves
    const int mode = (int) raw("quant");
    g.drawLine(360.0f, 390.0f, 610.0f, 390.0f, 0.4f);

    // A picture of the setting, not of the engine's draws: nine notes jump to
    // new heights `rate` times a second.
    const float rate = std::min(raw("density") * 0.25f, 8.0f);
    const int step = (int) (animTime * rate);
    for (int i = 0; i < 9; ++i)
    {
        float v = (2.0f * hash01(step + 7 * i) - 1.0f) * spread;
        if (mode == 1)
            v = std::round(v);  // whole octaves
        else if (mode == 2)
            v = std::round(2.0f * v) / 2.0f;  // half octaves
        const float x = 372.0f + (float) i * 26.25f;
        const float y = 390.0f - 34.0f * v;
        // The first note is in ink; each caption leaves grey set for the next.
        g.drawLine(x, 390.0f, x, y, 0.4f);
        g.drawLine(x, y, x + 16.0f, y, 1.6f);
        label(g, "h", x + 2.0f, y - 8.0f, juce::Justification::centredLeft, soft);
    }
    label(g, "Pitch random  " + text("pscat"), 360.0f, 442.0f, juce::Justification::centredLeft, soft);
}

void PaperEditor::drawEnvelopePanel(juce::Graphics& g)
{
    // Logarithmic time, so a 10-s release does not squash a 5-ms attack.
    const float a = std::log(1.0f + 6.0f * raw("aa"));
    const float d = std::log(1.0f + 6.0f * raw("ad"));
    const float r = std::log(1.0f + 6.0f * raw("ar"));
    const float sustain = raw("as");
    const float holdTime = 0.9f;  // the sustain always takes 0.9 units of the width
    const float sc = 230.0f / (a + d + holdTime + r);

    juce::Path outline;
    outline.startNewSubPath(680.0f, 430.0f);
    outline.lineTo(680.0f + a * sc, 338.0f);
    outline.lineTo(680.0f + (a + d) * sc, 430.0f - 92.0f * sustain);
    outline.lineTo(680.0f + (a + d + holdTime) * sc, 430.0f - 92.0f * sustain);
    outline.lineTo(910.0f, 430.0f);
    outline.closeSubPath();

    hatch(g, outline, -0.5f, 4.0f, 0.55f, ink);
    g.setColour(ink);
    g.strokePath(outline, juce::PathStrokeType(0.9f));
    g.drawLine(670.0f, 430.0f, 920.0f, 430.0f, 0.85f);
    label(g, "Envelope", 680.0f, 304.0f, juce::Justification::centredLeft, ink);
    label(g, text("aa") + "  /  " + text("ar"), 910.0f, 442.0f, juce::Justification::centredRight, soft);
}

void PaperEditor::drawCloudPanel(juce::Graphics& g)
{
    constexpr float cx = 990.0f, cy = 384.0f;
    g.setColour(ink);

    // 28 dashes of a circle, turning once every 70 s.
    for (int k = 0; k < 28; ++k)
    {
        juce::Path dash;
        const float from = ((float) k + 0.15f + 0.4f * animTime) * kTwoPi / 28.0f;
        const float to = ((float) k + 0.6f + 0.4f * animTime) * kTwoPi / 28.0f;
        dash.addCentredArc(cx, cy, 26.0f, 26.0f, 0.0f, from, to, true);
        g.strokePath(dash, juce::PathStrokeType(0.85f));
    }
    for (int i = 0; i < 12; ++i)
    {
        const float angle = hash01(i) * kTwoPi;
        const float radius = std::sqrt(hash01(50 + i)) * 18.0f;
        g.drawEllipse(cx + radius * std::cos(angle) - 2.0f, cy + radius * std::sin(angle) - 2.0f, 4.0f, 4.0f, 0.6f);
    }

    g.drawArrow(juce::Line<float>(1022.0f, cy, 1042.0f, cy), 0.85f, 3.75f, 5.0f);
    for (int i = 0; i < 6; ++i)
    {
        const float x = 1048.0f + 3.0f * (float) i;
        g.drawLine(x, 368.0f, x, 400.0f, 0.7f);
    }
    g.drawArrow(juce::Line<float>(1070.0f, cy, 1090.0f, 370.0f), 0.85f, 3.75f, 5.0f);
    g.drawArrow(juce::Line<float>(1070.0f, cy, 1090.0f, 398.0f), 0.85f, 3.75f, 5.0f);

    // Grains leaving to the right, each at its own speed, fanning out as they go.
    const float spread = 0.3f + raw("spray") + 0.4f * levelHold;
    const int count = juce::jlimit(6, 40, juce::roundToInt(raw("density") * 0.6f));
    for (int i = 0; i < count; ++i)
    {
        const float travelled = hash01(i + 9) + (hash01(i + 3) + 0.5f) * 0.08f * animTime;
        const float phase = travelled - std::floor(travelled);
        const float offset = (2.0f * hash01(i + 21) - 1.0f) * 30.0f * spread;
        const float d = 2.5f * hash01(i + 31) + 2.0f;
        const float x = 1098.0f + 70.0f * phase;
        const float y = cy + (phase + 0.4f) * offset;
        g.drawEllipse(x - d / 2.0f, y - d / 2.0f, d, d, 0.6f);
    }

    label(g, "Cloud", 964.0f, 304.0f, juce::Justification::centredLeft, ink);
    label(g, "Spray  " + text("spray"), 1168.0f, 442.0f, juce::Justification::centredRight, soft);
}

void PaperEditor::drawHistogram(juce::Graphics& g)
{
    g.setColour(ink);
    g.drawLine(60.0f, kHistogramBaseline, 1140.0f, kHistogramBaseline, 0.85f);
    label(g, "Out", 60.0f, 524.0f, juce::Justification::centredLeft, soft);

    const float binWidth = kStripWidth / (float) kGrainBins;  // bins line up with the strip above
    for (int b = 0; b < kGrainBins; ++b)
    {
        const float h = grainBins[(size_t) b] * 52.0f;
        if (!(h >= 2.0f))
            continue;
        const float xc = kStripLeft + ((float) b + 0.5f) * binWidth;
        const float width = 0.6f * h + 2.6f * binWidth;
        const float x0 = xc - width / 2.0f;

        auto path = bump(x0, width, kHistogramBaseline, h);
        path.lineTo(x0, kHistogramBaseline);

        // Filled with paper, so later bumps cover earlier ones like cut-outs.
        g.setColour(sheet);
        g.fillPath(path);
        {
            juce::Graphics::ScopedSaveState saved(g);
            g.reduceClipRegion(path);
            g.setColour(ink);
            const auto bounds = path.getBounds();
            const float apexY = kHistogramBaseline - 2.2f * h;
            // All rays of the fan in one fill (see paper::hatch for why).
            juce::Path rays;
            for (float x = bounds.getX() - 40.0f; x <= bounds.getRight() + 40.0f; x += 3.2f)
                rays.addLineSegment({ xc, apexY, x, kHistogramBaseline }, 0.55f);
            g.fillPath(rays);
        }
        g.setColour(ink);
        g.strokePath(path, juce::PathStrokeType(0.8f));
    }
}

void PaperEditor::drawEffectWaves(juce::Graphics& g)
{
    const float mix = raw("rmix") + raw("dmix");
    if (!(mix > 0.01f))
        return;

    // The waves end at x 1140 and grow leftward with the reverb's size.
    const float len = std::min(std::min(raw("rsize") / 12.0f, 1.0f) * 820.0f + 260.0f, 1080.0f);
    const float x0 = 1140.0f - len;
    const float amp = (levelHold + 0.6f) * std::min(mix, 1.0f) * 7.0f + 3.0f;
    const float kx = (len / 70.0f) * kTwoPi;  // one cycle per 70 px
    const float drift = -1.5f * animTime;

    g.setColour(ink);
    for (int j = 0; j < 6; ++j)
    {
        const float phase = (float) j * kTwoPi / 6.0f;
        juce::Path wave;
        wave.startNewSubPath(x0, 550.0f);
        for (int k = 1; k <= 160; ++k)
        {
            const float u = (float) k / 160.0f;
            wave.lineTo(x0 + u * len,
                        550.0f + 0.5f * (1.0f - std::cos(kTwoPi * u)) * amp * std::sin(kx * u + phase + drift));
        }
        g.strokePath(wave, juce::PathStrokeType(0.6f));
    }
    label(g, "Reverb  " + text("rmix") + "    Space  " + text("rsize"), x0, 570.0f, juce::Justification::centredLeft,
          soft);
}

}  // namespace paper
