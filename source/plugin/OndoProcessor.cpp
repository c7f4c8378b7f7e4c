// The processor that drives the engine block by block: MIDI into the engine,
// programs, and applying the saved state the state reader has checked.
// Everything audible happens in velour::Engine; everything visible in
// paper::PaperEditor.

#include "plugin/OndoProcessor.h"

#include "paper/PaperEditor.h"
#include "plugin/Parameters.h"
#include "plugin/SavedState.h"
#include "presets/Presets.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <algorithm>

namespace
{
// How often the sweep looks for own sounds' copies that no grain reads any
// more: a replaced minute of sound (11 MB) is freed within this of its last grain.
constexpr int kOwnSoundSweepMs = 250;
}  // namespace

//==============================================================================
OndoProcessor::OndoProcessor()
    : AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      apvts(*this, nullptr, velour::kStateType, velour::makeParameterLayout())
{
    for (auto& value : uiGrainPositions)
        value.store(0.0f);
    for (auto& value : uiGrainLevels)
        value.store(0.0f);

    const auto& table = velour::paramTable();
    for (size_t i = 0; i < table.size(); ++i)
    {
        rawParams[i] = apvts.getRawParameterValue(table[i].id);
        jassert(rawParams[i] != nullptr);
    }

    // The value-tree state copies the parameters into its tree on a timer, at
    // least twice a second even when nothing moves, which kept an idle
    // plug-in's message thread waking for nothing. Nothing here reads the
    // tree but copyState(), which brings it up to date itself. (The timer is
    // a private base of the value-tree state; the cast reaches it.)
    ((juce::Timer&) apvts).stopTimer();
}

OndoProcessor::~OndoProcessor()
{
    // Before anything else goes: the sweep must not run into a processor
    // half taken apart.
    ownSoundSweep.stopTimer();
    sweepRequest.cancelPendingUpdate();
}

void OndoProcessor::prepareToPlay(double sampleRate, int blockSize)
{
    // A block larger than any announced still plays (the buffers grow then);
    // an absurd announcement must not take gigabytes up front.
    const int blockCap = std::clamp(blockSize, 64, 1 << 16);
    engine.prepare(sampleRate, blockSize);
    transport.reset(sampleRate);
    renderL.assign((size_t) blockCap, 0.0f);
    renderR = renderL;
    keyboardState.reset();
    // Room for about two thousand short events a block before it has to grow.
    blockMidi.ensureSize(16 * 1024);
    // The LV2 wrapper prepares an instance once, right after creating it.
    announceValuesToLv2Host();
}

void OndoProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();

    // The keyboard state turns every event it sees into a MidiMessage, which
    // takes the heap for one longer than eight bytes (system exclusive). The
    // engine plays only the short channel messages, so the keyboard and the
    // engine get a copy of just those, in a buffer sized by prepareToPlay; the
    // on-screen keyboard's own notes are added to it.
    blockMidi.clear();
    for (const auto event : midi)
        if (event.numBytes <= 3)
            blockMidi.addEvent(event.data, event.numBytes, event.samplePosition);
    keyboardState.processNextMidiBuffer(blockMidi, 0, n, true);

    for (size_t i = 0; i < rawParams.size(); ++i)
        engine.settings[i] = rawParams[i]->load();
    ownSounds.receive(engine);

    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (auto* playHead = getPlayHead())
        position = playHead->getPosition();
    if (position)
        if (auto bpm = position->getBpm())
            engine.setTempo(*bpm);
    // Where the transport starts or jumps, the engine is placed on the
    // timeline with the settings just written, before the events there.
    const auto placings = transport.nextBlock(position, n);

    if (n > (int) renderL.size())
    {
        // Only when a host delivers a block larger than any before.
        renderL.resize((size_t) n);
        renderR.resize((size_t) n);
    }

    int done = 0;
    int placed = 0;
    // Renders up to `pos`, placing the engine where due on the way.
    const auto renderTo = [&](int pos) {
        for (; placed < placings.count && placings.at[placed].offset <= pos; ++placed)
        {
            const auto& placing = placings.at[placed];
            if (placing.offset > done)
            {
                engine.process(renderL.data() + done, renderR.data() + done, placing.offset - done);
                done = placing.offset;
            }
            engine.placeAt(placing.timelineSample);
        }
        if (pos > done)
        {
            engine.process(renderL.data() + done, renderR.data() + done, pos - done);
            done = pos;
        }
    };
    for (const auto event : blockMidi)
    {
        renderTo(juce::jlimit(0, n, event.samplePosition));
        handleMidi(event.data, event.numBytes);
    }
    renderTo(n);
    ownSounds.report(engine);
    // Velour makes no MIDI: what came in must not go out again (the LV2
    // wrapper would otherwise echo every event on its output port).
    midi.clear();

    buffer.clear();
    if (n > 0)
    {
        if (buffer.getNumChannels() >= 2)
        {
            buffer.copyFrom(0, 0, renderL.data(), n);
            buffer.copyFrom(1, 0, renderR.data(), n);
        }
        else if (buffer.getNumChannels() == 1)
        {
            auto* out = buffer.getWritePointer(0);
            for (int i = 0; i < n; ++i)
                out[i] = 0.5f * renderL[(size_t) i] + 0.5f * renderR[(size_t) i];
        }
    }

    publishDisplayValues();
}

juce::AudioProcessorEditor* OndoProcessor::createEditor()
{
    return new paper::PaperEditor(*this);
}

//==============================================================================
int OndoProcessor::getNumPrograms()
{
    return (int) velour::presets().size();
}

void OndoProcessor::setCurrentProgram(int index)
{
    if ((unsigned) index >= (unsigned) getNumPrograms())
        return;
    currentProgram.store(index);

    // In table order, every parameter, so hosts see each one change.
    const auto values = velour::presetSettings(velour::presets()[(size_t) index]);
    const auto& table = velour::paramTable();
    for (size_t i = 0; i < table.size(); ++i)
        if (auto* parameter = apvts.getParameter(table[i].id))
            parameter->setValueNotifyingHost(parameter->convertTo0to1(values[i]));
}

const juce::String OndoProcessor::getProgramName(int index)
{
    if (index < 0 || index >= getNumPrograms())
        return {};
    return velour::presets()[(size_t) index].name;
}

//==============================================================================
void OndoProcessor::getStateInformation(juce::MemoryBlock& block)
{
    auto tree = apvts.copyState();
    // The program first among the root's attributes, as states always had it.
    tree.setProperty("program", currentProgram.load(), nullptr);
    // The loaded state's own mark may still sit in the tree.
    if (sheetTurnedOver.load())
        tree.setProperty("sheet", "back", nullptr);
    else
        tree.removeProperty("sheet", nullptr);

    velour::SavedState state;
    state.tree = tree;
    state.program = currentProgram.load();
    {
        const std::lock_guard<std::mutex> lock(soundLock);
        state.ownSound = sound;
        state.ownSoundActive = soundActive;
    }
    block = velour::writeState(state);
}

// A state replaces the own sound too: one without a sound (also one saved
// before own sounds) leaves the built-in source playing, and so does one whose
// sound is damaged, with a message saying so. The host is not told of the
// change: it made it.
void OndoProcessor::setStateInformation(const void* data, int size)
{
    const auto state = velour::readState(data, size, realValues());
    if (!state.isValid())
        return;
    currentProgram.store(state.program);
    sheetTurnedOver.store(state.tree.getProperty("sheet").toString() == "back");
    apvts.replaceState(state.tree);
    handOverSound(state.ownSound, state.ownSoundActive, state.soundProblem);
    announceValuesToLv2Host();
}

//==============================================================================
void OndoProcessor::setOwnSound(std::shared_ptr<const grain::OwnSound> newSound, const juce::String& message)
{
    bool active = false, changed = false;
    {
        const std::lock_guard<std::mutex> lock(soundLock);
        if (newSound == sound && message == soundMessage)
            return;
        active = soundActive && newSound != nullptr;
        changed = newSound != sound;
    }
    handOverSound(std::move(newSound), active, message);
    // The message alone is no state the host keeps.
    if (changed)
        tellHostOfSoundChange();
}

std::shared_ptr<const grain::OwnSound> OndoProcessor::ownSound() const
{
    const std::lock_guard<std::mutex> lock(soundLock);
    return sound;
}

void OndoProcessor::setOwnSoundActive(bool active)
{
    std::shared_ptr<const grain::OwnSound> kept;
    juce::String message;
    {
        const std::lock_guard<std::mutex> lock(soundLock);
        active = active && sound != nullptr;
        if (active == soundActive)
            return;
        kept = sound;
        message = soundMessage;
    }
    handOverSound(std::move(kept), active, message);
    tellHostOfSoundChange();
}

bool OndoProcessor::isOwnSoundActive() const
{
    const std::lock_guard<std::mutex> lock(soundLock);
    return soundActive;
}

juce::String OndoProcessor::ownSoundMessage() const
{
    const std::lock_guard<std::mutex> lock(soundLock);
    return soundMessage;
}

void OndoProcessor::handOverSound(std::shared_ptr<const grain::OwnSound> newSound, bool active,
                                  const juce::String& message)
{
    {
        const std::lock_guard<std::mutex> lock(soundLock);
        soundActive = active && newSound != nullptr;
        sound = newSound;
        soundMessage = message;
        // Under the lock, so that two callers' offers reach the audio thread
        // in the order their sounds were kept.
        ownSounds.offer(std::move(newSound), soundActive);
    }
    sweepOwnSounds();
}

// The sound is state the host keeps in its project, though no parameter: a
// host marks the project changed, and the standalone app writes its settings.
void OndoProcessor::tellHostOfSoundChange()
{
    updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
}

// The copy a new sound replaced waits for its last grains (a second at most)
// while the audio thread plays; the sweep frees it on the message thread. A
// tool without a message loop frees it on its next change or at the end.
void OndoProcessor::sweepOwnSounds()
{
    const bool waiting = ownSounds.collect();
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    if (!juce::MessageManager::existsAndIsCurrentThread())
    {
        if (waiting)
            sweepRequest.triggerAsyncUpdate();
        return;
    }
    if (!waiting)
        ownSoundSweep.stopTimer();
    else if (!ownSoundSweep.isTimerRunning())
        ownSoundSweep.startTimer(kOwnSoundSweepMs);
}

// An LV2 host learns a parameter's value only from the patch:Set messages the
// framework's wrapper sends for parameters it heard change, and a host that
// starts from nothing (Ardour) would show every value as 0 after an instance
// is created or its state restored. So the LV2 wrapper hears every parameter
// then; a program change already moves each one. Other formats hear nothing
// extra: a VST3 host would take it for changes the player made.
void OndoProcessor::announceValuesToLv2Host()
{
    if (wrapperType != wrapperType_LV2)
        return;
    for (auto* parameter : getParameters())
        parameter->sendValueChangedMessageToListeners(parameter->getValue());
}

bool OndoProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto set = layouts.getMainOutputChannelSet();
    return set == juce::AudioChannelSet::stereo() || set == juce::AudioChannelSet::mono();
}

//==============================================================================
// Dispatches one MIDI message to the engine; the channel plays no part.
void OndoProcessor::handleMidi(const juce::uint8* data, int numBytes)
{
    if (numBytes < 1)
        return;
    const int status = data[0] & 0xF0;
    const int d1 = numBytes > 1 ? data[1] : 0;
    const int d2 = numBytes > 2 ? data[2] : 0;

    if (status == 0x90 && d2 != 0)
    {
        if (d1 <= 127)
            engine.noteOn(d1, (float) d2 * (1.0f / 127.0f));
    }
    else if (status == 0x80 || status == 0x90)
        engine.noteOff(d1);
    else if (status == 0xB0 && d1 == 64 && d2 >= 64)
        engine.setSustainPedal(true);
    else if (status == 0xE0)
        engine.setPitchBend(d2 * 128 + d1);
    else if (status == 0xB0 && d1 == 64)
        engine.setSustainPedal(false);
    else if (status == 0xB0 && d1 == 123)
        engine.allNotesOff(false);
    else if (status == 0xB0 && d1 == 120)
        engine.allNotesOff(true);
}

void OndoProcessor::publishDisplayValues()
{
    uiPeakLevel.store(engine.peakLevel);
    const int count = juce::jlimit(0, velour::kDisplayGrains, (int) engine.grainDisplayCount);
    for (int i = 0; i < count; ++i)
    {
        uiGrainPositions[(size_t) i].store(engine.grainDisplayPositions[i]);
        uiGrainLevels[(size_t) i].store(engine.grainDisplayLevels[i]);
    }
    uiGrainCount.store(count);
    uiPlayheadPosition.store(engine.playheadPosition);
}

std::array<float, velour::kNumParams> OndoProcessor::realValues() const
{
    std::array<float, velour::kNumParams> values {};
    const auto& table = velour::paramTable();
    for (size_t i = 0; i < table.size(); ++i)
    {
        const auto* parameter = apvts.getParameter(table[i].id);
        values[i] = parameter->convertFrom0to1(parameter->getValue());
    }
    return values;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OndoProcessor();
}
