// The front of the sheet below its header: the selected source with the play
// position and the sounding grains, the five setting panels, the grain
// activity along the source and the effect waves. What follows parameters
// alone (the strip's frame and overview, the panels, axes and captions) is
// drawn onto the plate; what follows the published values or the clock is
// drawn over it at every paint, from the frame. Each moving part also says
// what it covers, so that a tick paints again only the parts that moved.

#include "paper/PaperEditor.h"

#include "engine/GrainWindow.h"
#include "grain/Sources.h"
#include "paper/Paper.h"
#include "paper/SheetLayout.h"

#include <cmath>

namespace paper
{
namespace
{

namespace P = velour::param;
using Frame = PaperEditor::Frame;

using namespace layout;

constexpr float kTwoPi = juce::MathConstants<float>::twoPi;

constexpr float kAxisY = 230.0f;
constexpr float kWaveHalfHeight = 36.0f;

constexpr int kOverviewColumns = 360;
constexpr int kColumnStride = 533;  // 360 columns of 533 samples cover the 192000
constexpr int kColumnStep = 4;      // every fourth sample is enough for a peak

constexpr float kHistogramBaseline = 536.0f;
constexpr float kCloudX = 990.0f, kCloudY = 384.0f;
constexpr float kWavesCaptionY = 570.0f;

juce::Colour inkAlpha(juce::uint8 alpha)
{
    return ink.withAlpha(alpha);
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

//==============================================================================
// Where the moving parts are drawn for a frame: what their drawing and the
// areas a tick paints again both come from.

struct PlayMarks
{
    float p, xp, left, right;

    bool operator==(const PlayMarks& o) const { return p == o.p && left == o.left && right == o.right; }
    juce::Rectangle<float> area() const
    {
        return juce::Rectangle<float>(left - 2.0f, 176.0f, right - left + 4.0f, 12.0f)
            .getUnion({ xp - 5.0f, 118.0f, 10.0f, 62.0f })
            .getUnion(labelBox(xp + 8.0f, 126.0f, juce::Justification::centredLeft));
    }
};

// The play position with the spray range around it, cut at the strip's ends.
PlayMarks playMarks(const Frame& f)
{
    const float xp = kStripLeft + kStripWidth * f.playhead;
    const float half = f.values[P::spray] * kStripWidth / 2.0f;
    return { f.playhead, xp, std::max(xp - half, kStripLeft), std::min(xp + half, kStripLeft + kStripWidth) };
}

struct GrainMark
{
    float x, y0, height, loud;
    bool operator==(const GrainMark& o) const
    {
        return x == o.x && y0 == o.y0 && height == o.height && loud == o.loud;
    }
};

struct GrainMarks
{
    float width = 0.0f;
    int count = 0;
    std::array<GrainMark, velour::kDisplayGrains> marks {};

    bool operator==(const GrainMarks& o) const
    {
        return count == o.count && (count == 0 || width == o.width)
            && std::equal(marks.begin(), marks.begin() + count, o.marks.begin());
    }
    juce::Rectangle<float> area() const
    {
        juce::Rectangle<float> all;
        for (int i = 0; i < count; ++i)
        {
            const auto& m = marks[(size_t) i];
            const juce::Rectangle<float> one(m.x - width / 2.0f - 2.0f, m.y0 - m.height - 2.0f, width + 4.0f,
                                             178.0f - (m.y0 - m.height - 2.0f));
            all = all.isEmpty() ? one : all.getUnion(one);
        }
        return all;
    }
};

// The sounding grains loud enough to draw.
GrainMarks grainMarks(const Frame& f)
{
    GrainMarks grains;
    // The grain's length on the scale of the source that plays (a built-in
    // one is 4 s long), never thinner than 10 px nor wider than the strip (a
    // grain longer than a short sound wraps around it).
    grains.width = juce::jlimit(10.0f, kStripWidth, f.values[P::size] * kStripWidth * (1.0f / f.sourceSeconds));
    for (int i = 0; i < f.grainCount; ++i)
    {
        const float level = f.grainLevels[(size_t) i];
        if (!(level >= 0.02f))
            continue;
        const float q = f.grainPositions[(size_t) i];
        const float x = q < 0.0f ? kStripLeft : kStripLeft + kStripWidth * (std::isfinite(q) ? std::min(q, 1.0f) : 0.0f);
        const float loud = std::min(level, 1.0f);
        grains.marks[(size_t) grains.count++] = { x, 152.0f + 14.0f * (float) (i % 3), 4.0f + 18.0f * loud, loud };
    }
    return grains;
}

// The nine notes of the pitch panel, as heights on its centre line (y 390).
// A picture of the setting, not of the engine's draws: the notes jump to new
// heights `rate` times a second.
std::array<float, 9> noteHeights(const Frame& f)
{
    const float spread = f.values[P::pscat] / 12.0f;  // octaves
    const int mode = (int) f.values[P::quant];
    const float rate = std::min(f.values[P::density] * 0.25f, 8.0f);
    const int step = animation::steps(f.ticks, rate);
    std::array<float, 9> heights {};
    for (int i = 0; i < 9; ++i)
    {
        float v = (2.0f * hash01(step + 7 * i) - 1.0f) * spread;
        if (mode == 1)
            v = std::round(v);  // whole octaves
        else if (mode == 2)
            v = std::round(2.0f * v) / 2.0f;  // half octaves
        heights[(size_t) i] = 390.0f - 34.0f * v;
    }
    return heights;
}
const juce::Rectangle<float> kNotesArea { 356.0f, 338.0f, 270.0f, 92.0f };
const juce::Rectangle<float> kDashesArea { kCloudX - 27.0f, kCloudY - 27.0f, 54.0f, 54.0f };  // radius 26, stroke 0.85
const juce::Rectangle<float> kSprayCaption = labelBox(1168.0f, 442.0f, juce::Justification::centredRight);

struct Dot
{
    float x, y, d;
    bool operator==(const Dot& o) const { return x == o.x && y == o.y && d == o.d; }
};

struct Stream
{
    int count = 0;
    std::array<Dot, 40> dots {};

    bool operator==(const Stream& o) const
    {
        return count == o.count && std::equal(dots.begin(), dots.begin() + count, o.dots.begin());
    }
    juce::Rectangle<float> area() const
    {
        juce::Rectangle<float> all;
        for (int i = 0; i < count; ++i)
        {
            const auto& dot = dots[(size_t) i];
            const auto one = juce::Rectangle<float>(dot.x, dot.y, 0.0f, 0.0f).expanded(dot.d / 2.0f + 1.5f);
            all = all.isEmpty() ? one : all.getUnion(one);
        }
        return all;
    }
};

// Grains leaving the cloud to the right, each at its own speed, fanning out
// as they go.
Stream stream(const Frame& f)
{
    Stream s;
    const float spread = 0.3f + f.values[P::spray] + 0.4f * f.levelHold;
    s.count = juce::jlimit(6, 40, juce::roundToInt(f.values[P::density] * 0.6f));
    for (int i = 0; i < s.count; ++i)
    {
        const float speed = (hash01(i + 3) + 0.5f) * 0.08f;  // of the way a second
        const double travelled = hash01(i + 9) + animation::cycles(f.ticks, speed);
        const float phase = (float) (travelled - std::floor(travelled));
        const float offset = (2.0f * hash01(i + 21) - 1.0f) * 30.0f * spread;
        s.dots[(size_t) i] = { 1098.0f + 70.0f * phase, kCloudY + (phase + 0.4f) * offset, 2.5f * hash01(i + 31) + 2.0f };
    }
    return s;
}

struct HistogramBump
{
    int bin;
    float height;
    bool operator==(const HistogramBump& o) const { return bin == o.bin && height == o.height; }
};

struct Histogram
{
    int count = 0;
    std::array<HistogramBump, PaperEditor::kGrainBins> bumps {};

    bool operator==(const Histogram& o) const
    {
        return count == o.count && std::equal(bumps.begin(), bumps.begin() + count, o.bumps.begin());
    }
    static float centre(int bin) { return kStripLeft + ((float) bin + 0.5f) * binWidth(); }
    static float width(float height) { return 0.6f * height + 2.6f * binWidth(); }
    static float binWidth() { return kStripWidth / (float) PaperEditor::kGrainBins; }  // bins line up with the strip
    juce::Rectangle<float> area() const
    {
        juce::Rectangle<float> all;
        for (int i = 0; i < count; ++i)
        {
            const auto& b = bumps[(size_t) i];
            const float w = width(b.height);
            const juce::Rectangle<float> one(centre(b.bin) - w / 2.0f - 1.5f, kHistogramBaseline - b.height - 1.5f,
                                             w + 3.0f, b.height + 3.0f);
            all = all.isEmpty() ? one : all.getUnion(one);
        }
        return all;
    }
};

// The bins high enough to draw, 52 px for a bin of 1.
Histogram histogram(const Frame& f)
{
    Histogram h;
    for (int b = 0; b < PaperEditor::kGrainBins; ++b)
    {
        const float height = f.bins[(size_t) b] * 52.0f;
        if (height >= 2.0f)
            h.bumps[(size_t) h.count++] = { b, height };
    }
    return h;
}

struct Waves
{
    bool shown;
    float mix, x0, len, amp, drift;

    bool operator==(const Waves& o) const
    {
        return shown == o.shown
            && (!shown || (mix == o.mix && x0 == o.x0 && len == o.len && amp == o.amp && drift == o.drift));
    }
    juce::Rectangle<float> area() const
    {
        if (!shown)
            return {};
        return juce::Rectangle<float>(x0 - 2.0f, 550.0f - amp - 2.0f, len + 4.0f, 2.0f * amp + 4.0f);
    }
};

// The caption under the waves: it moves with their left end and its text,
// but not with their drift, so an idle tick leaves it be.
struct WavesCaption
{
    bool shown;
    float x0;
    float reverbText, spaceText;  // as normalised values

    bool operator==(const WavesCaption& o) const
    {
        return shown == o.shown && (!shown || (x0 == o.x0 && reverbText == o.reverbText && spaceText == o.spaceText));
    }
    juce::Rectangle<float> area() const
    {
        if (!shown)
            return {};
        return labelBox(x0, kWavesCaptionY, juce::Justification::centredLeft);
    }
};

Waves waves(const Frame& f)
{
    const float mix = f.values[P::rmix] + f.values[P::dmix];
    if (!(mix > 0.01f))
        return { false, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    // The waves end at x 1140 and grow leftward with the reverb's size.
    const float len = std::min(std::min(f.values[P::rsize] / 12.0f, 1.0f) * 820.0f + 260.0f, 1080.0f);
    const float amp = (f.levelHold + 0.6f) * std::min(mix, 1.0f) * 7.0f + 3.0f;
    // 1.5 radians a second, leftward.
    const float drift = -(float) (juce::MathConstants<double>::twoPi
                                  * animation::cycles(f.ticks, 1.5 / juce::MathConstants<double>::twoPi));
    return { true, mix, 1140.0f - len, len, amp, drift };
}

WavesCaption wavesCaption(const Frame& f)
{
    const auto w = waves(f);
    if (!w.shown)
        return { false, 0.0f, 0.0f, 0.0f };
    return { true, w.x0, f.normalised[P::rmix], f.normalised[P::rsize] };
}

}  // namespace

//==============================================================================
const std::vector<PaperEditor::PlatePart>& PaperEditor::frontPlate()
{
    static const std::vector<PlatePart> parts {
        { kHeaderArea, { P::src, P::vmode }, &PaperEditor::drawHeader },
        { bandArea(kStripBand), { P::src }, &PaperEditor::drawSourceFrame },
        { { 30, 290, 280, 165 }, { P::window, P::size }, &PaperEditor::drawWindowPanel },
        { { 355, 290, 265, 40 }, { P::density }, &PaperEditor::drawDensityPanel },
        { { 355, 384, 270, 71 }, { P::pscat }, &PaperEditor::drawPitchAxis },
        { { 645, 290, 285, 165 }, { P::aa, P::ad, P::as, P::ar }, &PaperEditor::drawEnvelopePanel },
        { { 955, 290, 140, 125 }, {}, &PaperEditor::drawCloudFrame },
        { { 50, 510, 1100, 35 }, {}, &PaperEditor::drawHistogramAxis },
        { kKeysCaptionArea, {}, &PaperEditor::drawKeysCaption },
    };
    return parts;
}

const std::array<PaperEditor::Draw, PaperEditor::kLiveParts> PaperEditor::liveDraws {
    &PaperEditor::drawPlayPosition, &PaperEditor::drawGrains,       &PaperEditor::drawPitchNotes,
    &PaperEditor::drawCloudDashes,  &PaperEditor::drawCloudStream,  &PaperEditor::drawSprayCaption,
    &PaperEditor::drawHistogram,    &PaperEditor::drawEffectWaves,  &PaperEditor::drawWavesCaption,
};

std::array<juce::Rectangle<int>, PaperEditor::kLiveParts> PaperEditor::liveAreas(const Frame& f)
{
    return { partArea(playMarks(f).area(), kStripBand), partArea(grainMarks(f).area(), kStripBand),
             partArea(kNotesArea, kPanelBand),          partArea(kDashesArea, kPanelBand),
             partArea(stream(f).area(), kPanelBand),    partArea(kSprayCaption, kPanelBand),
             partArea(histogram(f).area(), kHistogramBand), partArea(waves(f).area(), kWavesBand),
             textArea(wavesCaption(f).area(), kWavesBand) };
}

juce::RectangleList<int> PaperEditor::liveChanges(const Frame& a, const Frame& b)
{
    const std::array<bool, kLiveParts> moved {
        !(playMarks(a) == playMarks(b)),
        !(grainMarks(a) == grainMarks(b)),
        noteHeights(a) != noteHeights(b),
        animation::dashTurn(a.ticks) != animation::dashTurn(b.ticks),
        !(stream(a) == stream(b)),
        a.normalised[P::spray] != b.normalised[P::spray],
        !(histogram(a) == histogram(b)),
        !(waves(a) == waves(b)),
        !(wavesCaption(a) == wavesCaption(b)),
    };
    const auto before = liveAreas(a), after = liveAreas(b);
    juce::RectangleList<int> areas;
    for (int i = 0; i < kLiveParts; ++i)
        if (moved[(size_t) i])
        {
            areas.add(before[(size_t) i]);
            areas.add(after[(size_t) i]);
        }
    return areas;
}

//==============================================================================
// The plate's parts.

void PaperEditor::updateOverview()
{
    if (frame.soundActive)
        return updateOwnOverview(frame.sound);
    const int source = juce::jlimit(0, grain::Sources::kSourceCount - 1, (int) raw(P::src));
    if (source == waveSource)
        return;
    waveSource = source;
    waveSound = nullptr;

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

// The same columns over a player's own sound of any length: each column the
// peak of its share of the samples, every one of them (a minute is read in a
// few milliseconds, once per sound), at least one sample a column.
void PaperEditor::updateOwnOverview(std::shared_ptr<const grain::OwnSound> sound)
{
    if (waveSource == kOwnWave && waveSound == sound)
        return;
    waveSource = kOwnWave;
    waveSound = std::move(sound);

    const auto& samples = waveSound->samples;
    const auto n = (long long) samples.size();
    waveOverview.assign(kOverviewColumns, 0.0f);
    if (n == 0)
        return;
    float loudest = 1e-6f;
    for (int k = 0; k < kOverviewColumns; ++k)
    {
        const long long from = std::min(n - 1, n * k / kOverviewColumns);
        const long long to = std::max(from + 1, n * (k + 1) / kOverviewColumns);
        float peak = 0.0f;
        for (long long j = from; j < to; ++j)
            peak = std::max(peak, std::abs(samples[(size_t) j]));
        waveOverview[(size_t) k] = peak;
        loudest = std::max(loudest, peak);
    }
    for (auto& column : waveOverview)
        column /= loudest;
}

void PaperEditor::drawSourceFrame(juce::Graphics& g)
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
    label(g, frame.soundActive ? soundLength(frame.sourceSeconds) : "4 s", 1144.0f, 172.0f,
          juce::Justification::centredRight, soft);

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

    drawSoundNote(g);
    drawDropOffer(g);
}

void PaperEditor::drawWindowPanel(juce::Graphics& g)
{
    const auto shape = static_cast<velour::WindowShape>(juce::jlimit(0, 2, (int) raw(P::window)));
    juce::Path outline;
    outline.startNewSubPath(60.0f, 430.0f);
    for (int k = 1; k <= 80; ++k)
    {
        const float t = (float) k / 80.0f;
        outline.lineTo(60.0f + 230.0f * t, 430.0f - 92.0f * velour::grainWindow(shape, t));
    }
    outline.lineTo(290.0f, 430.0f);
    outline.closeSubPath();

    printedShape(g, outline, 0.5f, { 50.0f, 430.0f, 300.0f, 430.0f });
    label(g, "Grain window  " + text(P::window), 60.0f, 304.0f, juce::Justification::centredLeft, ink);
    label(g, text(P::size), 290.0f, 442.0f, juce::Justification::centredRight, soft);
}

void PaperEditor::drawDensityPanel(juce::Graphics& g)
{
    const int d = juce::roundToInt(raw(P::density));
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

void PaperEditor::drawPitchAxis(juce::Graphics& g)
{
    g.setColour(ink);
    g.drawLine(360.0f, 390.0f, 610.0f, 390.0f, 0.4f);
    label(g, "Pitch random  " + text(P::pscat), 360.0f, 442.0f, juce::Justification::centredLeft, soft);
}

void PaperEditor::drawEnvelopePanel(juce::Graphics& g)
{
    // Logarithmic time, so a 10-s release does not squash a 5-ms attack.
    const float a = std::log(1.0f + 6.0f * raw(P::aa));
    const float d = std::log(1.0f + 6.0f * raw(P::ad));
    const float r = std::log(1.0f + 6.0f * raw(P::ar));
    const float sustain = raw(P::as);
    const float holdTime = 0.9f;  // the sustain always takes 0.9 units of the width
    const float sc = 230.0f / (a + d + holdTime + r);

    juce::Path outline;
    outline.startNewSubPath(680.0f, 430.0f);
    outline.lineTo(680.0f + a * sc, 338.0f);
    outline.lineTo(680.0f + (a + d) * sc, 430.0f - 92.0f * sustain);
    outline.lineTo(680.0f + (a + d + holdTime) * sc, 430.0f - 92.0f * sustain);
    outline.lineTo(910.0f, 430.0f);
    outline.closeSubPath();

    printedShape(g, outline, -0.5f, { 670.0f, 430.0f, 920.0f, 430.0f });
    label(g, "Envelope", 680.0f, 304.0f, juce::Justification::centredLeft, ink);
    label(g, text(P::aa) + "  /  " + text(P::ar), 910.0f, 442.0f, juce::Justification::centredRight, soft);
}

void PaperEditor::drawCloudFrame(juce::Graphics& g)
{
    g.setColour(ink);
    for (int i = 0; i < 12; ++i)
    {
        const float angle = hash01(i) * kTwoPi;
        const float radius = std::sqrt(hash01(50 + i)) * 18.0f;
        g.drawEllipse(kCloudX + radius * std::cos(angle) - 2.0f, kCloudY + radius * std::sin(angle) - 2.0f, 4.0f,
                      4.0f, 0.6f);
    }

    g.drawArrow(juce::Line<float>(1022.0f, kCloudY, 1042.0f, kCloudY), 0.85f, 3.75f, 5.0f);
    for (int i = 0; i < 6; ++i)
    {
        const float x = 1048.0f + 3.0f * (float) i;
        g.drawLine(x, 368.0f, x, 400.0f, 0.7f);
    }
    g.drawArrow(juce::Line<float>(1070.0f, kCloudY, 1090.0f, 370.0f), 0.85f, 3.75f, 5.0f);
    g.drawArrow(juce::Line<float>(1070.0f, kCloudY, 1090.0f, 398.0f), 0.85f, 3.75f, 5.0f);
    label(g, "Cloud", 964.0f, 304.0f, juce::Justification::centredLeft, ink);
}

void PaperEditor::drawHistogramAxis(juce::Graphics& g)
{
    g.setColour(ink);
    g.drawLine(60.0f, kHistogramBaseline, 1140.0f, kHistogramBaseline, 0.85f);
    label(g, "Out", 60.0f, 524.0f, juce::Justification::centredLeft, soft);
}

//==============================================================================
// The moving parts, over the plate.

void PaperEditor::drawPlayPosition(juce::Graphics& g)
{
    const auto marks = playMarks(frame);
    g.setColour(ink);
    g.drawLine(marks.left, 182.0f, marks.right, 182.0f, 0.85f);
    g.drawLine(marks.left, 178.0f, marks.left, 186.0f, 0.85f);
    g.drawLine(marks.right, 178.0f, marks.right, 186.0f, 0.85f);
    g.drawArrow(juce::Line<float>(marks.xp, 120.0f, marks.xp, 178.0f), 0.85f, 4.5f, 6.0f);
    label(g, "Pos " + juce::String(juce::roundToInt(100.0f * marks.p)) + " %", marks.xp + 8.0f, 126.0f,
          juce::Justification::centredLeft, ink);
}

void PaperEditor::drawGrains(juce::Graphics& g)
{
    const auto grains = grainMarks(frame);
    for (int i = 0; i < grains.count; ++i)
    {
        const auto& m = grains.marks[(size_t) i];
        g.setColour(ink.withAlpha(0.35f + 0.65f * m.loud));
        g.strokePath(bump(m.x - grains.width / 2.0f, grains.width, m.y0, m.height), juce::PathStrokeType(0.8f));
        g.drawLine(m.x, m.y0 + 2.0f, m.x, 176.0f, 0.3f);
    }
}

void PaperEditor::drawPitchNotes(juce::Graphics& g)
{
    const auto heights = noteHeights(frame);
    // The first note is in ink; each caption leaves grey set for the next.
    g.setColour(ink);
    for (int i = 0; i < 9; ++i)
    {
        const float x = 372.0f + (float) i * 26.25f;
        const float y = heights[(size_t) i];
        g.drawLine(x, 390.0f, x, y, 0.4f);
        g.drawLine(x, y, x + 16.0f, y, 1.6f);
        label(g, "h", x + 2.0f, y - 8.0f, juce::Justification::centredLeft, soft);
    }
}

void PaperEditor::drawCloudDashes(juce::Graphics& g)
{
    // 28 dashes of a circle, turning once every 70 s.
    g.setColour(ink);
    const float turn = animation::dashTurn(frame.ticks);
    for (int k = 0; k < 28; ++k)
    {
        juce::Path dash;
        const float from = ((float) k + 0.15f + turn) * kTwoPi / 28.0f;
        const float to = ((float) k + 0.6f + turn) * kTwoPi / 28.0f;
        dash.addCentredArc(kCloudX, kCloudY, 26.0f, 26.0f, 0.0f, from, to, true);
        g.strokePath(dash, juce::PathStrokeType(0.85f));
    }
}

void PaperEditor::drawCloudStream(juce::Graphics& g)
{
    g.setColour(ink);
    const auto dots = stream(frame);
    for (int i = 0; i < dots.count; ++i)
    {
        const auto& dot = dots.dots[(size_t) i];
        g.drawEllipse(dot.x - dot.d / 2.0f, dot.y - dot.d / 2.0f, dot.d, dot.d, 0.6f);
    }
}

void PaperEditor::drawSprayCaption(juce::Graphics& g)
{
    // Over the stream, which may cross it.
    label(g, "Spray  " + text(P::spray), 1168.0f, 442.0f, juce::Justification::centredRight, soft);
}

void PaperEditor::drawHistogram(juce::Graphics& g)
{
    const auto bars = histogram(frame);
    for (int i = 0; i < bars.count; ++i)
    {
        const float h = bars.bumps[(size_t) i].height;
        const float xc = Histogram::centre(bars.bumps[(size_t) i].bin);
        const float width = Histogram::width(h);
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
    const auto w = waves(frame);
    if (!w.shown)
        return;

    const float kx = (w.len / 70.0f) * kTwoPi;  // one cycle per 70 px
    g.setColour(ink);
    for (int j = 0; j < 6; ++j)
    {
        const float phase = (float) j * kTwoPi / 6.0f;
        juce::Path wave;
        wave.startNewSubPath(w.x0, 550.0f);
        for (int k = 1; k <= 160; ++k)
        {
            const float u = (float) k / 160.0f;
            wave.lineTo(w.x0 + u * w.len,
                        550.0f + 0.5f * (1.0f - std::cos(kTwoPi * u)) * w.amp * std::sin(kx * u + phase + w.drift));
        }
        g.strokePath(wave, juce::PathStrokeType(0.6f));
    }
}

void PaperEditor::drawWavesCaption(juce::Graphics& g)
{
    const auto caption = wavesCaption(frame);
    if (!caption.shown)
        return;
    label(g, "Reverb  " + text(P::rmix) + "    Space  " + text(P::rsize), caption.x0, kWavesCaptionY,
          juce::Justification::centredLeft, soft);
}

}  // namespace paper
