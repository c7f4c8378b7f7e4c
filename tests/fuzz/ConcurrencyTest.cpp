// The message thread and the audio thread at once, as in every host: while one
// thread calls processBlock with notes, the other changes programs, restores
// saved states (one with an own sound), swaps own sounds and moves
// parameters. Built under ThreadSanitizer (make test's build-tsan) any data
// race between them is reported and fails the run; in the plain build it
// still checks that the sound stays finite and bounded.

#include "MadeSounds.h"
#include "plugin/OndoProcessor.h"
#include "plugin/SoundCodec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
constexpr int kBlock = 256;
constexpr int kRounds = 200;
// The message thread goes on until the audio thread has played at least this
// many blocks, so that the two really overlap however the threads are scheduled.
constexpr int kMinimumBlocks = 20;
}  // namespace

TEST(Concurrency, ProgramsStatesAndParametersChangeWhileBlocksPlay)
{
    juce::ScopedJuceInitialiser_GUI framework;
    OndoProcessor processor;
    processor.prepareToPlay(48000.0, kBlock);

    // Own sounds of a few lengths, and saved states of a few programs (the
    // last with an own sound), to swap and restore while playing.
    std::vector<std::shared_ptr<const grain::OwnSound>> sounds;
    for (int length : { 3, 5000, 150000 })
    {
        auto sound = std::make_shared<grain::OwnSound>(
            *velour::made::ownSound(velour::made::noise(length, (uint32_t) length)));
        sound->encoded = velour::encodeSound(sound->samples);  // as a loaded sound has it, for the state
        sounds.push_back(std::move(sound));
    }
    std::vector<juce::MemoryBlock> states;
    for (int program : { 3, 11, 0 })
    {
        processor.setCurrentProgram(program);
        if (program == 0)
        {
            processor.setOwnSound(sounds[1]);
            processor.setOwnSoundActive(true);
        }
        states.emplace_back();
        processor.getStateInformation(states.back());
    }

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<int> badSamples { 0 };

    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        midi.ensureSize(256);
        for (int block = 0; !stop.load(); ++block)
        {
            midi.clear();
            const int note = 48 + (block * 7) % 24;
            if (block % 4 == 0)
                midi.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) 100), block % kBlock);
            if (block % 4 == 2)
                midi.addEvent(juce::MidiMessage::noteOff(1, (note + 17) % 24 + 48), 5);
            if (block % 16 == 8)
                midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, block % 32 == 8 ? 127 : 0), 0);
            processor.processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                {
                    const float sample = buffer.getSample(c, i);
                    if (!std::isfinite(sample) || std::abs(sample) > 1.0f)
                        badSamples.fetch_add(1);
                }
            blocks.fetch_add(1);
        }
    });

    // The message thread: programs, states, own sounds, parameter moves and saves.
    auto& parameters = processor.getParameters();
    int rounds = 0;
    for (; rounds < kRounds || blocks.load() < kMinimumBlocks; ++rounds)
    {
        const int round = rounds;
        processor.setCurrentProgram((round * 5) % processor.getNumPrograms());
        const auto& state = states[(size_t) round % states.size()];
        processor.setStateInformation(state.getData(), (int) state.getSize());
        processor.setOwnSound(sounds[(size_t) round % sounds.size()]);
        processor.setOwnSoundActive(round % 5 != 0);
        for (int i = 0; i < parameters.size(); ++i)
        {
            auto* parameter = parameters[i];
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost((float) ((round * 37 + i * 11) % 101) / 100.0f);
            parameter->endChangeGesture();
        }
        juce::MemoryBlock saved;
        processor.getStateInformation(saved);
        std::this_thread::yield();
    }
    stop.store(true);
    audio.join();

    EXPECT_EQ(badSamples.load(), 0);
    std::printf("audio thread played %d blocks during %d rounds of changes\n", blocks.load(), rounds);
}
