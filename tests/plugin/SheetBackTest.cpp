// The back of the sheet and what it makes reachable: every one of the 32
// parameters moved through the sheet with synthesised presses and drags,
// delivered where a real press at that window point would land; the tag that
// turns the sheet, and the side kept with the saved state. The front and the
// back are kept as pictures in build/test-artefacts/.

#include "GuiTestSupport.h"

#include "ParamTable.h"
#include "paper/Paper.h"

namespace velour::test
{
namespace
{

class SheetBackTest : public PluginTest
{
protected:
    // A press (and for a drag, a move and a release) at a sheet point, as
    // the window would deliver it.
    static void pressAt(paper::PaperEditor& editor, juce::Point<float> sheetPoint, float dragBy = 0.0f,
                        juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        const auto window = sheetToWindow(editor, sheetPoint);
        const auto hit = hitAt(editor, window);
        ASSERT_NE(hit.component, nullptr);
        auto& c = *hit.component;
        c.mouseDown(mouseEvent(c, hit.local, mods));
        if (dragBy != 0.0f)
        {
            const auto to = c.getLocalPoint(&editor, sheetToWindow(editor, sheetPoint + juce::Point<float>(dragBy, 0.0f)));
            c.mouseDrag(mouseEvent(c, to, mods, hit.local));
            c.mouseUp(mouseEvent(c, to, {}, hit.local));
        }
        else
        {
            c.mouseUp(mouseEvent(c, hit.local, {}));
        }
        paintEditor(editor);  // the click areas follow what was painted
    }

    // The fader of a parameter on either side, or nullptr.
    static paper::Fader* faderFor(paper::PaperEditor& editor, const juce::String& id, bool& onBack)
    {
        for (bool back : { false, true })
            for (auto* fader : back ? editor.backFaders : editor.faders)
                if (fader->getParameter().getParameterID() == id)
                {
                    onBack = back;
                    return fader;
                }
        return nullptr;
    }
};

TEST_F(SheetBackTest, EveryParameterIsReachedThroughTheSheetAtTwoSizes)
{
    for (auto [w, h] : { std::pair(1200, 840), std::pair(600, 420) })
    {
        SCOPED_TRACE(juce::String(w) + " x " + juce::String(h));
        EditorRig rig;
        auto& editor = *rig.editor;
        editor.setSize(w, h);
        paintEditor(editor);

        int reached = 0;
        for (const auto& row : velour::paramTable())
        {
            const juce::String id(row.id);
            auto& parameter = rig.parameter(row.id);
            const float before = parameter.getValue();

            bool onBack = false;
            if (auto* fader = faderFor(editor, id, onBack))
            {
                // To the fader's side, by the tag, if it is not up.
                if (editor.showsBack() != onBack)
                    pressAt(editor, editor.turnBox.getCentre());
                ASSERT_EQ(editor.showsBack(), onBack) << id;
                ASSERT_TRUE(fader->isVisible()) << id;
                const auto bounds = fader->getBounds().toFloat();
                if (dynamic_cast<juce::AudioParameterChoice*>(&parameter) != nullptr)
                    // The last cell, or the first when the last is chosen.
                    pressAt(editor, { before >= 1.0f ? bounds.getX() + 4.0f : bounds.getRight() - 4.0f, bounds.getY() + 24.0f });
                else
                    pressAt(editor, bounds.getCentre(), before > 0.5f ? -60.0f : 60.0f);
            }
            else if (id == "src")
                pressAt(editor, editor.sourceBox.getCentre());
            else if (id == "vmode")
                pressAt(editor, editor.voicesBox.getCentre());
            else
                ADD_FAILURE() << id << " has no control on the sheet";

            EXPECT_NE(parameter.getValue(), before) << id << " did not move";
            if (parameter.getValue() != before)
                ++reached;
        }
        EXPECT_EQ(reached, velour::kNumParams);
        EXPECT_EQ(editor.faders.size() + editor.backFaders.size() + 2, velour::kNumParams)
            << "each parameter has one control: a fader, or the source and voices tags";
    }
}

TEST_F(SheetBackTest, TheTurnTagShowsTheBackAndTurnsItBack)
{
    EditorRig rig;
    auto& editor = *rig.editor;
    paintEditor(editor);
    ASSERT_FALSE(editor.turnBox.isEmpty());
    EXPECT_FLOAT_EQ(editor.turnBox.getRight(), 1140.0f) << "at the header row's far end";
    EXPECT_FLOAT_EQ(editor.turnBox.getY(), editor.sourceBox.getY());
    EXPECT_GT(editor.turnBox.getX(), editor.voicesBox.getRight() + 400.0f) << "room for more tags after the source";

    struct Changes : juce::AudioProcessorListener
    {
        int stateChanges = 0;
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
        {
            stateChanges += details.nonParameterStateChanged ? 1 : 0;
        }
    } host;
    rig.processor->addListener(&host);

    for (bool back : { true, false, true })
    {
        SheetBackTest::pressAt(editor, editor.turnBox.getCentre());
        EXPECT_EQ(editor.showsBack(), back);
        EXPECT_EQ(rig.processor->sheetTurnedOver.load(), back);
        for (auto* fader : editor.faders)
            EXPECT_EQ(fader->isVisible(), !back);
        for (auto* fader : editor.backFaders)
            EXPECT_EQ(fader->isVisible(), back);
        EXPECT_TRUE(editor.keyboard.isVisible()) << "the keys are on both sides";
    }
    EXPECT_EQ(host.stateChanges, 3) << "the host hears of each turn";
    rig.processor->removeListener(&host);

    // Nothing else moved, and the header's tags still answer on the back.
    setRealValue(*rig.processor, "src", 0.0f);
    SheetBackTest::pressAt(editor, editor.sourceBox.getCentre());
    EXPECT_EQ(rig.real("src"), 1.0f);
    SheetBackTest::pressAt(editor, editor.nextBox.getCentre());
    EXPECT_EQ(rig.processor->getCurrentProgram(), 1);
}

TEST_F(SheetBackTest, TheSideIsKeptWithTheSavedState)
{
    auto processor = std::make_unique<OndoProcessor>();
    const auto fresh = saveState(*processor);
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
        dynamic_cast<paper::PaperEditor&>(*editor).turnOver();
    }
    const auto turned = saveState(*processor);
    EXPECT_TRUE(xmlText(turned).contains("<Velour program=\"0\" sheet=\"back\">"));

    // A new processor (a project reopened) opens its editor on the back.
    auto reopened = std::make_unique<OndoProcessor>();
    loadState(*reopened, turned);
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(reopened->createEditor());
        auto& sheet = dynamic_cast<paper::PaperEditor&>(*editor);
        EXPECT_TRUE(sheet.showsBack());
        EXPECT_TRUE(sheet.backFaders[0]->isVisible());
        EXPECT_FALSE(sheet.faders[0]->isVisible());
        sheet.turnOver();
    }
    EXPECT_EQ(saveState(*reopened), fresh) << "turned back, the state is what it was before: no mark";

    const struct
    {
        const char* attribute;
        bool back;
    } cases[] = { { "", false }, { " sheet=\"back\"", true }, { " sheet=\"front\"", false },
                  { " sheet=\"BACK\"", false }, { " sheet=\"\"", false }, { " sheet=\"back \"", false } };
    for (const auto& c : cases)
    {
        OndoProcessor p;
        loadState(p, stateBlock(juce::String("<Velour program=\"2\"") + c.attribute
                                + "><PARAM id=\"cutoff\" value=\"700\"/></Velour>"));
        EXPECT_EQ(p.sheetTurnedOver.load(), c.back) << c.attribute;
        EXPECT_EQ(xmlText(saveState(p)).contains("sheet=\"back\""), c.back) << c.attribute;
        EXPECT_NEAR(realValue(p, "cutoff"), 700.0f, 0.5f) << "the rest of the state loads as before";
    }
}

TEST_F(SheetBackTest, AStateLoadedWhileTheEditorIsOpenTurnsItAtTheNextTick)
{
    EditorRig rig;
    auto& editor = *rig.editor;
    paintEditor(editor);
    loadState(*rig.processor, stateBlock("<Velour program=\"4\" sheet=\"back\"><PARAM id=\"lrate\" value=\"3\"/></Velour>"));
    editor.timerCallback();
    EXPECT_TRUE(editor.showsBack());
    EXPECT_TRUE(editor.backFaders[9]->isVisible());
    EXPECT_EQ(editor.backFaders[9]->getParameter().getCurrentValueAsText(), "3.00 Hz");

    loadState(*rig.processor, stateBlock("<Velour program=\"4\"><PARAM id=\"lrate\" value=\"3\"/></Velour>"));
    editor.timerCallback();
    EXPECT_FALSE(editor.showsBack());
}

TEST_F(SheetBackTest, BothSidesArePrintedInThePaperStyle)
{
    EditorRig rig;
    auto& editor = *rig.editor;
    const auto front = paintEditor(editor);
    savePng(front, "sheet-front.png");
    editor.turnOver();
    const auto back = paintEditor(editor);
    savePng(back, "sheet-back.png");
    editor.setSize(2400, 1680);
    savePng(paintEditor(editor), "sheet-back-200.png");
    editor.setSize(1200, 840);

    auto darkest = [](const juce::Image& image, juce::Rectangle<int> area) {
        float lowest = 1.0f;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                lowest = std::min(lowest, image.getPixelAt(x, y).getBrightness());
        return lowest;
    };
    auto blank = [&](const juce::Image& image, juce::Rectangle<int> area) {
        return darkest(image, area) > paper::sheet.getBrightness() - 0.03f;
    };

    // The header is the same on both sides but for the turn tag's word.
    EXPECT_LT(darkest(back, { 60, 36, 40, 16 }), 0.3f) << "the title";
    EXPECT_TRUE(juce::Rectangle<int>(0, 0, 1060, 100).contains(editor.voicesBox.toNearestInt()));
    for (int y = 20; y < 100; y += 7)
        for (int x = 40; x < 1000; x += 13)
            EXPECT_EQ(front.getPixelAt(x, y), back.getPixelAt(x, y)) << x << ", " << y;
    // The turn tag: a thin ink outline at the header row's far end, like the voices tag.
    const auto tagBox = editor.turnBox.toNearestInt();
    EXPECT_LT(darkest(back, { tagBox.getX(), tagBox.getCentreY() - 4, 2, 8 }), 0.7f);
    EXPECT_GT(back.getPixelAt(tagBox.getX() + 4, tagBox.getY() + 3).getBrightness(), 0.9f) << "outlined, not filled";

    // The back's pictures: the LFO over the strip, the four panels' baselines.
    EXPECT_FALSE(blank(back, { 86, 180, 1028, 84 })) << "the LFO wave";
    for (int x : { 55, 365, 675, 960 })
        EXPECT_LT(darkest(back, { x, 429, 8, 3 }), 0.7f) << "baseline at " << x;
    // Fourteen faders in the front's grid: the caption row of each cell.
    for (int i = 0; i < 16; ++i)
    {
        const juce::Rectangle<int> caption(60 + 286 * (i % 4), 584 + 38 * (i / 4), 120, 14);
        EXPECT_EQ(blank(back, caption), i >= 14) << "cell " << i;
    }
    // The keys on both sides.
    EXPECT_LT(darkest(back, { 80, 756, 20, 30 }), 0.2f);
}

}  // namespace
}  // namespace velour::test
