#include "paper/PaperEditor.h"

#include "paper/Paper.h"
#include "presets/Presets.h"

#include <cmath>

namespace paper
{
namespace
{

struct FaderRow
{
    const char* id;
    const char* caption;
};

// Four columns 286 px apart, four rows 38 px apart, from (60, 584).
constexpr int kFaderLeft = 60, kFaderTop = 584, kFaderColumnStep = 286, kFaderRowStep = 38;
constexpr int kFaderWidth = 240, kFaderHeight = 32;

// The keyboard: the 36 white keys from note 36 to note 96, 30 px each, fill 1080 px.
constexpr int kLowestNote = 36, kHighestNote = 96;
constexpr float kWhiteKeyWidth = 30.0f;
const juce::Rectangle<int> kKeyboardBounds { 60, 752, 1080, 70 };

// The level hold falls by 10 % a tick; the grain histogram rises fast and
// falls slowly, towards a target clipped at 1.6 so one dense spot cannot fill
// the picture.
constexpr float kLevelFall = 0.9f;
constexpr float kBinRise = 0.35f;
constexpr float kBinFall = 0.06f;
constexpr float kBinCeiling = 1.6f;

constexpr float kHeaderY = 70.0f, kHeaderHeight = 22.0f;

}  // namespace

PaperEditor::PaperEditor(OndoProcessor& processor)
    : juce::AudioProcessorEditor(processor),
      processorRef(processor),
      canvas(*this),
      keyboard(processor.keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    addAndMakeVisible(canvas);

    static const FaderRow table[] = {
        { "pos", "Position" },  { "spray", "Spray" },         { "scan", "Scan" },        { "size", "Grain size" },
        { "density", "Density" }, { "window", "Window" },     { "reverse", "Reverse" },  { "pscat", "Pitch random" },
        { "oct", "Octave" },    { "cutoff", "Cutoff" },       { "reso", "Resonance" },   { "aa", "Attack" },
        { "ar", "Release" },    { "dmix", "Delay" },          { "rmix", "Reverb" },      { "volume", "Volume" },
    };
    for (const auto& row : table)
    {
        auto* parameter = processorRef.apvts.getParameter(row.id);
        jassert(parameter != nullptr);
        if (parameter == nullptr)
            continue;
        canvas.addAndMakeVisible(faders.add(new Fader(*parameter, row.caption)));
    }

    keyboard.setColour(juce::MidiKeyboardComponent::whiteNoteColourId, sheet);
    keyboard.setColour(juce::MidiKeyboardComponent::blackNoteColourId, ink);
    keyboard.setColour(juce::MidiKeyboardComponent::keySeparatorLineColourId, ink.withAlpha((juce::uint8) 0xB2));
    keyboard.setColour(juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId, ink.withAlpha((juce::uint8) 0x14));
    keyboard.setColour(juce::MidiKeyboardComponent::keyDownOverlayColourId, ink.withAlpha((juce::uint8) 0x47));
    keyboard.setColour(juce::MidiKeyboardComponent::shadowColourId, juce::Colours::transparentBlack);
    keyboard.setColour(juce::MidiKeyboardComponent::textLabelColourId, soft);
    keyboard.setColour(juce::KeyboardComponentBase::upDownButtonBackgroundColourId, sheet);
    keyboard.setColour(juce::KeyboardComponentBase::upDownButtonArrowColourId, ink);

    keyboard.setAvailableRange(kLowestNote, kHighestNote);
    keyboard.setLowestVisibleKey(kLowestNote);
    keyboard.setKeyWidth(kWhiteKeyWidth);
    keyboard.setScrollButtonsVisible(false);
    // The computer keyboard plays no notes in this editor, even after a click
    // on the keys.
    keyboard.setWantsKeyboardFocus(false);
    keyboard.setMouseClickGrabsKeyboardFocus(false);
    canvas.addAndMakeVisible(keyboard);

    for (int i = 0; i < faders.size(); ++i)
        faders[i]->setBounds(kFaderLeft + kFaderColumnStep * (i % 4), kFaderTop + kFaderRowStep * (i / 4),
                             kFaderWidth, kFaderHeight);
    keyboard.setBounds(kKeyboardBounds);

    setResizable(true, true);
    getConstrainer()->setFixedAspectRatio((double) kSheetWidth / (double) kSheetHeight);
    setResizeLimits(kSheetWidth / 2, kSheetHeight / 2, kSheetWidth * 2, kSheetHeight * 2);
    setSize(kSheetWidth, kSheetHeight);

    startTimer(kTimerMs);
}

PaperEditor::~PaperEditor()
{
    stopTimer();
}

void PaperEditor::paint(juce::Graphics& g)
{
    // Shows only where a window of another shape leaves bands beside the
    // sheet; the pixels the canvas covers whole are left to it.
    const auto covered = juce::Rectangle<float>(0.0f, 0.0f, (float) kSheetWidth, (float) kSheetHeight)
                             .transformedBy(canvas.getTransform());
    g.excludeClipRegion(covered.reduced(1.0f).getSmallestIntegerContainer());
    g.fillAll(sheet);
}

void PaperEditor::resized()
{
    canvas.setBounds(0, 0, kSheetWidth, kSheetHeight);
    const float w = (float) getWidth(), h = (float) getHeight();
    const float s = std::min(w / (float) kSheetWidth, h / (float) kSheetHeight);
    canvas.setTransform(juce::AffineTransform::scale(s).translated((w - (float) kSheetWidth * s) / 2.0f,
                                                                   (h - (float) kSheetHeight * s) / 2.0f));
}

void PaperEditor::timerCallback()
{
    animTime += kTick;
    levelHold = std::max(levelHold * kLevelFall, processorRef.uiPeakLevel.load());

    std::array<float, kGrainBins> target {};
    const int count = juce::jlimit(0, velour::kDisplayGrains, processorRef.uiGrainCount.load());
    for (int i = 0; i < count; ++i)
    {
        const float position = processorRef.uiGrainPositions[(size_t) i].load();
        // Compared as floats first, so a far-out or non-finite position cannot
        // overflow the integer conversion.
        const float scaled = position * (float) kGrainBins;
        int bin = 0;
        if (scaled >= (float) (kGrainBins - 1))
            bin = kGrainBins - 1;
        else if (scaled > 0.0f)
            bin = (int) scaled;
        target[(size_t) bin] += processorRef.uiGrainLevels[(size_t) i].load();
    }

    for (int k = 0; k < kGrainBins; ++k)
    {
        float& v = grainBins[(size_t) k];
        const float t = target[(size_t) k];
        const float rate = v < t ? kBinRise : kBinFall;
        v += (std::min(t, kBinCeiling) - v) * rate;
    }

    canvas.repaint();
}

float PaperEditor::raw(const char* id) const
{
    if (auto* value = processorRef.apvts.getRawParameterValue(id))
        return value->load();
    return 0.0f;
}

juce::String PaperEditor::text(const char* id) const
{
    if (auto* parameter = processorRef.apvts.getParameter(id))
        return parameter->getCurrentValueAsText();
    return {};
}

// Paints one part of the sheet clipped to its horizontal band. The software
// renderer sizes the edge table of every line and path it fills by the clip's
// height, so a band keeps those tables a fifth of the sheet's height; the
// bands hold everything their parts draw.
template <typename Draw>
static void inBand(juce::Graphics& g, int top, int bottom, Draw&& drawPart)
{
    juce::Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(0, top, PaperEditor::kSheetWidth, bottom - top);
    drawPart();
}

void PaperEditor::draw(juce::Graphics& g)
{
    g.fillAll(sheet);
    inBand(g, 0, 100, [&] { drawHeader(g); });
    inBand(g, 100, 290, [&] {
        drawSourceStrip(g);
        drawGrains(g);
    });
    inBand(g, 290, 455, [&] {
        drawWindowPanel(g);
        drawDensityPanel(g);
        drawPitchPanel(g);
        drawEnvelopePanel(g);
        drawCloudPanel(g);
    });
    inBand(g, 440, 545, [&] { drawHistogram(g); });
    inBand(g, 480, 600, [&] { drawEffectWaves(g); });
    label(g, "Keys", 60.0f, 740.0f, juce::Justification::centredLeft, soft);
}

void PaperEditor::drawHeader(juce::Graphics& g)
{
    g.setColour(ink);
    g.setFont(font(21.0f));
    g.drawText("KX-07   Velour   granular synthesizer", juce::Rectangle<float>(60.0f, 30.0f, 700.0f, 28.0f),
               juce::Justification::centredLeft, true);

    label(g, "Larkspur  /  by Tolvane", 1140.0f, 44.0f, juce::Justification::centredRight, soft);

    prevBox = { 60.0f, kHeaderY, 24.0f, kHeaderHeight };
    tag(g, prevBox, "<", false);

    const auto name = processorRef.getProgramName(processorRef.getCurrentProgram());
    nameBox = { 90.0f, kHeaderY, std::max(tagWidth(name), 150.0f), kHeaderHeight };
    tag(g, nameBox, name, false);

    nextBox = { nameBox.getRight() + 6.0f, kHeaderY, 24.0f, kHeaderHeight };
    tag(g, nextBox, ">", false);

    static const char* const srcNames[] = { "VOICES", "GLASS", "STRINGS", "WIND", "PULSE", "METAL", "DRONE", "PLUCKS" };
    const int source = juce::jlimit(0, 7, (int) raw("src"));
    const juce::String sourceText = juce::String("Source  ") + srcNames[source];
    sourceBox = { nextBox.getX() + 44.0f, kHeaderY, tagWidth(sourceText), kHeaderHeight };
    tag(g, sourceBox, sourceText, true);

    const juce::String voicesText = raw("vmode") > 0.5f ? "Mono" : "8 voices";
    voicesBox = { sourceBox.getRight() + 10.0f, kHeaderY, tagWidth(voicesText), kHeaderHeight };
    tag(g, voicesBox, voicesText, false);
}

//==============================================================================
void PaperEditor::click(const juce::MouseEvent& e)
{
    const int n = processorRef.getNumPrograms();
    if (n < 1)
        return;
    const auto at = e.position;
    // 64-bit, so that a wild current program cannot overflow the sum.
    const long long current = processorRef.getCurrentProgram();

    if (prevBox.contains(at))
        processorRef.setCurrentProgram((int) ((current + n - 1) % n));
    else if (nextBox.contains(at))
        processorRef.setCurrentProgram((int) ((current + 1) % n));
    else if (sourceBox.contains(at))
        cycle("src", e.mods.isRightButtonDown() ? -1 : 1);
    else if (voicesBox.contains(at))
        cycle("vmode", 1);
    else if (nameBox.contains(at))
        presetMenu().showMenuAsync(juce::PopupMenu::Options().withTargetScreenArea(presetMenuArea()),
                                   presetMenuHandler());
}

juce::Rectangle<int> PaperEditor::presetMenuArea() const
{
    // Through the canvas's scale and every parent, so the menu opens at the
    // tag at any window size.
    return canvas.localAreaToGlobal(juce::Rectangle<int>(juce::roundToInt(nameBox.getX()),
                                                         juce::roundToInt(nameBox.getY()),
                                                         juce::roundToInt(nameBox.getWidth()),
                                                         juce::roundToInt(nameBox.getHeight())));
}

void PaperEditor::cycle(const char* id, int step)
{
    auto* choice = dynamic_cast<juce::AudioParameterChoice*>(processorRef.apvts.getParameter(id));
    if (choice == nullptr)
        return;
    const int n = choice->choices.size();
    if (n < 1)
        return;
    const int next = (step + n + choice->getIndex()) % n;
    choice->beginChangeGesture();
    choice->setValueNotifyingHost(choice->convertTo0to1((float) next));
    choice->endChangeGesture();
}

juce::PopupMenu PaperEditor::presetMenu()
{
    juce::PopupMenu menu;
    const auto& bank = velour::presets();
    const int n = std::min(processorRef.getNumPrograms(), (int) bank.size());
    const int current = processorRef.getCurrentProgram();
    juce::String last;
    for (int i = 0; i < n; ++i)
    {
        const juce::String category(bank[(size_t) i].category);
        if (category != last)
        {
            menu.addSectionHeader(category.toUpperCase());
            last = category;
        }
        menu.addItem(i + 1, processorRef.getProgramName(i), true, i == current);
    }
    return menu;
}

std::function<void(int)> PaperEditor::presetMenuHandler()
{
    return [editor = juce::Component::SafePointer<PaperEditor>(this)](int result) {
        // 0: the menu was dismissed.
        if (editor == nullptr || result <= 0)
            return;
        editor->processorRef.setCurrentProgram(result - 1);
    };
}

}  // namespace paper
