// Presses on the sheet's header tags, the preset menu and the on-screen
// keyboard, driven with synthesised mouse events on the real editor and
// delivered to whichever component a real press at that point would reach.

#include "GuiTestSupport.h"

#include "presets/Presets.h"

namespace velour::test
{
namespace
{

// Turns presses at sheet points into mouse events on a real editor and checks what reached the
// processor: the program number, raw parameter values and key states. The header boxes are in
// sheet units and are filled in by painting, so a test paints again after a change of window size
// before it presses. The preset menu is not opened here: tests walk the menu object or call its
// result handler with item numbers. Each test gets a new fixture, and with it its own editor and
// processor.
class SheetInteractionTest : public PluginTest
{
protected:
    EditorRig rig;

    SheetInteractionTest() { paintEditor(*rig.editor); }  // the click areas come from a paint

    // A press and release at a sheet point, as the window would deliver it.
    void pressAt(juce::Point<float> sheetPoint, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        // The qualification is needed: the member hides the free function of the same name, so a
        // bare call would find only the member and not compile.
        velour::test::pressAt(*rig.editor, sheetPoint, mods);
    }
    void press(const juce::Rectangle<float>& box, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        pressAt(box.getCentre(), mods);
    }
    int program() { return rig.processor->getCurrentProgram(); }
};

const juce::ModifierKeys rightButton { juce::ModifierKeys::rightButtonModifier };

TEST_F(SheetInteractionTest, ArrowsStepThroughProgramsWithWrapAround)
{
    const int n = rig.processor->getNumPrograms();
    // The expected numbers in this file assume a bank of 21; a preset added or removed shows up
    // here, and they have to be worked out again.
    ASSERT_EQ(n, 21);
    ASSERT_EQ(program(), 0);
    press(rig.editor->prevBox);
    EXPECT_EQ(program(), n - 1) << "< from the first goes to the last";
    EXPECT_NEAR(rig.real("src"), 0.0f, 0.0f);  // the last preset's settings arrived
    press(rig.editor->nextBox);
    EXPECT_EQ(program(), 0) << "> from the last goes to the first";
    press(rig.editor->nextBox);
    press(rig.editor->nextBox, rightButton);  // any button steps
    EXPECT_EQ(program(), 2);
    EXPECT_EQ(rig.processor->getProgramName(2), juce::String(velour::presets()[2].name));
}

TEST_F(SheetInteractionTest, ArrowsApplyTheRemainderToAProgramOutsideTheBank)
{
    // A saved state may carry a program number the bank does not have.
    loadState(*rig.processor, stateBlock("<Velour program=\"25\"><PARAM id=\"cutoff\" value=\"700\"/></Velour>"));
    ASSERT_EQ(program(), 25);
    // The name tag follows the program, so it has to be drawn again before its width is read.
    paintEditor(*rig.editor);
    EXPECT_FLOAT_EQ(rig.editor->nameBox.getWidth(), 150.0f) << "no name: the narrowest tag";
    const auto menu = rig.editor->presetMenu();
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        EXPECT_FALSE(it.getItem().isTicked) << it.getItem().text;
    press(rig.editor->nextBox);
    EXPECT_EQ(program(), 26 % 21);

    loadState(*rig.processor, stateBlock("<Velour program=\"25\"><PARAM id=\"cutoff\" value=\"700\"/></Velour>"));
    press(rig.editor->prevBox);
    // One step back is written as 20 steps on, which keeps the sum positive: 45 % 21 = 3, one
    // before the 4 that 25 wraps to.
    EXPECT_EQ(program(), (25 + 20) % 21);
}

TEST_F(SheetInteractionTest, ArrowsStepAnyProgramNumberAsIfWrappedIntoTheBankFirst)
{
    // A saved state may hold a negative program number, or one far outside.
    const struct
    {
        // Text, because it goes straight into the XML. C++'s % keeps the sign, so -30 % 21 is -9
        // and needs 21 added to reach 12, with 11 and 13 as its neighbours. The two int limits
        // would each overflow in one direction if the step came before the wrap: -2147483648 wraps
        // to 19 and 2147483647 to 1.
        const char* program;
        int previous, next;
    } cases[] = {
        { "-1", 19, 0 },  { "-2", 18, 20 },  { "-20", 0, 2 },          { "-21", 20, 1 },
        { "-30", 11, 13 }, { "-42", 20, 1 }, { "-2147483648", 18, 20 }, { "2147483647", 0, 2 },
    };
    for (const auto& c : cases)
    {
        const auto state = stateBlock(juce::String("<Velour program=\"") + c.program + "\"></Velour>");
        loadState(*rig.processor, state);
        ASSERT_EQ(juce::String(program()), juce::String(c.program));
        press(rig.editor->prevBox);
        EXPECT_EQ(program(), c.previous) << "< from " << c.program;
        // Both arrows have to start from the saved number, and the first press has already changed
        // it.
        loadState(*rig.processor, state);
        press(rig.editor->nextBox);
        EXPECT_EQ(program(), c.next) << "> from " << c.program;
    }
}

TEST_F(SheetInteractionTest, SourceTagStepsForwardAndBackWithTheRightButton)
{
    // A new processor starts with src 0 and the sources run from 0 to 7, so one step back wraps to
    // 7.
    press(rig.editor->sourceBox, rightButton);
    EXPECT_EQ(rig.real("src"), 7.0f) << "VOICES back to PLUCKS";
    press(rig.editor->sourceBox);
    EXPECT_EQ(rig.real("src"), 0.0f) << "PLUCKS on to VOICES";
    press(rig.editor->sourceBox);
    press(rig.editor->sourceBox);
    EXPECT_EQ(rig.real("src"), 2.0f);
}

TEST_F(SheetInteractionTest, VoicesTagTogglesWithEitherButton)
{
    press(rig.editor->voicesBox);
    EXPECT_EQ(rig.real("vmode"), 1.0f);
    press(rig.editor->voicesBox, rightButton);
    EXPECT_EQ(rig.real("vmode"), 0.0f);
    press(rig.editor->voicesBox, rightButton);
    EXPECT_EQ(rig.real("vmode"), 1.0f);
}

TEST_F(SheetInteractionTest, PressesBetweenTagsChangeNothing)
{
    rig.processor->setCurrentProgram(4);
    paintEditor(*rig.editor);
    // The program number alone would miss a press that stepped the source or the voices.
    const auto before = allRealValues(*rig.processor);
    const auto& e = *rig.editor;
    for (auto point : { juce::Point<float>(e.nextBox.getRight() + 10.0f, 81.0f),  // the 20-px gap
                        juce::Point<float>(e.nextBox.getRight() + 1.0f, 81.0f),
                        juce::Point<float>(e.sourceBox.getX() - 1.0f, 81.0f),
                        juce::Point<float>(87.0f, 81.0f),                          // between < and the name
                        juce::Point<float>(e.voicesBox.getRight() + 2.0f, 81.0f),
                        juce::Point<float>(e.sourceBox.getCentreX(), 93.0f),       // just below the row
                        juce::Point<float>(600.0f, 300.0f) })
    {
        pressAt(point);
        pressAt(point, rightButton);
        EXPECT_EQ(program(), 4) << point.toString();
        EXPECT_EQ(allRealValues(*rig.processor), before) << point.toString();
    }
}

TEST_F(SheetInteractionTest, TagsAnswerAtHalfAndDoubleWindowSize)
{
    for (auto [w, h] : { std::pair(600, 420), std::pair(2400, 1680) })
    {
        // The round before leaves src at 7 and vmode at 1. The program goes first because choosing
        // one writes parameters and could undo the two values set after it.
        rig.processor->setCurrentProgram(0);
        setRealValue(*rig.processor, "src", 0.0f);
        setRealValue(*rig.processor, "vmode", 0.0f);
        rig.editor->setSize(w, h);
        paintEditor(*rig.editor);
        press(rig.editor->nextBox);
        EXPECT_EQ(program(), 1) << w << " x " << h;
        // Going back applies program 0's settings again, so src and vmode are at the 0 from which
        // the next two presses count.
        press(rig.editor->prevBox);
        EXPECT_EQ(program(), 0) << w << " x " << h;
        press(rig.editor->sourceBox, rightButton);
        EXPECT_EQ(rig.real("src"), 7.0f) << w << " x " << h;
        press(rig.editor->voicesBox);
        EXPECT_EQ(rig.real("vmode"), 1.0f) << w << " x " << h;

        // The menu opens at the name tag, scaled with the sheet.
        const float s = (float) w / 1200.0f;
        const auto area = rig.editor->presetMenuArea();
        EXPECT_NEAR(area.getX(), rig.editor->nameBox.getX() * s, 1.0f);
        EXPECT_NEAR(area.getY(), rig.editor->nameBox.getY() * s, 1.0f);
        // A width takes up the rounding of two edges and so gets more room than a position: a tag
        // 150 wide is 75 at half size and 300 at double.
        EXPECT_NEAR(area.getWidth(), rig.editor->nameBox.getWidth() * s, 1.5f);
        EXPECT_NEAR(area.getHeight(), rig.editor->nameBox.getHeight() * s, 1.5f);
    }
}

TEST_F(SheetInteractionTest, PresetMenuListsProgramsByCategoryWithTheCurrentTicked)
{
    // Programs count from 0 but menu items from 1, since JUCE returns 0 for a menu closed without
    // a choice; program 9 is item 10.
    rig.processor->setCurrentProgram(9);
    std::vector<juce::String> headers;
    std::vector<int> itemsUnder;
    int ticked = 0, items = 0;
    const auto menu = rig.editor->presetMenu();
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSectionHeader)
        {
            headers.push_back(item.text);
            itemsUnder.push_back(0);
            continue;
        }
        ASSERT_FALSE(itemsUnder.empty()) << "an item before the first header";
        // The numbers run on across the headers, so the menu keeps the programs in bank order and
        // an item's number less 1 is its program.
        EXPECT_EQ(item.itemID, items + 1);
        EXPECT_EQ(item.text, rig.processor->getProgramName(items));
        EXPECT_TRUE(item.isEnabled);
        if (item.isTicked)
        {
            ++ticked;
            EXPECT_EQ(item.itemID, 10);
        }
        ++itemsUnder.back();
        ++items;
    }
    EXPECT_EQ(items, 21);
    EXPECT_EQ(ticked, 1);
    EXPECT_EQ(headers, (std::vector<juce::String> { "INIT", "CLOUDS", "KEYS", "LEAD & BASS", "TEXTURES" }));
    EXPECT_EQ(itemsUnder, (std::vector<int> { 1, 6, 4, 3, 7 }));
}

TEST_F(SheetInteractionTest, MenuResultsSetTheProgramAndADismissalChangesNothing)
{
    rig.processor->setCurrentProgram(3);
    setRealValue(*rig.processor, "cutoff", 1234.0f);  // edited after the program was chosen
    const auto handler = rig.editor->presetMenuHandler();
    handler(0);
    EXPECT_EQ(program(), 3);
    EXPECT_NEAR(rig.real("cutoff"), 1234.0f, 0.5f) << "a dismissed menu leaves the edit alone";

    handler(4);  // the ticked item again: its settings are applied anew
    EXPECT_EQ(program(), 3);
    // Rounded, so that an old edit which comes back as 1234.0001 still counts as unchanged and
    // fails the check.
    EXPECT_NE(juce::roundToInt(rig.real("cutoff")), 1234);
    handler(21);
    EXPECT_EQ(program(), 20);
}

TEST_F(SheetInteractionTest, AMenuResultAfterTheEditorClosedChangesNothing)
{
    rig.processor->setCurrentProgram(5);
    // Taken while the editor lives and called after it has gone, so the handler must not rely on
    // the editor being there. With the editor open, 12 would choose program 11.
    const auto handler = rig.editor->presetMenuHandler();
    rig.editor.reset();
    const auto before = allRealValues(*rig.processor);
    handler(12);
    EXPECT_EQ(rig.processor->getCurrentProgram(), 5);
    EXPECT_EQ(allRealValues(*rig.processor), before);
}

TEST_F(SheetInteractionTest, KeysShowNotesArrivingOverMidi)
{
    auto& processor = *rig.processor;
    processor.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, 64, (juce::uint8) 100), 10);  // E4: sheet x 540 ... 570
    // The note comes in with the audio block: processing it is what updates keyboardState, so the
    // paint has to come after.
    processor.processBlock(buffer, midi);
    EXPECT_TRUE(processor.keyboardState.isNoteOn(1, 64));

    const auto image = paintEditor(*rig.editor);
    savePng(image, "keys-midi-e4.png");
    const float held = image.getPixelAt(555, 812).getBrightness();
    // 585 is the middle of the next white key, F4, which is idle; comparing the two keys avoids a
    // fixed brightness.
    const float idle = image.getPixelAt(585, 812).getBrightness();
    EXPECT_LT(held, idle - 0.1f) << "the held key is shaded";
}

TEST_F(SheetInteractionTest, TheComputerKeyboardPlaysNoNotes)
{
    auto& keyboard = rig.editor->keyboard;
    // JUCE's keyboard component turns letter keys into notes while it has the focus, so it must
    // neither want the focus nor take it on a click.
    EXPECT_FALSE(keyboard.getWantsKeyboardFocus());
    EXPECT_FALSE(keyboard.getMouseClickGrabsKeyboardFocus());
    EXPECT_FALSE(rig.editor->getWantsKeyboardFocus());
}

}  // namespace
}  // namespace velour::test
