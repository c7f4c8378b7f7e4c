#pragma once
// The plug-in's editor: one printed sheet of 1200 x 840 px, scaled as a whole
// into the window. Its front holds sixteen faders, the on-screen keyboard, the
// header tags and pictures of what the engine is doing; turned over, its back
// holds the other fourteen parameters. The pictures follow the values the
// processor publishes, 30 ticks a second, but a tick paints again only what
// moved: what changes rarely lies on a cached plate (paper::Plate), drawn anew
// only where a parameter, the program, the side or the size changed. It
// changes the plug-in only through parameter objects (with host gestures),
// program operations, the keyboard state, the side it shows and the
// processor's own-sound calls: a player's sound file dropped on the front or
// chosen from the header becomes the source.

#include "paper/Animation.h"
#include "plugin/OndoProcessor.h"
#include "paper/Fader.h"
#include "paper/Plate.h"
#include "paper/SheetClock.h"
#include "paper/SoundLoader.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace paper
{

class HostWindowLimits;

class PaperEditor : public juce::AudioProcessorEditor, public juce::FileDragAndDropTarget
{
public:
    static constexpr int kSheetWidth = 1200;
    static constexpr int kSheetHeight = 840;
    static constexpr int kGrainBins = 48;
    static constexpr int kTimerMs = 33;  // about 30 ticks a second (animation::kTicksPerSecond)

    explicit PaperEditor(OndoProcessor& processor);
    ~PaperEditor() override;

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    // One tick: advances the animations, takes a new frame and asks for what
    // it changed to be painted again (nothing, when nothing changed).
    void timerCallback();

    // Paints the sheet in sheet coordinates; only the canvas calls it.
    void draw(juce::Graphics& g);
    // A press on the sheet outside the faders and the keyboard.
    void click(const juce::MouseEvent& e);
    // Steps the choice parameter `id` by `step` choices, wrapping around.
    void cycle(const char* id, int step);
    // Sets the choice parameter `id` to its choice `index`, as one gesture.
    void choose(const char* id, int index);
    // Shows the other side of the sheet; the processor keeps the choice.
    void turnOver();
    bool showsBack() const { return frame.back; }
    // True while the 30-Hz tick runs: only while the editor is showing.
    bool isTicking() const { return clock.isRunning(); }
    // Ticks since the editor opened: the animation clock.
    std::uint64_t ticksSoFar() const { return animTicks; }

    // The preset menu: the programs by category, the current one ticked.
    juce::PopupMenu presetMenu();
    // Where the menu opens: the name tag as the last paint drew it, on screen.
    juce::Rectangle<int> presetMenuArea() const;
    // What the menu does with its result; safe to call after the editor has
    // gone (it then does nothing), since a menu can outlive its editor.
    std::function<void(int)> presetMenuHandler();

    // A player's own sound. The file is loaded on a thread of its own (see
    // SoundLoader); when it loads, it becomes the source; when it cannot, the
    // sound and source stay as they were and the reason shows under the
    // header. A newer request replaces one still waiting.
    void loadSound(const juce::File& file);
    bool isLoadingSound() const { return loadingFile != juce::File(); }
    // The file chooser for a sound, as the header's sound tag opens it.
    void chooseSoundFile();
    // The sound tag's menu, once an own sound is kept: load another, forget
    // it, play it, or play one of the eight built-in sounds.
    juce::PopupMenu soundMenu();
    juce::Rectangle<int> soundMenuArea() const;
    std::function<void(int)> soundMenuHandler();
    enum SoundMenuItem
    {
        kLoadSoundItem = 1,
        kForgetSoundItem,
        kOwnSoundItem,
        kFirstBuiltInItem = 10  // the eight built-in sounds, in the order of `src`
    };

    // What the header's sound tag reads before and after a sound is loaded.
    static juce::String soundTagText(bool soundKept);
    // The name of the built-in source `src` names (clamped), as the sheet writes it.
    static juce::String builtInName(float src);
    // A sound's file name as the header shows it: a long one is cut short.
    static juce::String shortSoundName(const std::string& fileName);
    // A sound's length as the strip's caption and the menu write it: 12.4 s.
    static juce::String soundLength(double seconds);

    // Files dragged over the front of the sheet: the source strip shows where
    // they go, and the first file dropped is loaded.
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragExit(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    // The sheet: every drawing and every other child lives on it, and it is
    // scaled uniformly into the editor, so positions never depend on the
    // window's size.
    class Canvas : public juce::Component
    {
    public:
        explicit Canvas(PaperEditor& editor) : owner(editor) {}
        void mouseDown(const juce::MouseEvent& e) override { owner.click(e); }
        void paint(juce::Graphics& g) override { owner.draw(g); }

    private:
        PaperEditor& owner;
    };

    // Everything the sheet's pictures are drawn from, taken at once: a paint
    // draws one frame whole, so a region painted later cannot show newer
    // values than the regions around it.
    struct Frame
    {
        std::array<float, velour::kNumParams> values {};      // real values, in table order
        std::array<float, velour::kNumParams> normalised {};  // as the host sees them; texts come from these
        int program = 0;
        bool back = false;
        float playhead = 0.0f;
        int grainCount = 0;
        std::array<float, velour::kDisplayGrains> grainPositions {};
        std::array<float, velour::kDisplayGrains> grainLevels {};
        float levelHold = 0.0f;
        std::array<float, kGrainBins> bins {};
        std::uint64_t ticks = 0;

        // The player's own sound the processor keeps (or none), and whether
        // it plays instead of the built-in source.
        std::shared_ptr<const grain::OwnSound> sound;
        bool soundActive = false;
        float sourceSeconds = 4.0f;  // the length of the source that plays, which the strip spans
        // The line under the header: what loading a sound had to say, or how
        // the own sound plays with programs; in ink when it reports something.
        juce::String note;
        bool noteInInk = false;
        juce::String dropping;  // what the strip offers while a drag holds files over the front
    };

    OndoProcessor& processorRef;
    Canvas canvas;
    juce::OwnedArray<Fader> faders;      // the front's sixteen
    juce::OwnedArray<Fader> backFaders;  // the back's fourteen
    juce::MidiKeyboardComponent keyboard;

    // Drawing state kept between paints (read by the tests, written only here).
    std::vector<float> waveOverview;  // column peaks of the selected source, loudest 1
    int waveSource = -1;              // source that waveOverview was made for (kOwnWave: waveSound)
    std::shared_ptr<const grain::OwnSound> waveSound;
    static constexpr int kOwnWave = grain::Sources::kSourceCount;
    std::uint64_t animTicks = 0;      // animation clock: ticks since the editor opened
    float levelHold = 0.0f;           // peak level with a slow fall
    std::array<float, kGrainBins> grainBins {};  // smoothed grain activity along the source
    Frame frame;                      // what the sheet on screen shows

    // Click areas of the header tags as the last paint drew them; empty before.
    juce::Rectangle<float> prevBox, nextBox, nameBox, sourceBox, voicesBox, soundBox, turnBox;
    // The line under the header, where it says something on the front.
    juce::Rectangle<float> noteBox;

private:
    // The sheet is drawn in parts, each clipped to its own area whether the
    // whole sheet is painted or a region of it: the software renderer can
    // leak a faint level of anti-aliasing along a row to the edge of the
    // clip, and the area keeps that leak the same in both. A region painted
    // again always holds every part it touches whole (see invalidate).
    using Draw = void (PaperEditor::*)(juce::Graphics&);

    // A part of the plate: where it lies, the parameters it is drawn from
    // (the header also follows the program), how it is drawn.
    struct PlatePart
    {
        juce::Rectangle<int> area;
        std::vector<velour::param::Index> drawnFrom;
        Draw draw;
    };
    static const std::vector<PlatePart>& frontPlate();
    static const std::vector<PlatePart>& backPlate();
    const std::vector<PlatePart>& plateParts(bool back) const { return back ? backPlate() : frontPlate(); }

    // The parts that move, drawn over the plate in this order, and where
    // they lie in a frame (empty where a part draws nothing).
    static constexpr int kLiveParts = 9;
    static const std::array<Draw, kLiveParts> liveDraws;
    static std::array<juce::Rectangle<int>, kLiveParts> liveAreas(const Frame& f);
    // The sheet areas where the moving parts of two frames differ.
    static juce::RectangleList<int> liveChanges(const Frame& before, const Frame& after);

    Frame capture() const;
    // Takes a new frame and asks for what changed to be painted again.
    void takeFrame();
    float raw(velour::param::Index i) const { return frame.values[(size_t) i]; }
    juce::String text(velour::param::Index i) const;
    void updateOverview();
    void showSide(bool back);
    void stepProgram(int step);
    juce::Rectangle<int> onScreen(juce::Rectangle<float> sheetBox) const;

    // The own sound's parts.
    void soundLoaded(int request, velour::SoundLoad load);
    void pressSourceTag(bool back);
    void pressSoundTag();
    void playOwnSound(bool play);
    void dismissNote();
    void noteFor(Frame& f) const;
    void updateOwnOverview(std::shared_ptr<const grain::OwnSound> sound);
    void drawSoundNote(juce::Graphics& g);
    void drawDropOffer(juce::Graphics& g);

    // Asks for what differs between two frames to be painted again.
    void invalidate(const Frame& before, const Frame& after);
    // The sheet areas of the plate that differ between two frames.
    juce::RectangleList<int> plateChanges(const Frame& before, const Frame& after) const;
    // Grows `regions` until every one of `parts` they touch lies in them whole.
    static void holdWhole(juce::RectangleList<int>& regions, const std::vector<juce::Rectangle<int>>& parts);
    // The areas of the plate's parts on the side shown.
    std::vector<juce::Rectangle<int>> plateAreas() const;
    // The areas a paint draws anew rather than copies from the plate.
    std::vector<juce::Rectangle<int>> paintedAreas() const;
    Plate::Placement placementFor(juce::Graphics& g) const;
    static void drawPart(juce::Graphics& g, juce::Rectangle<int> area, PaperEditor& editor, Draw draw);

    // The plate, in the order it is painted.
    void drawPlate(juce::Graphics& g);
    void drawHeader(juce::Graphics& g);
    void drawKeysCaption(juce::Graphics& g);
    void drawSourceFrame(juce::Graphics& g);
    void drawWindowPanel(juce::Graphics& g);
    void drawDensityPanel(juce::Graphics& g);
    void drawPitchAxis(juce::Graphics& g);
    void drawEnvelopePanel(juce::Graphics& g);
    void drawCloudFrame(juce::Graphics& g);
    void drawHistogramAxis(juce::Graphics& g);
    void drawLfoStrip(juce::Graphics& g);
    void drawFilterPanel(juce::Graphics& g);
    void drawGlidePanel(juce::Graphics& g);
    void drawWidthPanel(juce::Graphics& g);
    void drawSpacePanel(juce::Graphics& g);
    void drawHowTo(juce::Graphics& g);

    // What moves, over the plate.
    void drawLive(juce::Graphics& g);
    void drawPlayPosition(juce::Graphics& g);
    void drawGrains(juce::Graphics& g);
    void drawPitchNotes(juce::Graphics& g);
    void drawCloudDashes(juce::Graphics& g);
    void drawCloudStream(juce::Graphics& g);
    void drawSprayCaption(juce::Graphics& g);
    void drawHistogram(juce::Graphics& g);
    void drawEffectWaves(juce::Graphics& g);
    void drawWavesCaption(juce::Graphics& g);

    std::array<juce::RangedAudioParameter*, velour::kNumParams> parameters {};
    std::array<std::atomic<float>*, velour::kNumParams> rawValues {};
    float sheetScale = 1.0f;
    Plate plate;
    juce::RectangleList<int> plateStale;  // sheet areas the plate must draw again before it is shown

    // Keeps the tick running only while the sheet can be seen.
    SheetClock clock { [this] { timerCallback(); } };
    // The keyboard's own 20-Hz clock only looks for keys to redraw; the
    // sheet's tick does that in its place. The framework keeps that timer a
    // private base of the keyboard, which a C-style cast may still reach.
    juce::Timer& keyboardTimer() { return (juce::Timer&) keyboard; }
    static constexpr int kShowingAskTicks = 15;
    int ticksSinceShowingAsked = 0;
    class ShowingWatcher;
    std::unique_ptr<ShowingWatcher> showingWatcher;
    std::unique_ptr<HostWindowLimits> hostWindowLimits;  // in an LV2 host only
    void updateTicking();

    std::unique_ptr<SoundLoader> soundLoader;  // made with the first load
    std::unique_ptr<juce::FileChooser> soundChooser;
    juce::File loadingFile;     // the newest file asked for, until its result arrives
    int loadingRequest = 0;     // and its request number
    juce::String dropping;      // what a drag over the front holds, as the strip offers it

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PaperEditor)
};

}  // namespace paper
