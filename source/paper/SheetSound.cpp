// A player's own sound on the sheet: the header's sound tag with its file
// chooser and menu, files dropped on the front, the results of loading them,
// and the line under the header that says what loading had to say or how the
// sound plays with programs. The sound itself is the processor's; the sheet
// only asks it to keep, play or forget one.

#include "paper/PaperEditor.h"

#include "paper/Paper.h"
#include "paper/SheetLayout.h"

#include <cmath>

namespace paper
{
namespace
{

namespace P = velour::param;

// The line under the header, clear of the tags above and of the play
// position's arrow and caption below (from y 118).
const juce::Rectangle<int> kNoteArea { 60, 101, 1080, 14 };
// A long note is narrowed this far before it is cut.
constexpr float kNoteSqueeze = 0.8f;

// While files are dragged over the front: a frame around the strip with its
// captions, and the offer in a filled tag in its middle.
const juce::Rectangle<float> kDropFrame { 48.5f, 158.5f, 1103.0f, 127.0f };
constexpr float kDropCorner = 6.0f, kDropStroke = 1.3f;
constexpr float kOfferY = 219.0f, kOfferHeight = 22.0f;

// A file name longer than this is cut, keeping its start, in the header's tag.
constexpr int kLongestShownName = 32;

// What the file chooser lists: every format the loader reads, in either case
// of its extension (file names are case-sensitive here).
juce::String soundFilePatterns()
{
    juce::StringArray patterns;
    for (const char* extension : { "wav", "wave", "bwf", "aif", "aiff", "aifc", "flac", "ogg", "oga", "mp3" })
    {
        patterns.add(juce::String("*.") + extension);
        patterns.add(juce::String("*.") + juce::String(extension).toUpperCase());
    }
    return patterns.joinIntoString(";");
}

juce::String ellipsis()
{
    return juce::String(juce::CharPointer_UTF8("\xe2\x80\xa6"));
}

juce::File fileFromDrop(const juce::String& path)
{
    if (juce::File::isAbsolutePath(path))
        return juce::File(path);
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

}  // namespace

//==============================================================================
juce::String PaperEditor::soundTagText(bool soundKept)
{
    return soundKept ? "Own sound" + ellipsis() : "Load a sound" + ellipsis();
}

juce::String PaperEditor::builtInName(float src)
{
    static const char* const names[] = { "VOICES", "GLASS", "STRINGS", "WIND", "PULSE", "METAL", "DRONE", "PLUCKS" };
    return names[juce::jlimit(0, 7, (int) src)];
}

juce::String PaperEditor::shortSoundName(const std::string& fileName)
{
    const auto name = juce::String::fromUTF8(fileName.c_str());
    if (name.length() <= kLongestShownName)
        return name;
    return name.substring(0, kLongestShownName - 1).trimEnd() + ellipsis();
}

juce::String PaperEditor::soundLength(double seconds)
{
    if (seconds < 0.001)
        return "< 1 ms";
    if (seconds < 1.0)
        return juce::String(juce::roundToInt(seconds * 1000.0)) + " ms";
    // Tenths, without a trailing ".0": 12.4 s, 60 s.
    const double tenths = std::round(seconds * 10.0) / 10.0;
    return (tenths == std::floor(tenths) ? juce::String((int) tenths) : juce::String(tenths, 1)) + " s";
}

//==============================================================================
void PaperEditor::loadSound(const juce::File& file)
{
    if (soundLoader == nullptr)
        soundLoader = std::make_unique<SoundLoader>(
            [editor = juce::Component::SafePointer<PaperEditor>(this)](int request, velour::SoundLoad load) {
                if (editor != nullptr)
                    editor->soundLoaded(request, std::move(load));
            });
    loadingFile = file;
    loadingRequest = soundLoader->load(file);
    // The next tick shows "Loading ..." if the file is not ready by then.
}

void PaperEditor::soundLoaded(int request, velour::SoundLoad load)
{
    if (request != loadingRequest)
        return;  // a newer file is on its way
    const auto file = loadingFile;
    loadingFile = juce::File();

    // The sheet names the file, not the whole path the message starts with.
    const auto note = load.message().replace(file.getFullPathName(), file.getFileName());
    if (load.sound != nullptr)
    {
        processorRef.setOwnSound(load.sound, note);
        processorRef.setOwnSoundActive(true);
    }
    else
    {
        // Everything stays as it was; only the note says why.
        processorRef.setOwnSound(processorRef.ownSound(), note);
    }
    takeFrame();
}

void PaperEditor::chooseSoundFile()
{
    // Where the sound playing came from, if that folder is still there.
    auto folder = juce::File::getSpecialLocation(juce::File::userMusicDirectory);
    if (const auto sound = processorRef.ownSound(); sound != nullptr && juce::File::isAbsolutePath(sound->path))
        if (const auto kept = juce::File(sound->path).getParentDirectory(); kept.isDirectory())
            folder = kept;
    if (!folder.isDirectory())
        folder = juce::File::getSpecialLocation(juce::File::userHomeDirectory);

    soundChooser = std::make_unique<juce::FileChooser>("Load a sound", folder, soundFilePatterns());
    soundChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [editor = juce::Component::SafePointer<PaperEditor>(this)](const juce::FileChooser& c) {
                                  const auto file = c.getResult();
                                  if (editor != nullptr && file != juce::File())
                                      editor->loadSound(file);
                              });
}

void PaperEditor::pressSoundTag()
{
    if (processorRef.ownSound() == nullptr)
        chooseSoundFile();
    else
        soundMenu().showMenuAsync(juce::PopupMenu::Options().withTargetScreenArea(soundMenuArea()),
                                  soundMenuHandler());
}

void PaperEditor::pressSourceTag(bool back)
{
    // The own sound steps aside for the built-in source `src` names; from
    // there the tag steps through the eight as it always has.
    if (processorRef.isOwnSoundActive())
        playOwnSound(false);
    else
        cycle("src", back ? -1 : 1);
}

void PaperEditor::playOwnSound(bool play)
{
    processorRef.setOwnSoundActive(play);
    dismissNote();  // the player has moved on from what loading said
}

void PaperEditor::dismissNote()
{
    processorRef.setOwnSound(processorRef.ownSound(), {});
    takeFrame();
}

juce::PopupMenu PaperEditor::soundMenu()
{
    juce::PopupMenu menu;
    menu.addItem(kLoadSoundItem, "Load a sound file" + ellipsis());
    const auto sound = processorRef.ownSound();
    const bool active = sound != nullptr && processorRef.isOwnSoundActive();
    if (sound != nullptr)
    {
        const auto name = juce::String::fromUTF8(sound->name.c_str());
        menu.addSectionHeader("YOUR SOUND");
        menu.addItem(kOwnSoundItem, name + "  (" + soundLength(sound->seconds()) + ")", true, active);
        menu.addItem(kForgetSoundItem, "Forget " + name);
    }
    menu.addSectionHeader("BUILT-IN");
    const int src = juce::jlimit(0, 7, (int) processorRef.apvts.getRawParameterValue("src")->load());
    for (int i = 0; i < 8; ++i)
        menu.addItem(kFirstBuiltInItem + i, builtInName((float) i), true, !active && i == src);
    return menu;
}

juce::Rectangle<int> PaperEditor::soundMenuArea() const
{
    return onScreen(soundBox);
}

std::function<void(int)> PaperEditor::soundMenuHandler()
{
    return [editor = juce::Component::SafePointer<PaperEditor>(this)](int item) {
        // 0: the menu was dismissed.
        if (editor == nullptr || item <= 0)
            return;
        if (item == kLoadSoundItem)
            editor->chooseSoundFile();
        else if (item == kForgetSoundItem)
            editor->processorRef.setOwnSound(nullptr);
        else if (item == kOwnSoundItem)
            editor->playOwnSound(true);
        else if (item >= kFirstBuiltInItem && item < kFirstBuiltInItem + 8)
        {
            editor->choose("src", item - kFirstBuiltInItem);
            editor->playOwnSound(false);
        }
        if (editor != nullptr)
            editor->takeFrame();
    };
}

//==============================================================================
bool PaperEditor::isInterestedInFileDrag(const juce::StringArray& files)
{
    // Only the front has the source strip to drop them on.
    return !frame.back && !files.isEmpty();
}

void PaperEditor::fileDragEnter(const juce::StringArray& files, int, int)
{
    dropping = "Drop to play " + shortSoundName(fileFromDrop(files[0]).getFileName().toStdString());
    if (files.size() > 1)
        dropping << "  (the first of " << files.size() << " files)";
    takeFrame();
}

void PaperEditor::fileDragExit(const juce::StringArray&)
{
    dropping.clear();
    takeFrame();
}

void PaperEditor::filesDropped(const juce::StringArray& files, int, int)
{
    dropping.clear();
    takeFrame();
    if (!files.isEmpty())
        loadSound(fileFromDrop(files[0]));
}

//==============================================================================
void PaperEditor::noteFor(Frame& f) const
{
    f.noteInInk = true;
    if (loadingFile != juce::File())
    {
        f.note = "Loading " + loadingFile.getFileName() + ellipsis();
        return;
    }
    f.note = processorRef.ownSoundMessage();
    if (f.note.isNotEmpty())
        return;
    if (f.soundActive)
    {
        // The rule for programs, where the player sees it take effect.
        f.note = juce::String::fromUTF8(f.sound->name.c_str()) + " plays with every program; the source tag goes back to "
                 + builtInName(f.values[P::src]);
        f.noteInInk = false;
    }
}

void PaperEditor::drawSoundNote(juce::Graphics& g)
{
    noteBox = {};
    if (frame.note.isEmpty())
        return;
    noteBox = kNoteArea.toFloat();
    g.setColour(frame.noteInInk ? ink : soft);
    g.setFont(font(9.5f).withExtraKerningFactor(kCaptionKerning));
    g.drawFittedText(frame.note.toUpperCase(), kNoteArea, juce::Justification::centredLeft, 1, kNoteSqueeze);
}

void PaperEditor::drawDropOffer(juce::Graphics& g)
{
    if (frame.dropping.isEmpty())
        return;
    g.setColour(ink);
    g.drawRoundedRectangle(kDropFrame, kDropCorner, kDropStroke);
    const float width = tagWidth(frame.dropping);
    tag(g, { kDropFrame.getCentreX() - width / 2.0f, kOfferY, width, kOfferHeight }, frame.dropping, true);
}

}  // namespace paper
