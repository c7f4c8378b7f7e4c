// The editor's sheet: window, layout, scaling, header and animation state,
// painted headless with the software renderer and checked at fixed sheet
// coordinates. The pictures are kept in build/test-artefacts/.

#include "GuiTestSupport.h"

#include "paper/Paper.h"

#include <cmath>

namespace velour::test
{
namespace
{

class PaperEditorTest : public PluginTest
{
};

// A painted editor, read at sheet coordinates whatever the window's size.
struct PaintedSheet
{
    paper::PaperEditor& editor;
    juce::Image image;

    juce::Colour at(float sx, float sy) const
    {
        const auto p = sheetToWindow(editor, { sx, sy });
        return image.getPixelAt((int) std::floor(p.x), (int) std::floor(p.y));
    }
    // The darkest pixel of a sheet rectangle.
    float darkest(juce::Rectangle<float> sheetArea) const
    {
        const auto area = sheetArea.transformedBy(editor.canvas.getTransform()).getSmallestIntegerContainer();
        float lowest = 1.0f;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                lowest = std::min(lowest, image.getPixelAt(x, y).getBrightness());
        return lowest;
    }
};

bool near(juce::Colour a, juce::Colour b, int tolerance = 6)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance
        && std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

TEST_F(PaperEditorTest, OpensAsAResizableTenBySevenSheet)
{
    EditorRig rig;
    ASSERT_NE(rig.editor, nullptr) << "createEditor returns the paper sheet";
    EXPECT_TRUE(rig.processor->hasEditor());
    auto& editor = *rig.editor;
    EXPECT_EQ(editor.getWidth(), 1200);
    EXPECT_EQ(editor.getHeight(), 840);
    EXPECT_TRUE(editor.isResizable());
    auto* constrainer = editor.getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    EXPECT_DOUBLE_EQ(constrainer->getFixedAspectRatio(), 1200.0 / 840.0);
    EXPECT_EQ(constrainer->getMinimumWidth(), 600);
    EXPECT_EQ(constrainer->getMinimumHeight(), 420);
    EXPECT_EQ(constrainer->getMaximumWidth(), 2400);
    EXPECT_EQ(constrainer->getMaximumHeight(), 1680);

    ASSERT_EQ(editor.faders.size(), 16);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(editor.faders[i]->getBounds(),
                  juce::Rectangle<int>(60 + 286 * (i % 4), 584 + 38 * (i / 4), 240, 32))
            << "fader " << i;
        EXPECT_EQ(editor.faders[i]->getParentComponent(), &editor.canvas);
    }
    EXPECT_EQ(editor.keyboard.getBounds(), juce::Rectangle<int>(60, 752, 1080, 70));
    EXPECT_EQ(editor.keyboard.getRangeStart(), 36);
    EXPECT_EQ(editor.keyboard.getRangeEnd(), 96);
    EXPECT_FLOAT_EQ(editor.keyboard.getKeyWidth(), 30.0f);
    EXPECT_FALSE(editor.keyboard.getWantsKeyboardFocus());
}

TEST_F(PaperEditorTest, AnEditorNobodyShowsDoesNotTick)
{
    EditorRig rig;  // visible, but in no window
    EXPECT_FALSE(rig.editor->isShowing());
    EXPECT_FALSE(rig.editor->isTicking());
}

TEST_F(PaperEditorTest, EachFaderEditsTheParameterOfItsRow)
{
    EditorRig rig;
    const char* ids[] = { "pos", "spray", "scan",  "size",   "density", "window", "reverse", "pscat",
                          "oct", "cutoff", "reso", "aa",     "ar",      "dmix",   "rmix",    "volume" };
    for (int i = 0; i < 16; ++i)
    {
        auto& parameter = rig.parameter(ids[i]);
        auto& fader = *rig.editor->faders[i];
        // A press at the right end: a choice fader picks its last cell; a
        // continuous one, dragged right by a full width, reaches 1.
        parameter.setValueNotifyingHost(0.0f);
        fader.mouseDown(mouseEvent(fader, { 239.0f, 24.0f }));
        fader.mouseDrag(mouseEvent(fader, { 479.0f, 24.0f }, juce::ModifierKeys::leftButtonModifier, { 239.0f, 24.0f }));
        fader.mouseUp(mouseEvent(fader, { 479.0f, 24.0f }, {}, { 239.0f, 24.0f }));
        EXPECT_FLOAT_EQ(parameter.getValue(), 1.0f) << ids[i];
    }
}

struct SheetSize
{
    int width, height;
    const char* file;
};

TEST_F(PaperEditorTest, SheetLooksTheSameAtHalfFullAndDoubleSize)
{
    for (const auto& size : { SheetSize { 1200, 840, "sheet-100.png" }, SheetSize { 600, 420, "sheet-50.png" },
                              SheetSize { 2400, 1680, "sheet-200.png" } })
    {
        SCOPED_TRACE(size.file);
        EditorRig rig;
        auto& editor = *rig.editor;
        editor.setSize(size.width, size.height);
        ASSERT_EQ(editor.getWidth(), size.width);
        PaintedSheet sheet { editor, paintEditor(editor) };
        savePng(sheet.image, size.file);

        // Paper at the margins and in the empty band above the faders.
        for (auto p : { juce::Point<float>(20, 20), juce::Point<float>(1180, 20), juce::Point<float>(20, 700),
                        juce::Point<float>(1170, 740), juce::Point<float>(600, 560) })
            EXPECT_TRUE(near(sheet.at(p.x, p.y), paper::sheet)) << "paper at " << p.toString();

        // Position fader (60, 584) at 0.3: ink bar from 60 to 132 on the track
        // (y = 608), faint track beyond it.
        // (At half size the 1.3-px bar is 0.65 px wide and anti-aliased paler.)
        const float bar = sheet.darkest({ 80.0f, 606.0f, 30.0f, 4.0f });
        const float track = sheet.darkest({ 200.0f, 606.0f, 60.0f, 4.0f });
        EXPECT_LT(bar, size.width < 1200 ? 0.75f : 0.45f) << "ink bar";
        EXPECT_LT(bar, track - 0.15f) << "the bar is darker than the track";
        EXPECT_GT(track, 0.6f) << "faint track, not ink";
        EXPECT_LT(track, paper::sheet.getBrightness() - 0.02f) << "faint track drawn";

        // Window fader (346, 622): SMOOTH in ink, SHARP and PERC in grey.
        const float smooth = sheet.darkest({ 356.0f, 640.0f, 60.0f, 12.0f });
        const float perc = sheet.darkest({ 516.0f, 640.0f, 60.0f, 12.0f });
        EXPECT_LT(smooth, perc - 0.1f);
        EXPECT_LT(perc, 0.85f) << "PERC caption present";

        // The filled source tag: an ink box with paper-coloured text.
        const auto source = editor.sourceBox;
        ASSERT_FALSE(source.isEmpty());
        EXPECT_TRUE(near(sheet.at(source.getX() + 3.0f, source.getCentreY()), paper::ink, 10));
        EXPECT_TRUE(near(sheet.at(source.getRight() - 3.0f, source.getY() + 4.0f), paper::ink, 10));
        EXPECT_GT(sheet.image.getPixelAt(0, 0).getBrightness(), 0.5f);

        // Keys: paper-white key bottoms, ink black keys.
        for (float x : { 75.0f, 105.0f, 615.0f, 1125.0f })
            EXPECT_TRUE(near(sheet.at(x, 812.0f), paper::sheet, 10)) << "white key at " << x;
        for (float x : { 90.0f, 120.0f, 720.0f })
            EXPECT_LT(sheet.darkest({ x - 10.0f, 756.0f, 20.0f, 30.0f }), 0.2f) << "black key at " << x;

        // The title in ink at the top left, nothing to its right.
        EXPECT_LT(sheet.darkest({ 60.0f, 36.0f, 40.0f, 16.0f }), 0.3f);
        EXPECT_TRUE(near(sheet.at(700.0f, 44.0f), paper::sheet));
    }
}

TEST_F(PaperEditorTest, HeaderTagsSitInOneRow)
{
    EditorRig rig;
    auto& editor = *rig.editor;
    EXPECT_TRUE(editor.prevBox.isEmpty()) << "no click areas before the first paint";
    paintEditor(editor);

    EXPECT_EQ(editor.prevBox, juce::Rectangle<float>(60, 70, 24, 22));
    EXPECT_EQ(editor.nameBox, juce::Rectangle<float>(90, 70, std::max(paper::tagWidth("Init"), 150.0f), 22));
    EXPECT_FLOAT_EQ(editor.nextBox.getX(), editor.nameBox.getRight() + 6.0f);
    EXPECT_FLOAT_EQ(editor.sourceBox.getX(), editor.nextBox.getRight() + 20.0f);
    EXPECT_FLOAT_EQ(editor.sourceBox.getWidth(), paper::tagWidth("Source  VOICES"));
    EXPECT_FLOAT_EQ(editor.voicesBox.getX(), editor.sourceBox.getRight() + 10.0f);
    EXPECT_FLOAT_EQ(editor.voicesBox.getWidth(), paper::tagWidth("8 voices"));

    // A long preset name widens its tag and moves the tags after it; the
    // source tag follows the src value, clamped; vmode above 0.5 is "Mono".
    const int longest = [&] {
        int best = 0;
        for (int i = 0; i < rig.processor->getNumPrograms(); ++i)
            if (paper::tagWidth(rig.processor->getProgramName(i)) > paper::tagWidth(rig.processor->getProgramName(best)))
                best = i;
        return best;
    }();
    rig.processor->setCurrentProgram(longest);
    setRealValue(*rig.processor, "src", 7.0f);
    setRealValue(*rig.processor, "vmode", 1.0f);
    paintEditor(editor);
    const float nameWidth = std::max(paper::tagWidth(rig.processor->getProgramName(longest)), 150.0f);
    EXPECT_FLOAT_EQ(editor.nameBox.getWidth(), nameWidth);
    EXPECT_FLOAT_EQ(editor.nextBox.getX(), 90.0f + nameWidth + 6.0f);
    EXPECT_FLOAT_EQ(editor.sourceBox.getWidth(), paper::tagWidth("Source  PLUCKS"));
    EXPECT_FLOAT_EQ(editor.voicesBox.getWidth(), paper::tagWidth("Mono"));
}

TEST_F(PaperEditorTest, APressLandsOnTheSameFaderAtEveryWindowSize)
{
    EditorRig rig;
    auto& editor = *rig.editor;
    const struct
    {
        juce::Point<float> sheetPoint;
        juce::Component* expected;
    } targets[] = {
        { { 70.0f, 600.0f }, editor.faders[0] },     // Position, near its left end
        { { 1150.0f, 725.0f }, editor.faders[15] },  // Volume, near its bottom right corner
        { { 540.0f, 650.0f }, editor.faders[5] },    // Window, in the PERC cell
        { { 600.0f, 800.0f }, &editor.keyboard },
        { { 600.0f, 300.0f }, &editor.canvas },      // bare sheet
    };
    for (auto [w, h] : { std::pair(600, 420), std::pair(1200, 840), std::pair(2400, 1680), std::pair(900, 630) })
    {
        editor.setSize(w, h);
        for (const auto& t : targets)
        {
            const auto hit = hitAt(editor, sheetToWindow(editor, t.sheetPoint));
            EXPECT_EQ(hit.component, t.expected) << w << " x " << h << " at sheet " << t.sheetPoint.toString();
            if (hit.component == t.expected && t.expected != &editor.canvas && t.expected != &editor.keyboard)
            {
                const auto local = t.sheetPoint - t.expected->getPosition().toFloat();
                EXPECT_NEAR(hit.local.x, local.x, 1.5f);
                EXPECT_NEAR(hit.local.y, local.y, 1.5f);
            }
        }
    }

    // At half size a press in the PERC cell, delivered where the window
    // would deliver it, picks PERC.
    editor.setSize(600, 420);
    const auto hit = hitAt(editor, sheetToWindow(editor, { 540.0f, 650.0f }));
    ASSERT_NE(hit.component, nullptr);
    hit.component->mouseDown(mouseEvent(*hit.component, hit.local));
    EXPECT_EQ((int) rig.real("window"), 2);
}

TEST_F(PaperEditorTest, AWindowOfAnotherShapeCentresTheSheetBetweenPaperBands)
{
    EditorRig rig;
    auto& editor = *rig.editor;
    // A host may force a shape the constrainer would not choose.
    editor.setBoundsConstrained({ 0, 0, 1600, 840 });
    editor.setBounds(0, 0, 1600, 840);
    const auto origin = editor.getLocalPoint(&editor.canvas, juce::Point<float>(0, 0));
    EXPECT_FLOAT_EQ(origin.x, 200.0f);
    EXPECT_FLOAT_EQ(origin.y, 0.0f);
    PaintedSheet sheet { editor, paintEditor(editor) };
    savePng(sheet.image, "sheet-wide.png");
    for (int x : { 5, 100, 195, 1405, 1500, 1595 })
        EXPECT_TRUE(near(sheet.image.getPixelAt(x, 400), paper::sheet)) << "band at x " << x;
    EXPECT_LT(sheet.darkest({ 60.0f, 36.0f, 40.0f, 16.0f }), 0.3f) << "the title moved with the sheet";
    EXPECT_LT(sheet.darkest({ 80.0f, 606.0f, 30.0f, 4.0f }), 0.45f);
}

//==============================================================================
// Animation state, advanced one 30-Hz tick at a time from published values.

void publishGrains(OndoProcessor& p, std::initializer_list<std::pair<float, float>> grains)
{
    int i = 0;
    for (const auto& [position, level] : grains)
    {
        p.uiGrainPositions[(size_t) i].store(position);
        p.uiGrainLevels[(size_t) i].store(level);
        ++i;
    }
    p.uiGrainCount.store(i);
}

TEST_F(PaperEditorTest, LevelHoldFallsByATenthPerTick)
{
    EditorRig rig;
    auto& editor = *rig.editor;
    rig.processor->uiPeakLevel.store(0.8f);
    editor.timerCallback();
    EXPECT_FLOAT_EQ(editor.levelHold, 0.8f);
    rig.processor->uiPeakLevel.store(0.1f);
    editor.timerCallback();
    EXPECT_FLOAT_EQ(editor.levelHold, 0.72f);
    editor.timerCallback();
    EXPECT_FLOAT_EQ(editor.levelHold, 0.648f);
    rig.processor->uiPeakLevel.store(0.9f);
    editor.timerCallback();
    EXPECT_FLOAT_EQ(editor.levelHold, 0.9f) << "a louder peak takes over at once";
    EXPECT_EQ(editor.animTicks, 4u) << "one animation tick a call, whatever time really passed";
}

TEST_F(PaperEditorTest, GrainBinsRiseFastFallSlowAndClipAt1Point6)
{
    EditorRig rig;
    auto& editor = *rig.editor;
    // Bin 24 gets one grain of level 1, bin 12 three grains (target 2.4,
    // clipped at 1.6), bin 36 nothing.
    publishGrains(*rig.processor, { { 0.51f, 1.0f }, { 0.26f, 0.8f }, { 0.27f, 0.8f }, { 0.265f, 0.8f } });
    editor.timerCallback();
    EXPECT_FLOAT_EQ(editor.grainBins[24], 0.35f);
    EXPECT_FLOAT_EQ(editor.grainBins[12], 1.6f * 0.35f);
    EXPECT_FLOAT_EQ(editor.grainBins[36], 0.0f);
    editor.timerCallback();
    EXPECT_FLOAT_EQ(editor.grainBins[24], 0.35f + 0.65f * 0.35f);
    for (int i = 0; i < 200; ++i)
        editor.timerCallback();
    EXPECT_NEAR(editor.grainBins[12], 1.6f, 1e-5f);
    EXPECT_NEAR(editor.grainBins[24], 1.0f, 1e-5f);

    // Grains gone: 6 % of what is left per tick.
    rig.processor->uiGrainCount.store(0);
    const float before = editor.grainBins[24];
    editor.timerCallback();
    EXPECT_FLOAT_EQ(editor.grainBins[24], before * 0.94f);
    for (int i = 0; i < 60; ++i)  // two seconds
        editor.timerCallback();
    EXPECT_LT(editor.grainBins[24], 0.03f);
    EXPECT_GT(editor.grainBins[24], 0.0f);
}

TEST_F(PaperEditorTest, OutOfRangeGrainPositionsLandInTheEndBins)
{
    const struct
    {
        float position;
        int bin;
    } cases[] = {
        { -0.5f, 0 }, { 0.0f, 0 },  { 0.02f, 0 },  { 0.021f, 1 }, { 0.98f, 47 }, { 0.979f, 46 },
        { 1.0f, 47 }, { 1.5f, 47 }, { 1e30f, 47 }, { -1e30f, 0 }, { std::nanf(""), 0 },
    };
    for (const auto& c : cases)
    {
        EditorRig rig;
        publishGrains(*rig.processor, { { c.position, 1.0f } });
        rig.editor->timerCallback();
        for (int b = 0; b < 48; ++b)
            EXPECT_FLOAT_EQ(rig.editor->grainBins[(size_t) b], b == c.bin ? 0.35f : 0.0f)
                << "position " << c.position << ", bin " << b;
    }
}

}  // namespace
}  // namespace velour::test
