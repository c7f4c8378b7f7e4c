// A player's own sound on the sheet: files dropped on the front (as the
// framework delivers a drop, to filesDropped) and loaded on the loader's
// thread, what the header, the strip and the line under the header then
// show, files that cannot be loaded, the sound tag's menu, a restored state
// whose sound was damaged, and the eight built-in sounds' front, which a kept
// sound leaves alone. Painted headless at 100 % and compared with the sheet's
// own tags and captions drawn alone; the pictures are kept in
// build/test-artefacts/.

#include "GuiTestSupport.h"
#include "SoundFileSupport.h"

#include "paper/Paper.h"

#include <cmath>

namespace velour::test
{
namespace
{

using Editor = paper::PaperEditor;

// The line under the header, where the sheet says what loading had to say.
const juce::Rectangle<int> kNoteArea { 60, 101, 1080, 14 };

// Gives the processor a sound, by a drop, by loadSound or directly, then paints the editor and
// compares the picture with tags and captions drawn alone on paper. Painting also brings the
// editor's boxes and waveform overview up to date, so tests paint before they read them. Loading
// runs on another thread and its answer needs the message loop, which drop() keeps turning until
// the editor no longer reports loading. The reference pictures have sheet size, so pixel
// comparisons hold only while the editor is shown at 100 %. Tests that loop over cases build a
// fresh rig for each round.
class SheetOwnSoundTest : public PluginTest
{
protected:
    EditorRig rig;
    juce::File folder = makeTemporaryFolder("velour-sheet-sound");

    // Runs after a failed ASSERT too, so the files go even when a test stops early.
    ~SheetOwnSoundTest() override { folder.deleteRecursively(); }

    OndoProcessor& processor() { return *rig.processor; }

    // Tests also call this with the picture unused, for the boxes and the overview that painting
    // sets; a file is written only when a name is given.
    juce::Image paint(const char* artefact = nullptr)
    {
        auto image = paintEditor(*rig.editor);
        if (artefact != nullptr)
            savePng(image, artefact);
        return image;
    }

    // A WAV file of a 330-Hz tone, silent for its first `silentShare`.
    juce::File toneFile(const juce::String& name, double seconds, double rate = 44100.0, int channels = 2,
                        double silentShare = 0.0)
    {
        // Rounded, since the product can fall just beside a whole number; 2.5 s at 44100 Hz gives
        // 110250 frames.
        const int frames = (int) std::llround(seconds * rate);
        auto buffer = toneBuffer(channels, frames, 330.0, rate, 0.5f);
        // A share of 0.5 clears the first 55125 of 110250 frames in all channels; the default of 0
        // clears nothing.
        buffer.clear(0, (int) std::llround(silentShare * frames));
        const auto file = folder.getChildFile(name);
        writeSoundFile(file, FileKind::wav16, buffer, rate);
        return file;
    }

    // filesDropped takes whole window pixels, while the tests give their points in sheet units.
    juce::Point<int> overTheStrip() { return sheetToWindow(*rig.editor, { 600.0f, 230.0f }).toInt(); }

    // Drops the file on the strip, as the framework does when a drag ends
    // there, and waits for the loader's answer.
    void drop(const juce::File& file)
    {
        const auto at = overTheStrip();
        rig.editor->filesDropped({ file.getFullPathName() }, at.x, at.y);
        // Generous: the sanitizer builds load a minute of sound many times slower.
        const auto giveUp = juce::Time::getMillisecondCounterHiRes() + 60000.0;
        // Sleeping would not do: the message loop has to run for the loader's answer to arrive. It
        // gets 10 ms at a time, for about a minute at most.
        while (rig.editor->isLoadingSound() && juce::Time::getMillisecondCounterHiRes() < giveUp)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        // A failed ASSERT leaves only this helper and not the test that called it, so callers
        // check that a sound is there before they use it.
        ASSERT_FALSE(rig.editor->isLoadingSound()) << "no answer from the loader within 60 s";
    }
};

juce::Image paperImage()
{
    // A software image keeps its pixels in ordinary memory on every platform, so they can be read
    // back one by one. One pixel stands for one sheet unit.
    juce::Image image(juce::Image::ARGB, Editor::kSheetWidth, Editor::kSheetHeight, true, juce::SoftwareImageType());
    juce::Graphics(image).fillAll(paper::sheet);
    return image;
}

// The sheet's tag alone on paper: what the header holds at `box`.
juce::Image tagAlone(juce::Rectangle<float> box, const juce::String& text, bool filled)
{
    // The picture is the full sheet with the tag at its own place, so the same area can be cut
    // from it and from the painted editor.
    auto image = paperImage();
    juce::Graphics g(image);
    paper::tag(g, box, text, filled);
    return image;
}

// A caption alone on paper.
juce::Image labelAlone(const juce::String& text, float x, float y, juce::Justification just, juce::Colour colour)
{
    auto image = paperImage();
    juce::Graphics g(image);
    paper::label(g, text, x, y, just, colour);
    return image;
}

// The smallest rectangle holding every pixel that differs; empty where none does.
juce::Rectangle<int> whereDiffers(const juce::Image& a, const juce::Image& b)
{
    // Differences at (60, 101) and (200, 110) give x 60, y 101, width 141 and height 10. The loops
    // run over a's size, so both images should be equally large.
    juce::Rectangle<int> all;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                all = all.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1) : all.getUnion({ x, y, 1, 1 });
    return all;
}

// Both images hold the same pixels within `area`.
void expectSameIn(const juce::Image& shown, const juce::Image& expected, juce::Rectangle<int> area, const char* what)
{
    // The clipped pictures count from 0, so the result is moved by the area's corner to name sheet
    // positions in the message.
    const auto differs = whereDiffers(shown.getClippedImage(area), expected.getClippedImage(area));
    EXPECT_TRUE(differs.isEmpty()) << what << ": differs in " << differs.translated(area.getX(), area.getY()).toString();
}

float darkest(const juce::Image& image, juce::Rectangle<int> area)
{
    // 1 is full brightness, and the answer for an empty area. The area must lie within the image:
    // outside it getPixelAt gives transparent black, which reads as 0.
    float lowest = 1.0f;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            lowest = std::min(lowest, image.getPixelAt(x, y).getBrightness());
    return lowest;
}

juce::Rectangle<int> around(juce::Rectangle<float> box)
{
    // The extra pixel takes in the soft edge of an outline: a box from 100.5 to 250.5 becomes 99
    // to 252.
    return box.expanded(1.0f).getSmallestIntegerContainer();
}

TEST_F(SheetOwnSoundTest, ADroppedFileBecomesTheSourceAndItsNameShowsInTheTag)
{
    // Not the value a new processor starts with, so a drop that reset the source would show.
    setRealValue(processor(), "src", 3.0f);  // WIND
    // Silent for its first half, so the overview shows whose it is.
    const auto file = toneFile("Harbour at dawn.wav", 2.5, 44100.0, 2, 0.5);
    const juce::StringArray files { file.getFullPathName() };
    const auto at = overTheStrip();
    const auto before = paint();

    // A file held over the front: the strip is framed and offers to take it;
    // taken away again, the sheet is as it was.
    ASSERT_TRUE(rig.editor->isInterestedInFileDrag(files));
    rig.editor->fileDragEnter(files, at.x, at.y);
    const auto offered = paint("own-sound-drop.png");
    // The frame is looked for in two pixels at each end of the strip, 48 in from either edge of
    // the 1200-wide sheet: 48 to 50, and 1150 to 1152.
    EXPECT_LT(darkest(offered, { 48, 200, 2, 40 }), 0.5f) << "the frame's left side";
    EXPECT_LT(darkest(offered, { 1150, 200, 2, 40 }), 0.5f) << "the frame's right side";
    EXPECT_LT(offered.getPixelAt(600 - 60, 223).getBrightness(), 0.15f) << "the offer's filled tag";
    rig.editor->fileDragExit(files);
    EXPECT_TRUE(whereDiffers(before, paint()).isEmpty());

    // No fileDragExit comes before this drop, so filesDropped has to end the offer itself. Its
    // dark tag at (540, 223) would otherwise fail the check for a light left half further down.
    rig.editor->fileDragEnter(files, at.x, at.y);
    drop(file);
    const auto sound = processor().ownSound();
    ASSERT_NE(sound, nullptr) << processor().ownSoundMessage();
    EXPECT_EQ(sound->name, "Harbour at dawn.wav");
    EXPECT_EQ(sound->path, file.getFullPathName().toStdString());
    EXPECT_TRUE(processor().isOwnSoundActive());
    EXPECT_EQ(rig.real("src"), 3.0f) << "the built-in choice is kept for going back";
    // Loading left no message, so the grey line checked further down is the sheet's own.
    EXPECT_EQ(processor().ownSoundMessage(), "");

    const auto shown = paint("own-sound.png");
    const auto& editor = *rig.editor;
    EXPECT_FLOAT_EQ(editor.sourceBox.getWidth(), paper::tagWidth("Own  Harbour at dawn.wav"));
    expectSameIn(shown, tagAlone(editor.sourceBox, "Own  Harbour at dawn.wav", true), around(editor.sourceBox),
                 "the source tag");
    expectSameIn(shown, tagAlone(editor.soundBox, Editor::soundTagText(true), false), around(editor.soundBox),
                 "the sound tag");
    // labelBox gets the same position and justification as the caption, so the comparison covers
    // the place where that text is drawn.
    const auto caption = paper::labelBox(1144.0f, 172.0f, juce::Justification::centredRight);
    expectSameIn(shown, labelAlone("2.5 s", 1144.0f, 172.0f, juce::Justification::centredRight, paper::soft),
                 caption.getSmallestIntegerContainer(), "the length caption");

    // The overview is the sound's: silent, then loud, and drawn so.
    ASSERT_EQ(editor.waveSource, Editor::kOwnWave);
    ASSERT_EQ(editor.waveOverview.size(), 360u);
    // The sound turns loud at half its length, column 180 of 360. Ten columns on either side are
    // left out for the change itself.
    for (int k = 0; k < 170; ++k)
        EXPECT_LT(editor.waveOverview[(size_t) k], 0.01f) << "column " << k;
    for (int k = 190; k < 360; ++k)
        EXPECT_GT(editor.waveOverview[(size_t) k], 0.8f) << "column " << k;
    EXPECT_GT(darkest(shown, { 100, 198, 450, 28 }), paper::sheet.getBrightness() - 0.03f) << "no waveform while silent";
    EXPECT_LT(darkest(shown, { 650, 198, 450, 28 }), paper::sheet.getBrightness() - 0.1f) << "the hatched waveform";

    // The line under the header says, in grey, that programs keep it playing.
    const float note = darkest(shown, kNoteArea);
    // Messages in ink are checked elsewhere as darker than 0.3, so a line that stays above 0.35
    // cannot pass for one.
    EXPECT_LT(note, 0.75f);
    EXPECT_GT(note, 0.35f) << "grey, not ink";

    // A program changes the grain settings; the sound keeps playing.
    rig.processor->setCurrentProgram(5);
    // Lays the header out again; without it sourceBox would still be the one from before the
    // program changed.
    paint();
    EXPECT_TRUE(processor().isOwnSoundActive());
    // Compares pointers: the very same sound, not one loaded again.
    EXPECT_EQ(processor().ownSound(), sound);
    EXPECT_FLOAT_EQ(editor.sourceBox.getWidth(), paper::tagWidth("Own  Harbour at dawn.wav"));
}

TEST_F(SheetOwnSoundTest, AFileThatCannotBeLoadedLeavesEverythingAsItWasAndSaysWhy)
{
    // A good file of 4410 frames, of which the last case writes the first 30 bytes. In a plain WAV
    // those end inside the format chunk, before any sound data.
    const auto wav = wavBytes(toneBuffer(1, 4410, 330.0, 44100.0, 0.5f), 44100.0, 16, 1);
    const struct
    {
        const char* name;
        std::function<void(const juce::File&)> make;
        const char* reason;
    } cases[] = {
        { "notes.txt", [](const juce::File& f) { f.replaceWithText("a list of sounds to record\n"); }, "not an audio file" },
        { "empty.wav", [](const juce::File& f) { f.create(); }, "the file is empty" },
        { "gone.wav", [](const juce::File&) {}, "no such file" },
        { "a folder.wav", [](const juce::File& f) { f.createDirectory(); }, "a folder" },
        { "cut in its header.wav", [&](const juce::File& f) { writeBytes(f, juce::MemoryBlock(wav.getData(), 30)); },
          "not an audio file" },
    };

    // Ten rounds, five files each way: a failed load has to keep a playing own sound as well as a
    // built-in one.
    for (const bool ownFirst : { false, true })
        for (const auto& c : cases)
        {
            SCOPED_TRACE(juce::String(c.name) + (ownFirst ? ", own sound playing" : ", built-in sound playing"));
            EditorRig fresh;
            auto& p = *fresh.processor;
            const auto kept = ownFirst ? toneSound(1.0, 440.0, "first.wav") : nullptr;
            p.setOwnSound(kept);
            p.setOwnSoundActive(ownFirst);
            p.setCurrentProgram(2);
            // Set after the program, since choosing one writes parameters. A failed load that
            // applied the program again would lose this value.
            setRealValue(p, "cutoff", 1234.0f);
            const auto values = allRealValues(p);
            const auto before = paintEditor(*fresh.editor);

            const auto file = folder.getChildFile(c.name);
            c.make(file);
            const auto at = sheetToWindow(*fresh.editor, { 600.0f, 230.0f }).toInt();
            fresh.editor->filesDropped({ file.getFullPathName() }, at.x, at.y);
            // At most 1000 turns of 10 ms, about 10 s, which is plenty for files that are tiny or
            // missing.
            for (int i = 0; i < 1000 && fresh.editor->isLoadingSound(); ++i)
                juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
            ASSERT_FALSE(fresh.editor->isLoadingSound());

            EXPECT_EQ(p.ownSound(), kept);
            EXPECT_EQ(p.isOwnSoundActive(), ownFirst);
            EXPECT_EQ(p.getCurrentProgram(), 2);
            EXPECT_EQ(allRealValues(p), values);
            const auto message = p.ownSoundMessage();
            EXPECT_TRUE(message.startsWith(juce::String(c.name) + ": ")) << message;
            EXPECT_TRUE(message.contains(c.reason)) << message;
            EXPECT_FALSE(message.contains(folder.getFullPathName())) << "the sheet names the file, not its folder";

            // Only the line under the header changed, and it is in ink.
            const auto after = paintEditor(*fresh.editor);
            // c refers to an element of cases, so for the first case both names are the same
            // pointer and comparing addresses is enough. One picture is kept, from the round with
            // a built-in sound.
            if (!ownFirst && c.name == cases[0].name)
                savePng(after, "own-sound-not-audio.png");
            const auto changed = whereDiffers(before, after);
            EXPECT_FALSE(changed.isEmpty());
            EXPECT_TRUE(kNoteArea.contains(changed)) << changed.toString();
            EXPECT_LT(darkest(after, kNoteArea), 0.3f);

            // A press on it puts it away.
            pressAt(*fresh.editor, fresh.editor->noteBox.getCentre());
            // noteBox comes from the paint that showed the message. The press clears the message
            // in the processor, so the next paint matches the one made before the load.
            EXPECT_EQ(p.ownSoundMessage(), "");
            EXPECT_TRUE(whereDiffers(before, paintEditor(*fresh.editor)).isEmpty());
        }
}

TEST_F(SheetOwnSoundTest, ALongFileKeepsItsFirstMinuteAndSaysSo)
{
    // One second over the limit. A rate of 8000 Hz and a single channel keep the file at 488000
    // samples.
    drop(toneFile("long field recording.wav", 61.0, 8000.0, 1));
    ASSERT_NE(processor().ownSound(), nullptr) << processor().ownSoundMessage();
    EXPECT_TRUE(processor().isOwnSoundActive());
    EXPECT_TRUE(processor().ownSoundMessage().startsWith("long field recording.wav: it is 1:01 long; its first minute plays"))
        << processor().ownSoundMessage();
    const auto shown = paint("own-sound-long.png");
    EXPECT_LT(darkest(shown, kNoteArea), 0.3f) << "said in ink";
    // The caption gives the length that is kept, 60 s, and not the file's 61.
    expectSameIn(shown, labelAlone("60 s", 1144.0f, 172.0f, juce::Justification::centredRight, paper::soft),
                 paper::labelBox(1144.0f, 172.0f, juce::Justification::centredRight).getSmallestIntegerContainer(),
                 "the length caption");
}

TEST_F(SheetOwnSoundTest, TheEightBuiltInFrontsAreLeftAloneByAKeptSound)
{
    for (int src = 0; src < 8; ++src)
    {
        SCOPED_TRACE("src " + std::to_string(src));
        EditorRig fresh;
        setRealValue(*fresh.processor, "src", (float) src);
        const auto plain = paintEditor(*fresh.editor);
        // A copy, because the next paint lays the tag out anew for another text.
        const auto loadTag = fresh.editor->soundBox;
        expectSameIn(plain, tagAlone(loadTag, Editor::soundTagText(false), false), around(loadTag), "the load tag");

        // Kept but not playing: only the sound tag reads otherwise.
        fresh.processor->setOwnSound(toneSound(0.5, 440.0, "kept.wav"));
        const auto kept = paintEditor(*fresh.editor);
        const auto menuTag = fresh.editor->soundBox;
        // The tag's width follows its text, so the difference may reach over both the old and the
        // new box.
        EXPECT_TRUE(around(loadTag.getUnion(menuTag)).contains(whereDiffers(plain, kept)));
        expectSameIn(kept, tagAlone(menuTag, Editor::soundTagText(true), false), around(menuTag), "the menu tag");

        // Played and put aside again: the same front, to the pixel.
        fresh.processor->setOwnSoundActive(true);
        // Needed though its picture is unused: it makes the editor draw the own sound, so that
        // there is something to go back from.
        paintEditor(*fresh.editor);
        fresh.processor->setOwnSoundActive(false);
        EXPECT_TRUE(whereDiffers(kept, paintEditor(*fresh.editor)).isEmpty());
        EXPECT_EQ(fresh.editor->waveSource, src);
    }
}

TEST_F(SheetOwnSoundTest, TheSoundMenuSwitchesBetweenTheOwnAndBuiltInSoundsWithoutLoadingAgain)
{
    const auto sound = toneSound(1.5, 440.0, "loop.wav");
    processor().setOwnSound(sound);
    processor().setOwnSoundActive(true);
    setRealValue(processor(), "src", 1.0f);
    paint();

    struct Item
    {
        juce::String text;
        int id;
        bool ticked;
        // EXPECT_EQ on two vectors compares their items with this.
        bool operator==(const Item& o) const { return text == o.text && id == o.id && ticked == o.ticked; }
    };
    // Builds the menu anew on each call, so the list shows the state of that moment. Headers
    // cannot be chosen and are listed with number 0.
    const auto items = [&] {
        std::vector<Item> all;
        const auto menu = rig.editor->soundMenu();
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
            all.push_back({ it.getItem().text, it.getItem().isSectionHeader ? 0 : it.getItem().itemID,
                            it.getItem().isTicked });
        return all;
    };
    // -1 ticks none: while the own sound plays no built-in source is marked, though src still
    // holds one.
    const auto builtIns = [](int ticked) {
        std::vector<Item> all { { "BUILT-IN", 0, false } };
        for (int i = 0; i < 8; ++i)
            all.push_back({ Editor::builtInName((float) i), Editor::kFirstBuiltInItem + i, i == ticked });
        return all;
    };
    const auto withSound = [&](bool playing, int ticked) {
        // The last character lies outside ASCII, which is all juce::String expects from a plain
        // char literal, so CharPointer_UTF8 says how to read the bytes.
        std::vector<Item> all { { "Load a sound file" + juce::String(juce::CharPointer_UTF8("\xe2\x80\xa6")),
                                  Editor::kLoadSoundItem, false },
                                { "YOUR SOUND", 0, false },
                                { "loop.wav  (1.5 s)", Editor::kOwnSoundItem, playing },
                                { "Forget loop.wav", Editor::kForgetSoundItem, false } };
        const auto rest = builtIns(ticked);
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    EXPECT_EQ(items(), withSound(true, -1));

    const auto choose = rig.editor->soundMenuHandler();
    choose(Editor::kFirstBuiltInItem + 2);  // STRINGS
    EXPECT_FALSE(processor().isOwnSoundActive());
    EXPECT_EQ(rig.real("src"), 2.0f);
    EXPECT_EQ(processor().ownSound(), sound);
    EXPECT_EQ(items(), withSound(false, 2));

    choose(Editor::kOwnSoundItem);
    EXPECT_TRUE(processor().isOwnSoundActive());
    EXPECT_EQ(processor().ownSound(), sound);
    // src keeps the 2 chosen before, ready for when the own sound is put aside again.
    EXPECT_EQ(rig.real("src"), 2.0f);
    choose(0);  // dismissed
    EXPECT_TRUE(processor().isOwnSoundActive());

    // The source tag puts the own sound aside first, then steps as always.
    paint();
    pressAt(*rig.editor, rig.editor->sourceBox.getCentre());
    EXPECT_FALSE(processor().isOwnSoundActive());
    // Still 2: this press was spent on leaving the own sound, and the next one makes it 3.
    EXPECT_EQ(rig.real("src"), 2.0f);
    pressAt(*rig.editor, rig.editor->sourceBox.getCentre());
    EXPECT_EQ(rig.real("src"), 3.0f);
    EXPECT_EQ(processor().ownSound(), sound);

    choose(Editor::kForgetSoundItem);
    EXPECT_EQ(processor().ownSound(), nullptr);
    auto onlyLoad = builtIns(3);
    // Without a sound the menu holds the load item and the built-in ones; the heading, the sound
    // and its forget item are gone.
    onlyLoad.insert(onlyLoad.begin(), withSound(false, 3).front());
    EXPECT_EQ(items(), onlyLoad);
}

TEST_F(SheetOwnSoundTest, ARestoredStateWhoseSoundWasDamagedSaysSoOnTheSheet)
{
    auto saved = makeProcessor();
    // A cast to a reference throws if the processor is of another type, so the lines below never
    // work on a null pointer.
    auto& savedVelour = dynamic_cast<OndoProcessor&>(*saved);
    savedVelour.setOwnSound(toneSound(0.3, 440.0, "loop.wav"));
    savedVelour.setOwnSoundActive(true);
    setRealValue(*saved, "src", 6.0f);
    const auto good = saveState(*saved);
    // The front of the state stays whole and only its end is lost. The state must be longer than
    // 100 bytes, or the unsigned subtraction would wrap.
    const juce::MemoryBlock cut(good.getData(), good.getSize() - 100);

    // Another sound is playing beforehand, so a restore that merely left the old one in place
    // would be noticed.
    processor().setOwnSound(toneSound(0.5, 220.0, "mine.wav"));
    processor().setOwnSoundActive(true);
    paint();
    loadState(processor(), cut);
    const auto shown = paint("own-sound-damaged-state.png");

    EXPECT_EQ(processor().ownSound(), nullptr);
    EXPECT_TRUE(processor().ownSoundMessage().contains("cannot be restored")) << processor().ownSoundMessage();
    const auto& editor = *rig.editor;
    // DRONE is source 6 from the saved state: the parameters are taken over even though the sound
    // is lost.
    expectSameIn(shown, tagAlone(editor.sourceBox, "Source  DRONE", true), around(editor.sourceBox), "the source tag");
    expectSameIn(shown, tagAlone(editor.soundBox, Editor::soundTagText(false), false), around(editor.soundBox),
                 "the load tag");
    EXPECT_LT(darkest(shown, kNoteArea), 0.3f) << "said in ink";
}

TEST_F(SheetOwnSoundTest, ALongNameIsCutInTheTagAndTheHeaderKeepsItsRow)
{
    const std::string name = "a field recording of the harbour at dawn, gulls and a ferry horn, take 3.wav";
    const auto cut = Editor::shortSoundName(name);
    // 31 characters of the name and one that marks the cut, which is why the next check drops the
    // last.
    EXPECT_EQ(cut.length(), 32);
    EXPECT_TRUE(juce::String::fromUTF8(name.c_str()).startsWith(cut.dropLastCharacters(1)));

    // With the widest program name too, the tags stay in one row, clear of
    // "Turn over".
    int widest = 0;
    // Compared by drawn width and not by number of characters, since the width is what pushes the
    // tags along the row.
    for (int i = 0; i < processor().getNumPrograms(); ++i)
        if (paper::tagWidth(processor().getProgramName(i)) > paper::tagWidth(processor().getProgramName(widest)))
            widest = i;
    processor().setCurrentProgram(widest);
    // A copy of its own, because the name is changed before the processor gets the sound.
    auto sound = std::make_shared<grain::OwnSound>(*toneSound(0.5, 220.0));
    sound->name = name;
    processor().setOwnSound(sound);
    processor().setOwnSoundActive(true);
    paint("own-sound-long-name.png");
    const auto& e = *rig.editor;
    EXPECT_FLOAT_EQ(e.sourceBox.getWidth(), paper::tagWidth("Own  " + cut));
    // Each tag starts 10 after the one before, so a wide source tag pushes the others towards
    // turnBox, from which the last must stay more than 20 away.
    EXPECT_FLOAT_EQ(e.voicesBox.getX(), e.sourceBox.getRight() + 10.0f);
    EXPECT_FLOAT_EQ(e.soundBox.getX(), e.voicesBox.getRight() + 10.0f);
    EXPECT_LT(e.soundBox.getRight() + 20.0f, e.turnBox.getX());
}

TEST_F(SheetOwnSoundTest, TheNewestOfQuickLoadsWinsAndAClosedEditorDropsItsLoad)
{
    const auto first = toneFile("first.wav", 1.0), second = toneFile("second.wav", 0.5);
    // Not waited for, so the second file is asked for while this longer one may still be loading.
    rig.editor->loadSound(first);
    drop(second);
    ASSERT_NE(processor().ownSound(), nullptr);
    EXPECT_EQ(processor().ownSound()->name, "second.wav");
    // Whatever of the first arrives late is dropped.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    EXPECT_EQ(processor().ownSound()->name, "second.wav");

    // An editor closed while it loads waits for its thread; the answer that
    // comes after it has gone changes nothing.
    const auto kept = processor().ownSound();
    rig.editor->loadSound(first);
    rig.editor.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    // The kept sound is still the same object; had the load of first.wav come through, the pointer
    // would differ.
    EXPECT_EQ(processor().ownSound(), kept);
}

TEST_F(SheetOwnSoundTest, TheBackTakesNoDropsAndShowsTheSoundInItsHeader)
{
    processor().setOwnSound(toneSound(0.5, 220.0, "mine.wav"));
    processor().setOwnSoundActive(true);
    // Turned before the paint, so the boxes read below are those of the back.
    rig.editor->turnOver();
    const auto shown = paint("own-sound-back.png");
    // The front says yes to a WAV file when asked the same, so the refusal comes from the side
    // that is showing.
    EXPECT_FALSE(rig.editor->isInterestedInFileDrag({ "/tmp/any.wav" }));
    expectSameIn(shown, tagAlone(rig.editor->sourceBox, "Own  mine.wav", true), around(rig.editor->sourceBox),
                 "the source tag");
}

}  // namespace
}  // namespace velour::test
