#pragma once
// The plug-in's editor: one printed sheet of 1200 x 840 px, scaled as a whole
// into the window, with sixteen faders, the on-screen keyboard, the header tags
// and pictures of what the engine is doing, redrawn 30 times a second from the
// values the processor publishes. It changes the plug-in only through parameter
// objects (with host gestures), program operations and the keyboard state.

#include "plugin/OndoProcessor.h"
#include "paper/Fader.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <functional>
#include <vector>

namespace paper
{

class PaperEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int kSheetWidth = 1200;
    static constexpr int kSheetHeight = 840;
    static constexpr int kGrainBins = 48;
    static constexpr int kTimerMs = 33;
    static constexpr float kTick = 1.0f / 30.0f;  // animation time per tick, whatever really passed

    explicit PaperEditor(OndoProcessor& processor);
    ~PaperEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // Paints the whole sheet in sheet coordinates; only the canvas calls it.
    void draw(juce::Graphics& g);
    // A press on the sheet outside the faders and the keyboard.
    void click(const juce::MouseEvent& e);
    // Steps the choice parameter `id` by `step` choices, wrapping around.
    void cycle(const char* id, int step);

    // The preset menu: the programs by category, the current one ticked.
    juce::PopupMenu presetMenu();
    // Where the menu opens: the name tag as the last paint drew it, on screen.
    juce::Rectangle<int> presetMenuArea() const;
    // What the menu does with its result; safe to call after the editor has
    // gone (it then does nothing), since a menu can outlive its editor.
    std::function<void(int)> presetMenuHandler();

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

    OndoProcessor& processorRef;
    Canvas canvas;
    juce::OwnedArray<Fader> faders;
    juce::MidiKeyboardComponent keyboard;

    // Drawing state kept between paints (read by the tests, written only here).
    std::vector<float> waveOverview;  // column peaks of the selected source, loudest 1
    int waveSource = -1;              // source that waveOverview was made for
    float animTime = 0.0f;            // animation clock, seconds
    float levelHold = 0.0f;           // peak level with a slow fall
    std::array<float, kGrainBins> grainBins {};  // smoothed grain activity along the source

    // Click areas of the header tags as the last paint drew them; empty before.
    juce::Rectangle<float> prevBox, nextBox, nameBox, sourceBox, voicesBox;

private:
    float raw(const char* id) const;
    juce::String text(const char* id) const;
    void updateOverview();

    // The sheet's parts, top to bottom, in the order they are painted.
    void drawHeader(juce::Graphics& g);
    void drawSourceStrip(juce::Graphics& g);
    void drawGrains(juce::Graphics& g);
    void drawWindowPanel(juce::Graphics& g);
    void drawDensityPanel(juce::Graphics& g);
    void drawPitchPanel(juce::Graphics& g);
    void drawEnvelopePanel(juce::Graphics& g);
    void drawCloudPanel(juce::Graphics& g);
    void drawHistogram(juce::Graphics& g);
    void drawEffectWaves(juce::Graphics& g);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PaperEditor)
};

}  // namespace paper
