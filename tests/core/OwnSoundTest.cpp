// Tests of grain::OwnSoundMaker: a recording of any rate and channel count
// made into a sound at the source rate, its first minute, levelled like the
// built-in sources and on the 16-bit grid.

#include "SoundMeasures.h"
#include "grain/OwnSound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{

using grain::OwnSound;
using grain::OwnSoundMaker;
using velour::test::amplitudeAt;
using velour::test::onSixteenBitGrid;
using velour::test::peakOf;
using velour::test::toneFrequency;

constexpr double kSourceRate = grain::Sources::kSourceRate;

using Channels = std::vector<std::vector<float>>;

// The recording handed over in blocks of `block` frames, as the file reader does.
grain::OwnSound make(OwnSoundMaker& maker, const Channels& channels, int block = 4096)
{
    const auto frames = (long long) channels[0].size();
    std::vector<const float*> pointers(channels.size());
    for (long long at = 0; at < frames; at += block)
    {
        for (size_t c = 0; c < channels.size(); ++c)
            pointers[c] = channels[c].data() + at;
        maker.add(pointers.data(), (int) std::min<long long>(block, frames - at));
    }
    return maker.make();
}

std::vector<float> sine(double hz, double rate, long long frames, float amplitude)
{
    std::vector<float> x((size_t) frames);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = amplitude * (float) std::sin(2.0 * M_PI * hz * (double) n / rate);
    return x;
}

// Each channel carries a 440 Hz tone; the first two also carry a 3 kHz tone in
// opposite phase, which the average cancels. A sound that took one channel,
// or summed without dividing, would keep it or come out at another level
// before levelling.
Channels recording(double rate, int channels, double seconds)
{
    const auto frames = (long long) std::llround(seconds * rate);
    Channels out((size_t) channels, sine(440.0, rate, frames, 0.3f));
    if (channels >= 2)
    {
        const auto cancelled = sine(3000.0, rate, frames, 0.4f);
        for (size_t n = 0; n < cancelled.size(); ++n)
        {
            out[0][n] += cancelled[n];
            out[1][n] -= cancelled[n];
        }
    }
    return out;
}

TEST(OwnSoundMaker, ResamplesMixesDownLevelsAndQuantisesEveryRateAndChannelCount)
{
    const struct
    {
        double rate;
        int channels;
    } cases[] = { { 8000.0, 1 }, { 44100.0, 2 }, { 48000.0, 1 }, { 96000.0, 6 }, { 384000.0, 8 }, { 22050.0, 3 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const auto input = recording(c.rate, c.channels, 1.5);
        OwnSoundMaker maker(c.rate, c.channels, (long long) input[0].size());
        const auto sound = make(maker, input);

        EXPECT_EQ((long long) sound.samples.size(), std::llround(input[0].size() * kSourceRate / c.rate));
        EXPECT_FALSE(maker.facts().cut);
        EXPECT_EQ(maker.facts().nonFinite, 0);
        // Away from the ends, where the filter meets the start and end of the input.
        const std::vector<float> middle(sound.samples.begin() + 4800, sound.samples.end() - 4800);
        EXPECT_NEAR(toneFrequency(middle, kSourceRate), 440.0, 0.05);
        EXPECT_NEAR(amplitudeAt(middle, 0, 48000, 440.0, kSourceRate), OwnSound::kPeak, 2e-3);
        EXPECT_LT(amplitudeAt(middle, 0, 48000, 3000.0, kSourceRate), 1e-4);

        EXPECT_NEAR(peakOf(sound.samples), OwnSound::kPeak, 1.0 / 32768.0);
        EXPECT_TRUE(onSixteenBitGrid(sound.samples));
    }
}

// The resampler is band-limited: a tone above the new Nyquist frequency goes,
// rather than folding back as an alias (30 kHz at 96 kHz would land on 18 kHz).
TEST(OwnSoundMaker, ToneAboveTheNewNyquistFrequencyDoesNotFoldBack)
{
    auto input = sine(1000.0, 96000.0, 96000, 0.4f);
    const auto high = sine(30000.0, 96000.0, 96000, 0.4f);
    for (size_t n = 0; n < input.size(); ++n)
        input[n] += high[n];
    OwnSoundMaker maker(96000.0, 1, (long long) input.size());
    const auto sound = make(maker, { input });
    // (The peak, levelled to 0.9, is the filter's overshoot where the input starts.)
    EXPECT_GT(amplitudeAt(sound.samples, 2400, 45600, 1000.0, kSourceRate), 0.85);
    EXPECT_LT(amplitudeAt(sound.samples, 2400, 45600, 18000.0, kSourceRate), 1e-4);
}

// A long recording keeps its first minute, takes only what that needs, and the
// last samples kept are as loud as the rest: the resampler was given input
// past the cut, so its filter did not run out of signal there.
TEST(OwnSoundMaker, LongRecordingKeepsItsFirstMinuteAtFullLevelToTheEnd)
{
    const double rate = 44100.0;
    const long long frames = (long long) (75 * rate);
    OwnSoundMaker maker(rate, 1, frames);
    EXPECT_LT(maker.framesWanted(), (long long) (61 * rate));
    EXPECT_GT(maker.framesWanted(), (long long) (60 * rate));

    const auto input = sine(1000.0, rate, frames, 0.5f);
    const auto sound = make(maker, { input });
    EXPECT_TRUE(maker.facts().cut);
    EXPECT_EQ(maker.facts().frames, frames);
    ASSERT_EQ((int) sound.samples.size(), OwnSound::kMaxSamples);
    const int end = OwnSound::kMaxSamples;
    EXPECT_NEAR(amplitudeAt(sound.samples, end - 480, end, 1000.0, kSourceRate), OwnSound::kPeak, 2e-3);
    EXPECT_NEAR(amplitudeAt(sound.samples, end - 48, end, 1000.0, kSourceRate), OwnSound::kPeak, 5e-3);

    // Exactly a minute is not cut.
    OwnSoundMaker minute(rate, 1, (long long) (60 * rate));
    EXPECT_FALSE(minute.facts().cut);
    EXPECT_EQ(minute.framesWanted(), (long long) (60 * rate));
}

TEST(OwnSoundMaker, NonFiniteSamplesAreCountedAndPlayAsSilence)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // At the source rate nothing is resampled: each input frame is one sample.
    const Channels input = { { 0.5f, nan, -0.25f, inf, 0.1f, -inf }, { 0.5f, 0.0f, -0.25f, 0.0f, nan, 0.0f } };
    OwnSoundMaker maker(kSourceRate, 2, 6);
    const auto sound = make(maker, input, 4);
    EXPECT_EQ(maker.facts().nonFinite, 4);
    const std::vector<float> expected = { 0.9f, 0.0f, -0.45f, 0.0f, 0.09f, 0.0f };
    ASSERT_EQ(sound.samples.size(), expected.size());
    for (size_t n = 0; n < expected.size(); ++n)
        EXPECT_NEAR(sound.samples[n], expected[n], 1.0 / 32768.0) << n;
}

TEST(OwnSoundMaker, SilenceStaysSilentAndAnyRecordingMakesAtLeastOneSample)
{
    const struct
    {
        double rate;
        std::vector<float> input;
        size_t length;
        bool silent;
    } cases[] = {
        { 44100.0, std::vector<float>(44100, 0.0f), 48000, true },
        { 44100.0, {}, 1, true },
        { kSourceRate, { 0.001f }, 1, false },
        { 8000.0, { 0.2f, -0.1f, 0.3f }, 18, false },
        { 384000.0, { 0.2f, -0.1f, 0.3f }, 1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.input.size() << " frames");
        OwnSoundMaker maker(c.rate, 1, (long long) c.input.size());
        const auto sound = make(maker, { c.input });
        ASSERT_EQ(sound.samples.size(), c.length);
        EXPECT_TRUE(onSixteenBitGrid(sound.samples));
        if (c.silent)
        {
            EXPECT_EQ(peakOf(sound.samples), 0.0f);
        }
        else if (c.length > 1 || c.rate == kSourceRate)
        {
            EXPECT_NEAR(peakOf(sound.samples), OwnSound::kPeak, 1.0 / 32768.0);
        }
    }
}

// The same recording gives the same samples to the bit, however it is cut
// into blocks.
TEST(OwnSoundMaker, SameRecordingGivesTheSameSamples)
{
    const auto input = recording(44100.0, 2, 2.0);
    OwnSoundMaker first(44100.0, 2, (long long) input[0].size());
    OwnSoundMaker second(44100.0, 2, (long long) input[0].size());
    const auto a = make(first, input, 4096);
    const auto b = make(second, input, 1000);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    EXPECT_EQ(std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)), 0);
}

}  // namespace
