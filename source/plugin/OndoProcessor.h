#pragma once
// The plug-in processor: owns the parameters, the on-screen keyboard's state and
// the engine, runs the engine block by block and publishes what the editor
// draws. Hosts reach it through createPluginFilter(); the editor and the tests
// see this declaration.

#include "ParamTable.h"
#include "engine/Engine.h"
#include "engine/OwnSoundHandOver.h"
#include "grain/OwnSound.h"
#include "plugin/HostTransport.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class OndoProcessor final : public juce::AudioProcessor
{
public:
    OndoProcessor();
    ~OndoProcessor() override;

    const juce::String getName() const override { return "Velour"; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    double getTailLengthSeconds() const override { return velour::kTailSeconds; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override;
    int getCurrentProgram() override { return currentProgram.load(); }
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& block) override;
    void setStateInformation(const void* data, int size) override;

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    //==========================================================================
    // A player's own sound, on the message thread (or a tool's main thread).
    // The processor keeps the sound and whether it plays instead of the
    // built-in source `src` names; neither is a parameter. Both go into the
    // saved state, programs leave them as they are, and a host hears of every
    // change as a change of state that is not a parameter's. A change reaches
    // the grains that start from the next block on; grains already sounding
    // end on the source they started with.

    // Keeps `sound` (loaded by plugin/SoundFile.h) in place of any before it;
    // null forgets it, which also stops it playing. `message` is what loading
    // it had to say (ownSoundMessage()).
    void setOwnSound(std::shared_ptr<const grain::OwnSound> sound, const juce::String& message = {});
    std::shared_ptr<const grain::OwnSound> ownSound() const;

    // Plays the own sound instead of the built-in source, or goes back to the
    // built-in source. Without an own sound it stays off.
    void setOwnSoundActive(bool active);
    bool isOwnSoundActive() const;

    // What the last load or state restore had to say about the own sound, for
    // the player: only its first minute plays, samples that were not numbers
    // play as silence, the sound in a restored state was damaged and the
    // built-in source plays. Empty when there was nothing to say.
    juce::String ownSoundMessage() const;

    //==========================================================================
    juce::AudioProcessorValueTreeState apvts;
    juce::MidiKeyboardState keyboardState;

    // Written by the audio thread after every block, read by the editor with
    // atomic loads; a reader may combine a count from one block with entries
    // from the next.
    std::atomic<float> uiPeakLevel { 0.0f };
    std::atomic<int> currentProgram { 0 };
    // Up to velour::kDisplayGrains grains, as the engine lists them.
    std::array<std::atomic<float>, velour::kDisplayGrains> uiGrainPositions;
    std::array<std::atomic<float>, velour::kDisplayGrains> uiGrainLevels;
    std::atomic<int> uiGrainCount { 0 };
    std::atomic<float> uiPlayheadPosition { 0.3f };

    // Which side of the editor's sheet is up. Never heard; saved with the
    // state as sheet="back" on its root only when the back is up, so a state
    // of the front is what older versions wrote, and they ignore the mark.
    std::atomic<bool> sheetTurnedOver { false };

private:
    void handleMidi(const juce::uint8* data, int numBytes);
    void publishDisplayValues();
    void announceValuesToLv2Host();
    // Every parameter's real value, in table order.
    std::array<float, velour::kNumParams> realValues() const;
    // The one place the own sound and its flag change, and where the engine
    // is given them (through ownSounds).
    void handOverSound(std::shared_ptr<const grain::OwnSound> sound, bool active, const juce::String& message);
    void tellHostOfSoundChange();
    // Frees the own sounds' copies no grain reads any more; the sweep timer
    // runs while some wait.
    void sweepOwnSounds();

    velour::Engine engine;
    HostTransport transport;  // where the host's play head starts and jumps
    std::array<std::atomic<float>*, velour::kNumParams> rawParams {};
    std::vector<float> renderL, renderR;
    juce::MidiBuffer blockMidi;  // the block's events as the engine plays them

    // The own sound as the message thread and a host saving state see it
    // (never the audio thread).
    mutable std::mutex soundLock;
    std::shared_ptr<const grain::OwnSound> sound;
    bool soundActive = false;
    juce::String soundMessage;
    // Its copies on their way to the audio thread and back.
    velour::OwnSoundHandOver ownSounds;
    juce::TimedCallback ownSoundSweep { [this] { sweepOwnSounds(); } };
    // The sweep's timer belongs to the message thread; a change made on
    // another (some hosts restore state on one) asks the message thread to
    // sweep instead.
    struct SweepRequest final : juce::AsyncUpdater
    {
        explicit SweepRequest(OndoProcessor& p) : processor(p) {}
        void handleAsyncUpdate() override { processor.sweepOwnSounds(); }
        OndoProcessor& processor;
    };
    SweepRequest sweepRequest { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OndoProcessor)
};
