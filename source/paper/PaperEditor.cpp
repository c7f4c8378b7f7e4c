#include "paper/PaperEditor.h"

#include "paper/HostWindow.h"

#include "paper/Paper.h"
#include "paper/SheetLayout.h"
#include "presets/Presets.h"

#include <cmath>

namespace paper
{
namespace
{

namespace P = velour::param;

struct FaderRow
{
    P::Index parameter;
    const char* caption;
};

// Four columns 286 px apart, four rows 38 px apart, from (60, 584), on both
// sides of the sheet.
constexpr int kFaderLeft = 60, kFaderTop = 584, kFaderColumnStep = 286, kFaderRowStep = 38;
constexpr int kFaderWidth = 240, kFaderHeight = 32;

// The front: the sixteen parameters played most.
constexpr FaderRow kFrontFaders[] = {
    { P::pos, "Position" },  { P::spray, "Spray" },         { P::scan, "Scan" },       { P::size, "Grain size" },
    { P::density, "Density" }, { P::window, "Window" },     { P::reverse, "Reverse" }, { P::pscat, "Pitch random" },
    { P::oct, "Octave" },    { P::cutoff, "Cutoff" },       { P::reso, "Resonance" },  { P::aa, "Attack" },
    { P::ar, "Release" },    { P::dmix, "Delay" },          { P::rmix, "Reverb" },     { P::volume, "Volume" },
};

// The back: the other fourteen, in the table's order (the header's tags hold
// the source and the voice mode).
constexpr FaderRow kBackFaders[] = {
    { P::width, "Width" },         { P::fine, "Fine" },            { P::quant, "Random steps" }, { P::glide, "Glide" },
    { P::ftype, "Filter type" },   { P::fenv, "Filter env" },      { P::ad, "Decay" },           { P::as, "Sustain" },
    { P::lshape, "LFO shape" },    { P::lrate, "LFO rate" },       { P::lpos, "LFO > position" }, { P::lsize, "LFO > size" },
    { P::lcut, "LFO > cutoff" },   { P::rsize, "Space" },
};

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
const juce::Rectangle<int> kSheetArea { 0, 0, PaperEditor::kSheetWidth, PaperEditor::kSheetHeight };

// What the tag at the right of the header says on each side.
const char* const kTurnFront = "Turn over";
const char* const kTurnBack = "Turn back";

template <typename Rows>
void addFaders(OndoProcessor& processor, const Rows& rows, juce::OwnedArray<Fader>& into, juce::Component& canvas)
{
    const auto& table = velour::paramTable();
    for (const auto& row : rows)
    {
        auto* parameter = processor.apvts.getParameter(table[(size_t) row.parameter].id);
        jassert(parameter != nullptr);
        if (parameter == nullptr)
            continue;
        auto* fader = into.add(new Fader(*parameter, row.caption));
        const int i = into.size() - 1;
        fader->setBounds(kFaderLeft + kFaderColumnStep * (i % 4), kFaderTop + kFaderRowStep * (i / 4), kFaderWidth,
                         kFaderHeight);
        canvas.addChildComponent(fader);
    }
}

}  // namespace

// Keeps the tick running only while the sheet can be seen: told when the
// editor or any window it sits in is shown, hidden or minimised, and when it
// moves to another window.
class PaperEditor::ShowingWatcher final : public juce::ComponentMovementWatcher
{
public:
    explicit ShowingWatcher(PaperEditor& e) : juce::ComponentMovementWatcher(&e), editor(e) {}

    void componentMovedOrResized(bool, bool) override {}
    void componentPeerChanged() override
    {
        editor.updateTicking();
        if (editor.hostWindowLimits != nullptr)
            editor.hostWindowLimits->peerChanged();
    }
    void componentVisibilityChanged() override { editor.updateTicking(); }

private:
    PaperEditor& editor;
};

PaperEditor::PaperEditor(OndoProcessor& processor)
    : juce::AudioProcessorEditor(processor),
      processorRef(processor),
      canvas(*this),
      keyboard(processor.keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    // Every pixel is the editor's own (the bands beside the sheet, the
    // canvas over the rest): the windows it sits in need not paint beneath
    // it, which spares, for one, the standalone window laying out its title
    // anew for every tick's regions.
    setOpaque(true);
    addAndMakeVisible(canvas);

    const auto& table = velour::paramTable();
    for (size_t i = 0; i < table.size(); ++i)
    {
        parameters[i] = processorRef.apvts.getParameter(table[i].id);
        rawValues[i] = processorRef.apvts.getRawParameterValue(table[i].id);
        jassert(parameters[i] != nullptr && rawValues[i] != nullptr);
    }

    addFaders(processorRef, kFrontFaders, faders, canvas);
    addFaders(processorRef, kBackFaders, backFaders, canvas);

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
    keyboard.setBounds(kKeyboardBounds);

    frame = capture();
    showSide(frame.back);

    setResizable(true, true);
    getConstrainer()->setFixedAspectRatio((double) kSheetWidth / (double) kSheetHeight);
    setResizeLimits(kSheetWidth / 2, kSheetHeight / 2, kSheetWidth * 2, kSheetHeight * 2);
    setSize(kSheetWidth, kSheetHeight);

    // An LV2 host embeds the editor in a window that knows no limits of its own.
    if (processorRef.wrapperType == juce::AudioProcessor::wrapperType_LV2)
        hostWindowLimits = std::make_unique<HostWindowLimits>(*this);
    showingWatcher = std::make_unique<ShowingWatcher>(*this);
    keyboardTimer().stopTimer();
    updateTicking();
}

PaperEditor::~PaperEditor()
{
    clock.stop();
    showingWatcher.reset();
    hostWindowLimits.reset();
}

void PaperEditor::updateTicking()
{
    if (isShowing())
    {
        if (!clock.isRunning())
            clock.start(kTimerMs);
    }
    else
    {
        clock.stop();
    }
}

void PaperEditor::paint(juce::Graphics& g)
{
    // Shows only where a window of another shape leaves bands beside the
    // sheet; the pixels the canvas covers whole are left to it.
    const auto covered = kSheetArea.toFloat().transformedBy(canvas.getTransform());
    g.excludeClipRegion(covered.reduced(1.0f).getSmallestIntegerContainer());
    g.fillAll(sheet);
}

void PaperEditor::paintOverChildren(juce::Graphics&)
{
    if (hostWindowLimits != nullptr)
        hostWindowLimits->painted();
}

void PaperEditor::resized()
{
    canvas.setBounds(kSheetArea);
    const float w = (float) getWidth(), h = (float) getHeight();
    sheetScale = std::min(w / (float) kSheetWidth, h / (float) kSheetHeight);
    // Centred on whole pixels, so the sheet's pixels line up with the window's.
    canvas.setTransform(juce::AffineTransform::scale(sheetScale)
                            .translated(std::round((w - (float) kSheetWidth * sheetScale) / 2.0f),
                                        std::round((h - (float) kSheetHeight * sheetScale) / 2.0f)));
}

//==============================================================================
void PaperEditor::timerCallback()
{
    ++animTicks;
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

    // Out of sight without a word to the watcher: taken off the desktop
    // (seen at once), or minimised, which the framework does not report on
    // every system; isShowing() asks the X server about that, so only twice
    // a second. A paint, as the window comes back, starts the tick again.
    if (clock.isRunning())
    {
        if (++ticksSinceShowingAsked >= kShowingAskTicks)
        {
            ticksSinceShowingAsked = 0;
            if (!isShowing())
                clock.stop();
        }
        else if (getPeer() == nullptr)
        {
            clock.stop();
        }
    }

    takeFrame();
    // The keys follow the keyboard state on the sheet's own tick, not on a
    // 20-Hz clock of their own.
    keyboardTimer().timerCallback();

    // What the tick asked for is painted within the tick, not at the
    // window's next frame: the window's frame clock is not woken for it.
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

void PaperEditor::takeFrame()
{
    const auto next = capture();
    if (next.back != frame.back)
    {
        // A state loaded by the host turned the sheet.
        frame = next;
        showSide(next.back);
        return;
    }
    invalidate(frame, next);
    frame = next;
    for (auto* fader : frame.back ? backFaders : faders)
        fader->refresh();
}

PaperEditor::Frame PaperEditor::capture() const
{
    Frame f;
    for (size_t i = 0; i < parameters.size(); ++i)
    {
        f.values[i] = rawValues[i] != nullptr ? rawValues[i]->load() : 0.0f;
        f.normalised[i] = parameters[i] != nullptr ? parameters[i]->getValue() : 0.0f;
    }
    f.program = processorRef.getCurrentProgram();
    f.back = processorRef.sheetTurnedOver.load();

    // Published by another thread: drawn, never trusted. What is not a
    // number is drawn as 0, as the drawings always did, and the play position
    // is held to the strip.
    auto number = [](float v) { return std::isnan(v) ? 0.0f : v; };
    const float playhead = processorRef.uiPlayheadPosition.load();
    f.playhead = std::isfinite(playhead) ? juce::jlimit(0.0f, 1.0f, playhead) : 0.0f;
    f.grainCount = juce::jlimit(0, velour::kDisplayGrains, processorRef.uiGrainCount.load());
    for (int i = 0; i < f.grainCount; ++i)
    {
        f.grainPositions[(size_t) i] = number(processorRef.uiGrainPositions[(size_t) i].load());
        f.grainLevels[(size_t) i] = number(processorRef.uiGrainLevels[(size_t) i].load());
    }
    f.levelHold = levelHold;
    f.bins = grainBins;
    f.ticks = animTicks;

    f.sound = processorRef.ownSound();
    f.soundActive = f.sound != nullptr && processorRef.isOwnSoundActive();
    if (f.soundActive)
        f.sourceSeconds = (float) f.sound->seconds();
    noteFor(f);
    f.dropping = dropping;
    return f;
}

juce::String PaperEditor::text(velour::param::Index i) const
{
    if (auto* parameter = parameters[(size_t) i])
        return parameter->getText(frame.normalised[(size_t) i], 0);
    return {};
}

void PaperEditor::invalidate(const Frame& before, const Frame& after)
{
    auto platePaint = plateChanges(before, after);
    holdWhole(platePaint, plateAreas());
    plateStale.add(platePaint);

    auto regions = platePaint;
    if (!after.back)
        regions.add(liveChanges(before, after));
    holdWhole(regions, paintedAreas());
    for (const auto& area : regions)
        canvas.repaint(area);
}

juce::RectangleList<int> PaperEditor::plateChanges(const Frame& before, const Frame& after) const
{
    auto moved = [&](const std::vector<P::Index>& ids) {
        for (auto i : ids)
            if (before.values[(size_t) i] != after.values[(size_t) i]
                || before.normalised[(size_t) i] != after.normalised[(size_t) i])
                return true;
        return false;
    };
    juce::RectangleList<int> areas;
    if (before.program != after.program)
        areas.add(layout::kHeaderArea);
    // The own sound shows in the header's tags and, on the front, in the
    // strip: its overview, its length, the line under the header.
    if (before.sound != after.sound || before.soundActive != after.soundActive)
    {
        areas.add(layout::kHeaderArea);
        areas.add(layout::bandArea(layout::kStripBand));
    }
    if (before.note != after.note || before.noteInInk != after.noteInInk || before.dropping != after.dropping)
        areas.add(layout::bandArea(layout::kStripBand));
    for (const auto& part : plateParts(after.back))
        if (moved(part.drawnFrom))
            areas.add(part.area);
    return areas;
}

std::vector<juce::Rectangle<int>> PaperEditor::plateAreas() const
{
    std::vector<juce::Rectangle<int>> areas;
    for (const auto& part : plateParts(frame.back))
        areas.push_back(part.area);
    return areas;
}

std::vector<juce::Rectangle<int>> PaperEditor::paintedAreas() const
{
    // The plate is copied, never drawn, by a paint: what a paint draws is the
    // moving parts, the faders and the keyboard.
    std::vector<juce::Rectangle<int>> areas;
    if (!frame.back)
        for (const auto& area : liveAreas(frame))
            areas.push_back(area);
    for (auto* fader : frame.back ? backFaders : faders)
        areas.push_back(fader->getBounds());
    areas.push_back(keyboard.getBounds());
    return areas;
}

void PaperEditor::holdWhole(juce::RectangleList<int>& regions, const std::vector<juce::Rectangle<int>>& parts)
{
    // A part taken in may reach another: until nothing more is taken in.
    for (bool grown = true; grown;)
    {
        grown = false;
        for (const auto& area : parts)
            if (!area.isEmpty() && regions.intersectsRectangle(area) && !regions.containsRectangle(area))
            {
                regions.add(area);
                grown = true;
            }
    }
}

Plate::Placement PaperEditor::placementFor(juce::Graphics& g) const
{
    // Device pixels per window pixel: 1, or the display's scale.
    float perPixel = g.getInternalContext().getPhysicalPixelScaleFactor() / sheetScale;
    if (std::abs(perPixel - std::round(perPixel)) < 1.0e-3f)
        perPixel = std::round(perPixel);
    const auto origin = getTopLevelComponent()->getLocalPoint(&canvas, juce::Point<float>());
    return { sheetScale * perPixel, origin * perPixel };
}

void PaperEditor::draw(juce::Graphics& g)
{
    // A paint of the whole sheet brings the picture up to date; a paint of a
    // part must show the frame the rest of the screen shows.
    if (g.getClipBounds().contains(kSheetArea))
    {
        auto next = capture();
        next.back = frame.back;  // only a tick or the tag turns the sheet
        auto changed = plateChanges(frame, next);
        frame = next;
        holdWhole(changed, plateAreas());
        plateStale.add(changed);
    }
    if (!clock.isRunning() && getPeer() != nullptr && isShowing())
        clock.start(kTimerMs);  // on screen again after the tick stopped itself

    if (plate.fit({ kSheetWidth, kSheetHeight }, placementFor(g)))
        plateStale = kSheetArea;
    plateStale.consolidate();
    for (const auto& area : plateStale)
        plate.redraw(area, sheet, [this](juce::Graphics& pg) { drawPlate(pg); });
    plateStale.clear();

    plate.copyTo(g);
    drawLive(g);
}

void PaperEditor::drawPart(juce::Graphics& g, juce::Rectangle<int> area, PaperEditor& editor, Draw draw)
{
    if (area.isEmpty() || !g.clipRegionIntersects(area))
        return;
    juce::Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(area);
    (editor.*draw)(g);
}

void PaperEditor::drawPlate(juce::Graphics& g)
{
    for (const auto& part : plateParts(frame.back))
        drawPart(g, part.area, *this, part.draw);
}

void PaperEditor::drawLive(juce::Graphics& g)
{
    if (frame.back)
        return;
    const auto areas = liveAreas(frame);
    for (size_t i = 0; i < areas.size(); ++i)
        drawPart(g, areas[i], *this, liveDraws[i]);
}

void PaperEditor::drawKeysCaption(juce::Graphics& g)
{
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

    const auto name = processorRef.getProgramName(frame.program);
    nameBox = { 90.0f, kHeaderY, std::max(tagWidth(name), 150.0f), kHeaderHeight };
    tag(g, nameBox, name, false);

    nextBox = { nameBox.getRight() + 6.0f, kHeaderY, 24.0f, kHeaderHeight };
    tag(g, nextBox, ">", false);

    // The built-in source `src` names, or the player's own sound playing in its place.
    const juce::String sourceText = frame.soundActive ? "Own  " + shortSoundName(frame.sound->name)
                                                      : juce::String("Source  ") + builtInName(raw(P::src));
    sourceBox = { nextBox.getX() + 44.0f, kHeaderY, tagWidth(sourceText), kHeaderHeight };
    tag(g, sourceBox, sourceText, true);

    const juce::String voicesText = raw(P::vmode) > 0.5f ? "Mono" : "8 voices";
    voicesBox = { sourceBox.getRight() + 10.0f, kHeaderY, tagWidth(voicesText), kHeaderHeight };
    tag(g, voicesBox, voicesText, false);

    // Where a player's own sound is loaded: at once while there is none,
    // through its menu once there is.
    const auto soundText = soundTagText(frame.sound != nullptr);
    soundBox = { voicesBox.getRight() + 10.0f, kHeaderY, tagWidth(soundText), kHeaderHeight };
    tag(g, soundBox, soundText, false);

    // At the row's far end, clear of the tags that follow the source.
    const juce::String turnText = frame.back ? kTurnBack : kTurnFront;
    const float turnWidth = tagWidth(turnText);
    turnBox = { 1140.0f - turnWidth, kHeaderY, turnWidth, kHeaderHeight };
    tag(g, turnBox, turnText, false);
}

//==============================================================================
void PaperEditor::click(const juce::MouseEvent& e)
{
    const auto at = e.position;
    if (prevBox.contains(at))
        stepProgram(-1);
    else if (nextBox.contains(at))
        stepProgram(1);
    else if (sourceBox.contains(at))
        pressSourceTag(e.mods.isRightButtonDown());
    else if (voicesBox.contains(at))
        cycle("vmode", 1);
    else if (soundBox.contains(at))
        pressSoundTag();
    else if (!frame.back && noteBox.contains(at))
        dismissNote();
    else if (turnBox.contains(at))
        turnOver();
    else if (nameBox.contains(at))
        presetMenu().showMenuAsync(juce::PopupMenu::Options().withTargetScreenArea(presetMenuArea()),
                                   presetMenuHandler());
}

void PaperEditor::stepProgram(int step)
{
    const int n = processorRef.getNumPrograms();
    if (n < 1)
        return;
    // A saved state may hold any number, negative ones too: it steps as if it
    // had been wrapped into the bank first. 64-bit, so that no sum overflows.
    const long long current = processorRef.getCurrentProgram();
    const long long wrapped = ((current % n) + n) % n;
    processorRef.setCurrentProgram((int) ((wrapped + step + n) % n));
}

juce::Rectangle<int> PaperEditor::presetMenuArea() const
{
    return onScreen(nameBox);
}

juce::Rectangle<int> PaperEditor::onScreen(juce::Rectangle<float> box) const
{
    // Through the canvas's scale and every parent, so a menu opens at its
    // tag at any window size.
    return canvas.localAreaToGlobal(juce::Rectangle<int>(juce::roundToInt(box.getX()), juce::roundToInt(box.getY()),
                                                         juce::roundToInt(box.getWidth()),
                                                         juce::roundToInt(box.getHeight())));
}

void PaperEditor::cycle(const char* id, int step)
{
    auto* choice = dynamic_cast<juce::AudioParameterChoice*>(processorRef.apvts.getParameter(id));
    if (choice == nullptr)
        return;
    const int n = choice->choices.size();
    if (n < 1)
        return;
    choose(id, (step + n + choice->getIndex()) % n);
}

void PaperEditor::choose(const char* id, int index)
{
    auto* choice = dynamic_cast<juce::AudioParameterChoice*>(processorRef.apvts.getParameter(id));
    if (choice == nullptr || index < 0 || index >= choice->choices.size())
        return;
    choice->beginChangeGesture();
    choice->setValueNotifyingHost(choice->convertTo0to1((float) index));
    choice->endChangeGesture();
}

void PaperEditor::turnOver()
{
    const bool back = !frame.back;
    processorRef.sheetTurnedOver.store(back);
    // Not a parameter, but part of the saved state: the host (and the
    // standalone app's settings file) learn that the state changed.
    processorRef.updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
    frame.back = back;
    showSide(back);
}

void PaperEditor::showSide(bool back)
{
    for (auto* fader : faders)
        fader->setVisible(!back);
    for (auto* fader : backFaders)
        fader->setVisible(back);
    plateStale = kSheetArea;
    canvas.repaint();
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
