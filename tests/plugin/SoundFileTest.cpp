// A player's own sound read from a file: every format, rate and channel count
// the loader takes, the files it refuses and why, samples that are not
// numbers, a file far longer than a minute, and the FLAC copy kept for the
// saved state.

#include "AllocationCounter.h"
#include "PluginTestSupport.h"
#include "SoundFileSupport.h"
#include "SoundMeasures.h"
#include "plugin/SavedState.h"
#include "plugin/SoundCodec.h"
#include "plugin/SoundFile.h"

#include <cstring>
#include <limits>
#include <unistd.h>

using namespace velour::test;

namespace
{

constexpr double kSourceRate = grain::Sources::kSourceRate;

// How much longer an MP3 decodes than what was encoded: the encoder's delay
// at the start and the padding to whole frames at the end, up to three frames.
constexpr int kMp3Slack = 3 * 1152;

class SoundFileTest : public PluginTest
{
protected:
    void SetUp() override
    {
        folder = makeTemporaryFolder("velour-sound-test");
        ASSERT_NE(folder, juce::File());
    }

    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
};

// The FLAC copy decodes to exactly the samples the sound plays.
void expectFlacCopyIsExact(const grain::OwnSound& sound)
{
    std::string problem;
    const auto decoded = velour::decodeSound(sound.encoded.data(), sound.encoded.size(), (int) sound.samples.size(),
                                             problem);
    ASSERT_TRUE(decoded.has_value()) << problem;
    ASSERT_EQ(decoded->size(), sound.samples.size());
    EXPECT_EQ(std::memcmp(decoded->data(), sound.samples.data(), sound.samples.size() * sizeof(float)), 0);
}

TEST_F(SoundFileTest, EveryFormatRateAndChannelCountLoadsAsTheToneItHolds)
{
    // Each format, rate and channel count at least once. Lossy formats keep
    // a tone's pitch and level closely, not its samples; an MP3 also starts
    // with its encoder's delay and ends padded to whole frames. (Vorbis takes
    // a sixth channel for low effects and filters a tone out of it, so its
    // file here is stereo.)
    const struct
    {
        FileKind kind;
        double rate;
        int channels;
        int lengthSlack;  // frames of the recording
        double levelSlack;
    } cases[] = {
        { FileKind::wav8, 8000.0, 1, 0, 0.01 },
        { FileKind::wav16, 44100.0, 2, 0, 2e-3 },
        { FileKind::wav24, 96000.0, 6, 0, 2e-3 },
        { FileKind::wav32, 384000.0, 8, 0, 2e-3 },
        { FileKind::wav32f, 44100.0, 1, 0, 2e-3 },
        { FileKind::aiff16, 96000.0, 2, 0, 2e-3 },
        { FileKind::flac24, 384000.0, 6, 0, 2e-3 },
        { FileKind::flac16, 8000.0, 8, 0, 2e-3 },
        { FileKind::ogg, 44100.0, 2, 0, 0.03 },
        { FileKind::mp3, 44100.0, 2, kMp3Slack, 0.03 },
        { FileKind::mp3, 8000.0, 1, kMp3Slack, 0.05 },
    };

    const double seconds = 1.2, hz = 440.0;
    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile(juce::String((int) c.kind) + "-" + juce::String((int) c.rate) + "-"
                                              + juce::String(c.channels) + extensionOf(c.kind));
        SCOPED_TRACE(file.getFileName().toStdString());
        const int frames = (int) std::llround(seconds * c.rate);
        writeSoundFile(file, c.kind, toneBuffer(c.channels, frames, hz, c.rate, 0.5f), c.rate);

        const auto load = velour::loadSoundFile(file);
        ASSERT_NE(load.sound, nullptr) << load.error;
        const auto& sound = *load.sound;
        EXPECT_TRUE(load.notes.isEmpty()) << load.message();
        EXPECT_EQ(load.facts.rate, c.rate);
        EXPECT_EQ(load.facts.channels, c.channels);
        EXPECT_EQ(sound.name, file.getFileName().toStdString());
        EXPECT_EQ(sound.path, file.getFullPathName().toStdString());

        EXPECT_NEAR((double) sound.samples.size(), seconds * kSourceRate,
                    std::ceil(c.lengthSlack * kSourceRate / c.rate));
        const std::vector<float> middle(sound.samples.begin() + 9600, sound.samples.begin() + 48000);
        EXPECT_NEAR(strongestFrequency(middle, 0, 38400, 0.95 * hz, 1.05 * hz, kSourceRate), hz, 0.05);
        EXPECT_NEAR(amplitudeAt(middle, 0, 38400, hz, kSourceRate), grain::OwnSound::kPeak, c.levelSlack);
        EXPECT_NEAR(peakOf(sound.samples), grain::OwnSound::kPeak, 1.0 / 32768.0);
        EXPECT_TRUE(onSixteenBitGrid(sound.samples));
        expectFlacCopyIsExact(sound);
    }
}

TEST_F(SoundFileTest, FilesThatCannotBeASoundGiveTheirReasonNamingTheFile)
{
    const auto tone = toneBuffer(1, 4800, 440.0, 48000.0, 0.5f);
    const auto good = wavBytes(tone, 48000.0, 32, 3);

    const auto empty = folder.getChildFile("empty.wav");
    writeBytes(empty, {});
    const auto text = folder.getChildFile("notes.wav");
    ASSERT_TRUE(text.replaceWithText("these are not samples\n"));
    const auto noise = folder.getChildFile("noise.mp3");
    {
        juce::Random random(7);
        juce::MemoryBlock bytes(20000);
        random.fillBitsRandomly(bytes.getData(), bytes.getSize());
        writeBytes(noise, bytes);
    }
    const auto cutHeader = folder.getChildFile("cut-header.wav");
    writeBytes(cutHeader, juce::MemoryBlock(good.getData(), 30));
    const auto noFrames = folder.getChildFile("no-frames.wav");
    writeBytes(noFrames, wavBytes(juce::AudioBuffer<float>(2, 0), 48000.0, 16, 1));
    const auto nineChannels = folder.getChildFile("nine.wav");
    writeBytes(nineChannels, wavBytes(toneBuffer(9, 480, 440.0, 48000.0, 0.5f), 48000.0, 32, 1));
    const auto slow = folder.getChildFile("slow.wav");
    writeBytes(slow, wavBytes(toneBuffer(1, 480, 440.0, 4000.0, 0.5f), 4000.0, 32, 1));

    const struct
    {
        juce::File file;
        const char* reason;
    } cases[] = {
        { folder.getChildFile("missing.wav"), "no such file" },
        { folder, "folder" },
        { empty, "empty" },
        { text, "not an audio file" },
        { noise, "not an audio file" },
        { cutHeader, "not an audio file" },
        { noFrames, "no samples" },
        { nineChannels, "9 channels" },
        { slow, "4000 Hz" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.getFullPathName().toStdString());
        const auto load = velour::loadSoundFile(c.file);
        EXPECT_EQ(load.sound, nullptr);
        EXPECT_TRUE(load.error.startsWith(c.file.getFullPathName() + ": ")) << load.error;
        EXPECT_TRUE(load.error.contains(c.reason)) << load.error;
        EXPECT_EQ(load.message(), load.error);
    }
}

// A float file holding NaN and infinities (a crashed plug-in's bounce): they
// play as silence, never reach the sound, and the player is told how many.
TEST_F(SoundFileTest, SamplesThatAreNotNumbersPlayAsSilenceAndAreReported)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto buffer = toneBuffer(2, 4800, 1000.0, kSourceRate, 0.5f);
    const int bad[] = { 10, 11, 500, 4000 };
    buffer.setSample(0, bad[0], nan);
    buffer.setSample(1, bad[0], nan);
    buffer.setSample(0, bad[1], inf);
    buffer.setSample(1, bad[1], -inf);
    buffer.setSample(0, bad[2], nan);
    buffer.setSample(1, bad[2], 0.0f);
    buffer.setSample(0, bad[3], -inf);
    buffer.setSample(1, bad[3], 0.0f);
    const auto file = folder.getChildFile("bounce.wav");
    writeBytes(file, wavBytes(buffer, kSourceRate, 32, 3));

    const auto load = velour::loadSoundFile(file);
    ASSERT_NE(load.sound, nullptr) << load.error;
    EXPECT_EQ(load.facts.nonFinite, 6);
    EXPECT_TRUE(load.message().contains("6 samples that were not numbers")) << load.message();
    const auto& samples = load.sound->samples;
    ASSERT_EQ(samples.size(), 4800u);
    for (float x : samples)
        ASSERT_TRUE(std::isfinite(x));
    // At the source rate each frame is one sample: a frame whose channels are
    // all bad, or bad and silent, is silence.
    EXPECT_EQ(samples[(size_t) bad[0]], 0.0f);
    EXPECT_EQ(samples[(size_t) bad[1]], 0.0f);
    EXPECT_EQ(samples[(size_t) bad[2]], 0.0f);
    EXPECT_EQ(samples[(size_t) bad[3]], 0.0f);
    EXPECT_NEAR(peakOf(samples), grain::OwnSound::kPeak, 1.0 / 32768.0);
}

// A recorder that stopped mid-write leaves a header promising more than the
// file holds: what it holds plays, no silence after it, and the player is told.
TEST_F(SoundFileTest, WavCutShortPlaysWhatItHolds)
{
    const auto file = folder.getChildFile("cut.wav");
    writeBytes(file, wavBytes(toneBuffer(2, 4800, 1000.0, kSourceRate, 0.5f), kSourceRate, 32, 3, 48000 * 10));
    const auto load = velour::loadSoundFile(file);
    ASSERT_NE(load.sound, nullptr) << load.error;
    EXPECT_TRUE(load.message().contains("cut short")) << load.message();
    // The header's 44 bytes leave room for a few frames more than were written.
    EXPECT_GE(load.sound->samples.size(), 4800u);
    EXPECT_LE(load.sound->samples.size(), 4806u);
}

// A two-hour recording (sparse on disk: its header and first seconds are
// written, the rest reads as zeros) plays its first minute. Loading it takes
// no more memory than the minute needs: the largest block it allocates is the
// minute's mix-down, not the file.
TEST_F(SoundFileTest, TwoHourFileKeepsItsFirstMinuteAndReadsNoMore)
{
    const double rate = 44100.0;
    const juce::int64 frames = (juce::int64) (2 * 3600 * rate);
    const auto file = folder.getChildFile("two-hours.wav");
    {
        const auto start = wavBytes(toneBuffer(2, (int) rate, 440.0, rate, 0.5f), rate, 32, 3, frames);
        writeBytes(file, start);
        ASSERT_EQ(truncate(file.getFullPathName().toRawUTF8(), (off_t) (44 + frames * 8)), 0);
    }

    AllocationCounter allocations;
    const auto load = velour::loadSoundFile(file);
    const auto largest = allocations.largest();
    ASSERT_NE(load.sound, nullptr) << load.error;
    EXPECT_TRUE(load.facts.cut);
    EXPECT_EQ(load.facts.frames, frames);
    EXPECT_EQ((int) load.sound->samples.size(), grain::OwnSound::kMaxSamples);
    EXPECT_TRUE(load.message().contains("2:00:00 long; its first minute plays")) << load.message();
    EXPECT_LT(largest, (size_t) (61 * rate * sizeof(float) + 1e6)) << largest;
    EXPECT_NEAR(toneFrequency({ load.sound->samples.begin() + 4800, load.sound->samples.begin() + 43200 },
                              kSourceRate), 440.0, 0.1);
}

// The saved state holds a minute of the least compressible sound there is
// within its limit, and gives it back to the bit.
TEST_F(SoundFileTest, MinuteOfWhiteNoiseEncodesWithinTheStateLimitAndDecodesExactly)
{
    grain::OwnSound sound;
    sound.samples.resize((size_t) grain::OwnSound::kMaxSamples);
    juce::Random random(11);
    for (auto& x : sound.samples)
        x = (float) (random.nextInt(65536) - 32768) / 32768.0f;
    sound.encoded = velour::encodeSound(sound.samples);
    EXPECT_GT(sound.encoded.size(), (size_t) (2 * grain::OwnSound::kMaxSamples));
    EXPECT_LE(sound.encoded.size(), (size_t) velour::kMaxSoundStreamBytes);
    expectFlacCopyIsExact(sound);
}

}  // namespace
