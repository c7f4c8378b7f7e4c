// The processor's keeping of a player's own sound: whether it plays (and that
// it is heard: at the note's pitch, and the same after a state round trip),
// the saved state that carries it, programs that leave it playing, what a host
// is told, and states without one.

#include "PluginTestSupport.h"
#include "SoundFileSupport.h"
#include "SoundMeasures.h"
#include "plugin/OndoProcessor.h"
#include "plugin/SavedState.h"

#include <cstring>
#include <thread>

using namespace velour::test;

namespace
{

OndoProcessor& velourOf(juce::AudioProcessor& processor)
{
    return dynamic_cast<OndoProcessor&>(processor);
}

// The FLAC bytes a state block carries for its sound (empty without one).
std::vector<uint8_t> soundStreamIn(const juce::MemoryBlock& block)
{
    const auto state = velour::readState(block.getData(), (int) block.getSize(), velour::defaultSettings());
    return state.ownSound != nullptr ? state.ownSound->encoded : std::vector<uint8_t>();
}

// Counts what a host hears: parameter changes, and changes of other state.
struct HostEars final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.nonParameterStateChanged)
            ++stateChanges;
    }
    int stateChanges = 0;
};

constexpr double kRate = 48000.0;

// A note held for `seconds` through the processor, prepared afresh at 48 kHz.
Rendered playNote(juce::AudioProcessor& processor, int note, double seconds)
{
    processor.prepareToPlay(kRate, 512);
    return renderBlocks(processor, (int) (seconds * kRate), 512,
                        { { 0, juce::MidiMessage::noteOn(1, note, (juce::uint8) 100) } });
}

// Settings under which one SHARP grain of 0.6 s sounds alone for its first
// 0.8 s at least, without the effects: its flat top is the source, read at the
// note's pitch.
void oneLongGrainDry(juce::AudioProcessor& processor)
{
    setRealValue(processor, "size", 0.6f);
    setRealValue(processor, "density", 1.0f);
    setRealValue(processor, "window", 1.0f);
    setRealValue(processor, "dmix", 0.0f);
    setRealValue(processor, "rmix", 0.0f);
    setRealValue(processor, "cutoff", 20000.0f);
}

// A sine of 440 Hz loaded as the own sound plays at 440 Hz times the note's
// distance from middle C; turned off, the built-in source plays again.
TEST_F(PluginTest, OwnSoundPlaysAtThePitchOfTheNote)
{
    auto processor = makeProcessor();
    auto& velour = velourOf(*processor);
    oneLongGrainDry(*processor);
    velour.setOwnSound(toneSound(2.0, 440.0));
    velour.setOwnSoundActive(true);
    const auto flatTop = [](const Rendered& r) {
        return std::vector<float>(r.left.begin() + (int) (0.1 * kRate), r.left.end());
    };
    for (const int note : { 60, 67, 48 })
    {
        const auto played = flatTop(playNote(*processor, note, 0.55));
        const double expected = 440.0 * std::exp2((note - 60) / 12.0);
        EXPECT_NEAR(1200.0 * std::log2(toneFrequency(played, kRate) / expected), 0.0, 1.0) << "note " << note;
    }

    // Turned off, the built-in source plays, as in a processor that never had a sound.
    velour.setOwnSoundActive(false);
    auto never = makeProcessor();
    oneLongGrainDry(*never);
    EXPECT_EQ(playNote(*processor, 60, 0.55).left, playNote(*never, 60, 0.55).left);
}

// A sound replaced while its grains sound stays until they have ended, and
// the message thread frees it then on its own, whether the change came from
// the message thread (the sweep's timer) or from another (a host restoring
// state there: the message thread is asked to sweep).
TEST_F(PluginTest, ReplacedSoundIsFreedOnTheMessageThreadOnceItsGrainsHaveEnded)
{
    for (const bool fromAnotherThread : { false, true })
    {
        SCOPED_TRACE(fromAnotherThread ? "changed on another thread" : "changed on the message thread");
        auto processor = makeProcessor();
        auto& velour = velourOf(*processor);
        std::weak_ptr<const grain::OwnSound> first;
        {
            auto sound = toneSound(1.0, 330.0);
            first = sound;
            velour.setOwnSound(sound);
        }
        velour.setOwnSoundActive(true);
        processor->prepareToPlay(kRate, 512);
        renderBlocks(*processor, (int) (0.3 * kRate), 512, { { 0, juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100) } });

        const auto replace = [&] { velour.setOwnSound(toneSound(0.5, 220.0, "second.wav")); };
        if (fromAnotherThread)
            std::thread(replace).join();
        else
            replace();
        EXPECT_FALSE(first.expired()) << "freed while its grains sound";
        // The grains end (they are 80 ms long); nothing but the message loop frees it now.
        renderBlocks(*processor, (int) kRate, 512, {});
        EXPECT_FALSE(first.expired()) << "freed before the message loop ran";
        for (int waited = 0; waited < 10000 && !first.expired(); waited += 50)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        EXPECT_TRUE(first.expired());
    }
}

TEST_F(PluginTest, OwnSoundIsOffUntilThereIsOneAndForgettingItTurnsItOff)
{
    auto processor = makeProcessor();
    auto& velour = velourOf(*processor);
    EXPECT_EQ(velour.ownSound(), nullptr);
    EXPECT_FALSE(velour.isOwnSoundActive());
    velour.setOwnSoundActive(true);
    EXPECT_FALSE(velour.isOwnSoundActive());

    const auto sound = toneSound(0.25, 440.0);
    velour.setOwnSound(sound, "a note for the player");
    EXPECT_EQ(velour.ownSound(), sound);
    EXPECT_FALSE(velour.isOwnSoundActive());
    EXPECT_EQ(velour.ownSoundMessage(), "a note for the player");
    velour.setOwnSoundActive(true);
    EXPECT_TRUE(velour.isOwnSoundActive());

    // Another sound keeps playing in its place; none stops it.
    const auto other = toneSound(0.5, 220.0, "other.wav");
    velour.setOwnSound(other);
    EXPECT_TRUE(velour.isOwnSoundActive());
    EXPECT_EQ(velour.ownSoundMessage(), "");
    velour.setOwnSound(nullptr);
    EXPECT_FALSE(velour.isOwnSoundActive());
    velour.setOwnSound(other);
    EXPECT_FALSE(velour.isOwnSoundActive());
}

// The sound and its flag travel in the state, the samples to the bit, active
// or not; saving the restored state gives the same bytes.
TEST_F(PluginTest, StateCarriesTheOwnSoundAndWhetherItPlays)
{
    for (const bool active : { true, false })
    {
        SCOPED_TRACE(active ? "active" : "kept, not playing");
        auto source = makeProcessor();
        source->setCurrentProgram(5);
        setRealValue(*source, "cutoff", 1234.0f);
        const auto sound = toneSound(0.75, 330.0, "Crème brûlée.wav");
        velourOf(*source).setOwnSound(sound);
        velourOf(*source).setOwnSoundActive(active);
        const auto block = saveState(*source);

        auto restored = makeProcessor();
        loadState(*restored, block);
        ASSERT_NE(velourOf(*restored).ownSound(), nullptr);
        expectSameSound(*velourOf(*restored).ownSound(), *sound);
        EXPECT_EQ(velourOf(*restored).isOwnSoundActive(), active);
        EXPECT_EQ(velourOf(*restored).ownSoundMessage(), "");
        EXPECT_EQ(restored->getCurrentProgram(), 5);
        EXPECT_EQ(allRealValues(*restored), allRealValues(*source));
        EXPECT_EQ(saveState(*restored), block);

        // The restored processor plays the very samples the saved one played,
        // and those are the own sound's exactly when it was active.
        const auto played = playNote(*source, 60, 0.5);
        EXPECT_EQ(playNote(*restored, 60, 0.5).left, played.left);
        auto builtIn = makeProcessor();
        loadState(*builtIn, block);
        velourOf(*builtIn).setOwnSound(nullptr);
        EXPECT_EQ(playNote(*builtIn, 60, 0.5).left == played.left, !active);
    }
}

// Saving writes the FLAC copy made when the sound was loaded, never encoding
// the samples again: here the copy was made at another compression level
// than the loader's, so an encoding made while saving would differ from it.
TEST_F(PluginTest, SavingWritesTheSoundsOwnFlacCopy)
{
    auto sound = std::make_shared<grain::OwnSound>(*toneSound(0.5, 440.0));
    juce::MemoryBlock flac;
    {
        juce::FlacAudioFormat format;
        auto* stream = new juce::MemoryOutputStream(flac, false);
        std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(stream, 48000.0, 1, 16, {}, 8));
        ASSERT_NE(writer, nullptr);
        std::vector<int> ints;
        for (float x : sound->samples)
            ints.push_back((int) std::lround(x * 32768.0f) * 65536);
        const int* channels[] = { ints.data(), nullptr };
        ASSERT_TRUE(writer->write(channels, (int) ints.size()));
    }
    sound->encoded.assign(static_cast<const uint8_t*>(flac.getData()),
                          static_cast<const uint8_t*>(flac.getData()) + flac.getSize());
    ASSERT_NE(sound->encoded, velour::encodeSound(sound->samples));

    auto processor = makeProcessor();
    velourOf(*processor).setOwnSound(sound);
    EXPECT_EQ(soundStreamIn(saveState(*processor)), sound->encoded);
}

TEST_F(PluginTest, ProgramsLeaveTheOwnSoundPlaying)
{
    auto processor = makeProcessor();
    auto& velour = velourOf(*processor);
    const auto sound = toneSound(0.25, 440.0);
    velour.setOwnSound(sound);
    velour.setOwnSoundActive(true);
    for (int program = 0; program < processor->getNumPrograms(); ++program)
    {
        processor->setCurrentProgram(program);
        EXPECT_TRUE(velour.isOwnSoundActive()) << program;
        EXPECT_EQ(velour.ownSound(), sound) << program;
    }

    // And it is heard: the last program's sound differs from the same program
    // on the built-in source.
    auto builtIn = makeProcessor();
    builtIn->setCurrentProgram(processor->getNumPrograms() - 1);
    const auto played = playNote(*processor, 60, 0.5);
    EXPECT_GT(peakOf(played.left), 0.01f);
    EXPECT_NE(played.left, playNote(*builtIn, 60, 0.5).left);
}

// A host marks its project changed when the sound or its flag change, and
// hears nothing when a change changes nothing, or when it restores a state.
TEST_F(PluginTest, HostHearsOfEverySoundChangeAndOfNothingElse)
{
    auto processor = makeProcessor();
    auto& velour = velourOf(*processor);
    HostEars ears;
    processor->addListener(&ears);
    const auto sound = toneSound(0.25, 440.0);

    velour.setOwnSound(sound);
    EXPECT_EQ(ears.stateChanges, 1);
    velour.setOwnSound(sound);
    velour.setOwnSoundActive(false);
    EXPECT_EQ(ears.stateChanges, 1);
    velour.setOwnSoundActive(true);
    EXPECT_EQ(ears.stateChanges, 2);
    velour.setOwnSound(nullptr);
    EXPECT_EQ(ears.stateChanges, 3);

    auto other = makeProcessor();
    velourOf(*other).setOwnSound(sound);
    loadState(*processor, saveState(*other));
    EXPECT_EQ(ears.stateChanges, 3);
    EXPECT_NE(velour.ownSound(), nullptr);
    processor->removeListener(&ears);
}

// A state without a sound (one saved before own sounds, or without one)
// replaces the sound too: the built-in source plays. So does a state saved
// by a Velour from before own sounds, which kept only the text.
TEST_F(PluginTest, StateWithoutASoundLeavesTheBuiltInSourcePlaying)
{
    auto withSound = makeProcessor();
    velourOf(*withSound).setOwnSound(toneSound(0.25, 440.0));
    velourOf(*withSound).setOwnSoundActive(true);
    setRealValue(*withSound, "cutoff", 2222.0f);
    const auto block = saveState(*withSound);
    const auto textEnd = 8 + (size_t) juce::ByteOrder::littleEndianInt(static_cast<const char*>(block.getData()) + 4) + 1;
    ASSERT_LT(textEnd, block.getSize());
    const juce::MemoryBlock resavedByOlderVelour(block.getData(), textEnd);

    const juce::MemoryBlock withoutSound[] = { saveState(*makeProcessor()), resavedByOlderVelour };
    for (const auto& state : withoutSound)
    {
        auto processor = makeProcessor();
        velourOf(*processor).setOwnSound(toneSound(0.25, 220.0));
        velourOf(*processor).setOwnSoundActive(true);
        loadState(*processor, state);
        EXPECT_EQ(velourOf(*processor).ownSound(), nullptr);
        EXPECT_FALSE(velourOf(*processor).isOwnSoundActive());
        EXPECT_EQ(velourOf(*processor).ownSoundMessage(), "");
    }
    auto processor = makeProcessor();
    velourOf(*processor).setOwnSound(toneSound(0.25, 220.0));
    velourOf(*processor).setOwnSoundActive(true);
    playNote(*processor, 60, 0.1);  // the engine has taken the sound
    loadState(*processor, resavedByOlderVelour);
    EXPECT_NEAR(realValue(*processor, "cutoff"), 2222.0f, 0.01f);

    // What plays is the built-in source, as in a processor that never had a
    // sound (played as long, so that the two engines' clocks agree).
    auto never = makeProcessor();
    playNote(*never, 60, 0.1);
    loadState(*never, resavedByOlderVelour);
    EXPECT_EQ(playNote(*processor, 60, 0.5).left, playNote(*never, 60, 0.5).left);
}

}  // namespace
