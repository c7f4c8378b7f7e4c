// The sheet's pictures: the source overview and its cache, the play position,
// spray and sounding grains, the panels, the grain histogram and the effect
// waves, painted headless at 100 % and checked at fixed sheet coordinates.
// The pictures are kept in build/test-artefacts/.

#include "GuiTestSupport.h"

#include "grain/Sources.h"
#include "paper/Paper.h"

#include <cmath>

namespace velour::test
{
namespace
{

// A 0.85-px ink line centred on a pixel boundary covers two rows by about
// 40 % each: darker than this, where paper is 0.95 and the faint track 0.8.
constexpr float kThinInk = 0.7f;

class SheetDrawingsTest : public PluginTest
{
protected:
    EditorRig rig;
    juce::Image image;

    void paint(const char* artefact = nullptr)
    {
        image = paintEditor(*rig.editor);
        if (artefact != nullptr)
            savePng(image, artefact);
    }
    void set(const char* id, float value) { setRealValue(*rig.processor, id, value); }

    // At 100 % a sheet point is an image pixel.
    float brightness(int x, int y) const { return image.getPixelAt(x, y).getBrightness(); }
    float darkest(int x0, int y0, int x1, int y1) const
    {
        float lowest = 1.0f;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                lowest = std::min(lowest, brightness(x, y));
        return lowest;
    }
    bool blank(int x0, int y0, int x1, int y1) const
    {
        return darkest(x0, y0, x1, y1) > paper::sheet.getBrightness() - 0.03f;
    }
    void publishGrain(int index, float position, float level)
    {
        rig.processor->uiGrainPositions[(size_t) index].store(position);
        rig.processor->uiGrainLevels[(size_t) index].store(level);
    }
};

TEST_F(SheetDrawingsTest, OverviewIsBuiltOncePerSourceAndPeaksAtOne)
{
    EXPECT_EQ(rig.editor->waveSource, -1);
    EXPECT_TRUE(rig.editor->waveOverview.empty());
    set("src", 3.0f);  // WIND
    paint();
    ASSERT_EQ(rig.editor->waveSource, 3);
    ASSERT_EQ(rig.editor->waveOverview.size(), 360u);

    // Column k: the peak of every fourth sample of its 533-sample stretch,
    // over the loudest column.
    const float* wind = grain::Sources::get().source(3);
    std::vector<float> expected(360);
    for (int k = 0; k < 360; ++k)
        for (int j = 0; j < 533; j += 4)
            expected[(size_t) k] = std::max(expected[(size_t) k], std::abs(wind[533 * k + j]));
    const float loudest = *std::max_element(expected.begin(), expected.end());
    float top = 0.0f;
    for (int k = 0; k < 360; ++k)
    {
        EXPECT_FLOAT_EQ(rig.editor->waveOverview[(size_t) k], expected[(size_t) k] / loudest) << "column " << k;
        top = std::max(top, rig.editor->waveOverview[(size_t) k]);
    }
    EXPECT_EQ(top, 1.0f);

    // Marked, so a rebuild would show: other parameters leave it alone ...
    rig.editor->waveOverview[0] = -7.0f;
    set("cutoff", 500.0f);
    set("pos", 0.9f);
    set("window", 2.0f);
    paint();
    EXPECT_EQ(rig.editor->waveOverview[0], -7.0f);
    // ... a new source rebuilds it at the next paint.
    set("src", 5.0f);
    paint();
    EXPECT_EQ(rig.editor->waveSource, 5);
    EXPECT_GE(rig.editor->waveOverview[0], 0.0f);
}

TEST_F(SheetDrawingsTest, SourceStripShowsFrameWaveformAndPanels)
{
    paint("drawings-default.png");
    // The repeat signs: thick bars, thin bars and dots at both ends.
    EXPECT_LT(darkest(59, 200, 61, 260), 0.15f);
    EXPECT_LT(darkest(1139, 200, 1141, 260), 0.15f);
    EXPECT_LT(darkest(64, 200, 66, 260), kThinInk);
    EXPECT_LT(darkest(69, 222, 71, 224), 0.4f);
    EXPECT_LT(darkest(1129, 237, 1131, 239), 0.4f);
    EXPECT_TRUE(blank(62, 200, 64, 215)) << "gap between the bars";

    // The hatched waveform: along a row just above the axis, vertical lines
    // 3 px apart alternate with paper where the overview is loud enough.
    const auto& overview = rig.editor->waveOverview;
    int inked = 0, paper = 0;
    for (int x = 100; x < 1100; ++x)
    {
        const int column = juce::roundToInt((float) (x - 86) * 359.0f / 1028.0f);
        if (overview[(size_t) column] < 0.3f)
            continue;
        (brightness(x, 226) < paper::sheet.getBrightness() - 0.1f ? inked : paper)++;
    }
    ASSERT_GT(inked + paper, 300);
    EXPECT_GT(inked, (inked + paper) / 5);
    EXPECT_GT(paper, (inked + paper) / 3);
    // Nothing of the waveform beyond the strip's ends.
    EXPECT_TRUE(blank(75, 195, 84, 265));
    EXPECT_TRUE(blank(1116, 195, 1125, 265));

    // Panels: baselines, the SMOOTH window's top at the middle, the
    // envelope's attack peak.
    EXPECT_LT(darkest(52, 429, 58, 432), kThinInk);
    EXPECT_LT(darkest(292, 429, 299, 432), kThinInk);
    EXPECT_LT(darkest(912, 429, 919, 432), kThinInk);
    EXPECT_LT(darkest(170, 337, 180, 340), 0.45f);
    const float attack = std::log(1.0f + 6.0f * 0.3f);
    const float total = attack + std::log(1.0f + 6.0f * 1.0f) + 0.9f + std::log(1.0f + 6.0f * 1.5f);
    const int peakX = (int) (680.0f + attack * 230.0f / total);
    EXPECT_LT(darkest(peakX - 2, 337, peakX + 3, 341), 0.45f);
    // 20 grains / s: 20 ticks above the density line.
    int ticks = 0;
    for (int x = 360; x < 611; ++x)
        if (brightness(x, 321) < 0.7f && brightness(x - 1, 321) >= 0.7f)
            ++ticks;
    EXPECT_EQ(ticks, 20);
    // The cloud's dashed circle passes through the top of its 26-px radius.
    EXPECT_LT(darkest(980, 356, 1000, 360), 0.6f);
}

TEST_F(SheetDrawingsTest, PublishedGrainDrawsABumpAndRaisesTheHistogram)
{
    publishGrain(0, 0.5f, 1.0f);  // x = 600, first row (152), 22 px high
    rig.processor->uiGrainCount.store(1);
    paint("drawings-no-ticks.png");
    EXPECT_LT(darkest(597, 128, 604, 133), 0.3f) << "full-ink bump apex at y 130";
    EXPECT_TRUE(blank(560, 460, 640, 534)) << "no histogram before a tick";

    for (int i = 0; i < 10; ++i)
        rig.editor->timerCallback();
    paint("drawings-one-grain.png");
    const float h = rig.editor->grainBins[24] * 52.0f;
    ASSERT_GT(h, 40.0f);
    const int xc = (int) (86.0f + 24.5f * 1028.0f / 48.0f);
    EXPECT_LT(darkest(xc - 4, 536 - (int) h + 4, xc + 4, 530), 0.5f) << "rays inside the bump";
    EXPECT_LT(darkest(xc - 2, 536 - (int) h - 1, xc + 3, 536 - (int) h + 2), 0.5f) << "the bump's outline";
    EXPECT_TRUE(blank(xc - 2, 460, xc + 3, 536 - (int) h - 3)) << "rays clipped to the bump";
    EXPECT_TRUE(blank(200, 470, 400, 534)) << "no bumps where no grains play";
}

TEST_F(SheetDrawingsTest, QuietGrainsAreSkippedAndTinyGrainsStayTenPixelsWide)
{
    set("size", 0.0f);
    publishGrain(0, 0.25f, 1.0f);    // x = 343, row 152
    publishGrain(1, 0.75f, 0.019f);  // below 0.02: not drawn
    publishGrain(2, -3.0f, 1.0f);    // off the strip: drawn at its left end, x = 86, row 180
    rig.processor->uiGrainCount.store(3);
    paint("drawings-tiny-grains.png");
    EXPECT_LT(darkest(340, 128, 347, 133), 0.3f);
    EXPECT_LT(darkest(339, 145, 341, 151), 0.6f) << "left flank of the 10-px bump";
    EXPECT_TRUE(blank(330, 128, 336, 151)) << "nothing beyond x - 5";
    EXPECT_TRUE(blank(350, 128, 356, 151)) << "nothing beyond x + 5";
    EXPECT_TRUE(blank(740, 140, 800, 162)) << "the quiet grain";
    EXPECT_LT(darkest(83, 156, 90, 161), 0.3f) << "clamped grain";
}

TEST_F(SheetDrawingsTest, SprayBarIsCutAtTheStripEnds)
{
    set("spray", 1.0f);
    rig.processor->uiPlayheadPosition.store(0.5f);
    paint("drawings-full-spray.png");
    EXPECT_LT(darkest(85, 179, 88, 186), 0.45f) << "left end tick at 86";
    EXPECT_LT(darkest(1113, 179, 1116, 186), 0.45f) << "right end tick at 1114";
    EXPECT_LT(darkest(300, 181, 310, 184), kThinInk) << "the bar between";
    EXPECT_TRUE(blank(72, 176, 83, 188));
    EXPECT_TRUE(blank(1117, 176, 1127, 188));
    // The arrow at the published position, its head just above the bar.
    EXPECT_LT(darkest(598, 140, 603, 160), kThinInk);
    EXPECT_TRUE(blank(560, 140, 590, 160));

    // No spray: both end ticks at the arrow, nothing to either side.
    set("spray", 0.0f);
    paint();
    EXPECT_LT(darkest(598, 179, 603, 186), 0.45f);
    EXPECT_TRUE(blank(560, 179, 594, 186));
    EXPECT_TRUE(blank(606, 179, 640, 186));
}

TEST_F(SheetDrawingsTest, EffectWavesShowAboveAMixOfOneHundredth)
{
    const struct
    {
        float rmix, dmix;
        bool shown;
    } cases[] = { { 0.0f, 0.0f, false }, { 0.005f, 0.005f, false }, { 0.011f, 0.0f, true },
                  { 0.0f, 0.02f, true }, { 0.3f, 0.0f, true } };
    for (const auto& c : cases)
    {
        set("rmix", c.rmix);
        set("dmix", c.dmix);
        set("rsize", 12.0f);  // the longest waves: x 60 ... 1140
        paint(c.shown ? "drawings-waves.png" : nullptr);
        const bool waves = !blank(100, 541, 1130, 560);
        const bool caption = !blank(60, 565, 300, 576);
        EXPECT_EQ(waves, c.shown) << "rmix " << c.rmix << ", dmix " << c.dmix;
        EXPECT_EQ(caption, c.shown) << "rmix " << c.rmix << ", dmix " << c.dmix;
    }
}

TEST_F(SheetDrawingsTest, OctaveStepsPutEveryNoteOnTheCentreLineOrAnOctaveAway)
{
    set("pscat", 12.0f);
    // The darkest row of each note's bar: a note at x = 372 + 26.25 i, bar 16 px.
    auto barRows = [&] {
        std::vector<int> rows;
        for (int i = 0; i < 9; ++i)
        {
            const int x = (int) (372.0f + 26.25f * (float) i) + 8;
            int best = 0;
            float lowest = 2.0f;
            for (int y = 345; y < 436; ++y)
                if (brightness(x, y) < lowest)
                    lowest = brightness(x, y), best = y;
            rows.push_back(best);
        }
        return rows;
    };
    auto onOctaveRow = [](int y) { return std::abs(y - 356) <= 1 || std::abs(y - 390) <= 1 || std::abs(y - 424) <= 1; };

    paint("drawings-pitch-free.png");
    int offRow = 0;
    for (int y : barRows())
        offRow += onOctaveRow(y) ? 0 : 1;
    ASSERT_GT(offRow, 3) << "without steps the notes spread freely (so the check below can fail)";

    for (int tick = 0; tick < 40; tick += 7)
    {
        set("quant", 1.0f);  // OCT
        for (int i = 0; i < 7; ++i)
            rig.editor->timerCallback();  // the notes jump to new heights as time passes
        paint(tick == 0 ? "drawings-pitch-octaves.png" : nullptr);
        for (int y : barRows())
            EXPECT_TRUE(onOctaveRow(y)) << "bar at y " << y << " after " << tick + 7 << " ticks";
    }
}

}  // namespace
}  // namespace velour::test
