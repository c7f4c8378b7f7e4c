// Grain scheduling and playback: the seeded draws and their order, the first
// grains of a default note after prepare, pitch steps, windows, the source read and the
// grain snapshot for the editor.

#include "EngineTestSupport.h"

#include "dsp/WideVectors.h"
#include "grain/Sources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace velour;
using velour::test::digits;
using velour::test::makeEngine;
using velour::test::render;
using velour::test::skip;

namespace
{
uint32_t stepped(uint32_t seed, int draws)
{
    for (int i = 0; i < draws; ++i)
        seed = dsp::xorshiftStep(seed);
    return seed;
}

// The left and right sample of a one-sample run at `position` on the flat top
// of a SHARP grain (window exactly 1, gains 1): the source's read alone.
std::pair<float, float> readOnce(const GrainSource& source, double position)
{
    GrainRun run;
    run.count = 1;
    run.position = toFixedPosition(position, source);
    run.length = 100;
    run.age = 50;
    run.window = WindowShape::sharp;
    run.gainLeft = run.gainRight = 1.0f;
    float sum[2 * (1 + kRunSlack)] = {};
    renderGrainRun(source, run, sum, fernwood::wideVectors());
    return { sum[0], sum[1] };
}

int activeGrains(const Voice& v)
{
    int count = 0;
    for (const Grain& g : v.grains)
        count += g.active ? 1 : 0;
    return count;
}
}  // namespace

TEST(EngineGrains, GeneratorPassesThroughKnownStates)
{
    struct Case
    {
        uint32_t seed;
        uint32_t states[3];
    };
    const Case cases[] = { { 12161, { 3153175129u, 2028107012u, 4263455365u } },
                           { 20080, { 805771383u, 2990256019u, 1056711319u } } };
    for (const Case& c : cases)
    {
        uint32_t x = c.seed;
        for (uint32_t expected : c.states)
        {
            dsp::drawUniform(x);
            EXPECT_EQ(x, expected) << "seed " << c.seed;
        }
    }

    uint32_t x = 12161;
    const char* draws[] = { "0.9438835", "0.884598", "0.1217425", "0.7476102" };
    for (const char* expected : draws)
        EXPECT_EQ(digits(dsp::drawUniform(x), 7), expected);
}

TEST(EngineGrains, PrepareSeedsEachVoiceOwnGenerator)
{
    auto engine = makeEngine();
    for (int i = 0; i < kNumVoices; ++i)
        EXPECT_EQ(engine->voices[i].random, 12161u + 7919u * static_cast<uint32_t>(i));
}

TEST(EngineGrains, FirstGrainOfADefaultNoteAfterPrepare)
{
    auto engine = makeEngine(48000.0);
    engine->noteOn(60, 1.0f);
    skip(*engine, 1);

    const Voice& v = engine->voices[0];
    const Grain& g = v.grains[0];
    ASSERT_TRUE(g.active);
    EXPECT_EQ(activeGrains(v), 1);
    EXPECT_EQ(g.age, 1);
    // One sample has been rendered, so the read position has advanced by one step.
    EXPECT_EQ(digits(g.position - g.step, 8), "53968.729");
    EXPECT_EQ(g.step, 1.0f);
    EXPECT_EQ(g.length, 3840);  // 3839 if the length were taken in double precision
    EXPECT_EQ(digits(g.gainLeft, 7), "0.5928186");
    EXPECT_EQ(digits(g.gainRight, 7), "0.8053361");
    EXPECT_EQ(g.window, WindowShape::smooth);
    EXPECT_EQ(digits(v.grainCountdown, 8), "2825.1282");
    // Interval, direction, start and pan: exactly four draws, none for the pitch.
    EXPECT_EQ(v.random, stepped(12161, 4));
}

TEST(EngineGrains, SecondGrainStarts2826SamplesAfterTheFirst)
{
    auto engine = makeEngine(48000.0);
    engine->noteOn(60, 1.0f);
    skip(*engine, 2826);
    EXPECT_FALSE(engine->voices[0].grains[1].active);
    skip(*engine, 1);
    EXPECT_TRUE(engine->voices[0].grains[1].active);
    EXPECT_EQ(engine->voices[0].grains[1].age, 1);
}

TEST(EngineGrains, DrawsPerGrainStartDependOnPitchScatterAndMode)
{
    struct Case
    {
        float pscat;
        float quant;
        float reverse;
        int draws;
    };
    // Interval, direction, start and pan always (the direction is drawn even
    // when `reverse` makes it certain); one more for any pitch scatter above
    // 0.01 and a second one in the 5TH mode.
    const Case cases[] = { { 0.0f, 0.0f, 0.0f, 4 }, { 0.0f, 0.0f, 1.0f, 4 }, { 0.01f, 0.0f, 0.0f, 4 },
                           { 0.02f, 0.0f, 0.0f, 5 }, { 7.0f, 1.0f, 0.0f, 5 }, { 7.0f, 2.0f, 0.0f, 6 },
                           { 12.0f, 2.0f, 0.5f, 6 } };
    for (const Case& c : cases)
    {
        auto engine = makeEngine();
        engine->settings[param::pscat] = c.pscat;
        engine->settings[param::quant] = c.quant;
        engine->settings[param::reverse] = c.reverse;
        engine->noteOn(60, 1.0f);
        skip(*engine, 1);
        EXPECT_EQ(engine->voices[0].random, stepped(12161, c.draws)) << "pscat " << c.pscat << " quant " << c.quant;
    }
}

TEST(EngineGrains, FullPoolSkipsTheGrainAfterDrawingOnlyTheInterval)
{
    auto engine = makeEngine();
    engine->noteOn(60, 1.0f);
    skip(*engine, 1);
    Voice& v = engine->voices[0];
    for (Grain& g : v.grains)
    {
        g.active = true;
        g.source = &WrappedSources::get().source(0);
        g.length = 1000000;
        g.age = 0;
    }
    v.grainCountdown = 0.0f;
    uint32_t expectedState = v.random;
    const float u = dsp::drawUniform(expectedState);
    skip(*engine, 1);
    EXPECT_EQ(v.random, expectedState);
    EXPECT_FLOAT_EQ(v.grainCountdown, -1.0f + (0.8f + 0.4f * u) * 48000.0f / 20.0f);
}

TEST(EngineGrains, DenseLongGrainsSaturateThePoolAtThirtyTwo)
{
    auto engine = makeEngine();
    engine->settings[param::size] = 0.6f;
    engine->settings[param::density] = 120.0f;
    engine->noteOn(60, 1.0f);
    int most = 0;
    for (int block = 0; block < 100; ++block)
    {
        skip(*engine, 480);
        most = std::max(most, activeGrains(engine->voices[0]));
    }
    EXPECT_EQ(most, kGrainsPerVoice);
}

TEST(EngineGrains, StepAndLengthFollowPitchOctaveAndDeviceRate)
{
    struct Case
    {
        double sampleRate;
        int note;
        float oct;
        float fine;
        float expectedStep;
        int expectedLength;
    };
    const Case cases[] = {
        { 48000.0, 60, 2.0f, 0.0f, 1.0f, 3840 },
        { 96000.0, 60, 2.0f, 0.0f, 0.5f, 7680 },  // same source speed at any device rate
        { 48000.0, 72, 2.0f, 0.0f, 2.0f, 3840 },
        { 48000.0, 60, 0.0f, 0.0f, 0.25f, 3840 },  // octave -2
        { 48000.0, 60, 3.0f, 0.0f, 2.0f, 3840 },   // octave +1
        { 48000.0, 60, 2.0f, 50.0f, 1.0293022f, 3840 },
        { 44100.0, 60, 2.0f, 0.0f, 48000.0f / 44100.0f, 3528 },
    };
    for (const Case& c : cases)
    {
        auto engine = makeEngine(c.sampleRate);
        engine->settings[param::oct] = c.oct;
        engine->settings[param::fine] = c.fine;
        engine->noteOn(c.note, 1.0f);
        skip(*engine, 1);
        const Grain& g = engine->voices[0].grains[0];
        EXPECT_NEAR(g.step, c.expectedStep, 1e-6f) << "rate " << c.sampleRate << " note " << c.note;
        EXPECT_EQ(g.length, c.expectedLength) << "rate " << c.sampleRate;
    }
}

TEST(EngineGrains, ShortestGrainIsFourMillisecondsWhenTheLfoShrinksIt)
{
    auto engine = makeEngine();
    engine->settings[param::size] = 0.005f;
    engine->settings[param::lsize] = -1.0f;
    engine->settings[param::lshape] = 2.0f;  // square: +1 in the first half cycle
    engine->settings[param::lrate] = 0.02f;
    skip(*engine, 2000);  // the smoothed square settles at +1
    ASSERT_NEAR(engine->lfo.value, 1.0f, 1e-5f);  // a float one-pole stalls a few ULP short
    engine->noteOn(60, 1.0f);
    skip(*engine, 1);
    EXPECT_EQ(engine->voices[0].grains[0].length, 192);
}

TEST(EngineGrains, ReverseShareDecidesDirection)
{
    struct Case
    {
        float reverse;
        bool backward;
    };
    for (const Case c : { Case { 0.0f, false }, Case { 1.0f, true } })
    {
        auto engine = makeEngine();
        engine->settings[param::reverse] = c.reverse;
        engine->noteOn(60, 1.0f);
        for (int grain = 0; grain < 20; ++grain)
        {
            engine->voices[0].grainCountdown = 0.0f;
            skip(*engine, 1);
        }
        for (const Grain& g : engine->voices[0].grains)
        {
            if (g.active)
            {
                EXPECT_EQ(g.step < 0.0f, c.backward) << "reverse " << c.reverse;
            }
        }
    }
}

TEST(EngineGrains, RandomStepsKeepToTheirIntervals)
{
    struct Case
    {
        float quant;
        float pscat;
        std::vector<float> semitones;  // the only offsets allowed
    };
    const Case cases[] = {
        { 1.0f, 5.0f, { 0.0f } },                          // OCT below 6: never a jump
        { 1.0f, 12.0f, { -12.0f, 0.0f, 12.0f } },
        { 2.0f, 12.0f, { -12.0f, -5.0f, 0.0f, 7.0f, 12.0f, 19.0f } },
        { 2.0f, 6.0f, { -6.0f, -2.5f, 0.0f, 3.5f, 6.0f, 9.5f } },
    };
    for (const Case& c : cases)
    {
        auto engine = makeEngine();
        engine->settings[param::quant] = c.quant;
        engine->settings[param::pscat] = c.pscat;
        engine->settings[param::size] = 0.005f;   // 240-sample grains ...
        engine->settings[param::density] = 1.0f;  // ... started by hand every 8 samples
        engine->noteOn(60, 1.0f);
        std::set<int> seen;
        for (int grain = 0; grain < 400; ++grain)
        {
            engine->voices[0].grainCountdown = 0.0f;
            skip(*engine, 1);
            const Voice& v = engine->voices[0];
            // The newest grain has age 1.
            for (const Grain& g : v.grains)
            {
                if (!g.active || g.age != 1)
                    continue;
                const float semis = 12.0f * std::log2(g.step);
                int match = -1;
                for (size_t k = 0; k < c.semitones.size(); ++k)
                    if (std::fabs(semis - c.semitones[k]) < 1e-3f)
                        match = static_cast<int>(k);
                EXPECT_GE(match, 0) << "quant " << c.quant << " pscat " << c.pscat << " offset " << semis;
                seen.insert(match);
            }
            skip(*engine, 7);
        }
        EXPECT_EQ(seen.size(), c.semitones.size()) << "every allowed interval occurs; quant " << c.quant;
    }
}

TEST(EngineGrains, PitchBendReachesOnlyGrainsStartedAfterIt)
{
    auto engine = makeEngine();
    engine->noteOn(60, 1.0f);
    skip(*engine, 10);
    engine->setPitchBend(16383);
    skip(*engine, 2900);  // the second grain starts after the bend
    const Voice& v = engine->voices[0];
    ASSERT_TRUE(v.grains[0].active);
    ASSERT_TRUE(v.grains[1].active);
    EXPECT_EQ(v.grains[0].step, 1.0f);
    EXPECT_NEAR(v.grains[1].step, std::exp2(2.0f * (8191.0f / 8192.0f) / 12.0f), 1e-6f);
}

TEST(EngineGrains, WindowShapes)
{
    struct Case
    {
        int shape;  // as the window setting holds it
        float t;
        float expected;
    };
    const Case cases[] = {
        { 0, 0.0f, 0.0f },   { 0, 0.25f, 0.5f },  { 0, 0.5f, 1.0f },  { 0, 1.0f, 0.0f },
        { 7, 0.5f, 1.0f },   // any unknown shape is the smooth one
        { 1, 0.0f, 0.0f },   { 1, 0.06f, 0.5f },  { 1, 0.5f, 1.0f },  { 1, 0.94f, 0.5f }, { 1, 1.0f, 0.0f },
        { 2, 0.0f, 0.0f },   { 2, 0.015f, 0.5f * std::pow(0.985f, 2.2f) },
        { 2, 0.03f, std::pow(0.97f, 2.2f) }, { 2, 0.5f, std::pow(0.5f, 2.2f) }, { 2, 1.0f, 0.0f },
    };
    for (const Case& c : cases)
        EXPECT_NEAR(grainWindow(static_cast<WindowShape>(c.shape), c.t), c.expected, 1e-5f)
            << "shape " << c.shape << " t " << c.t;

    // PERC peaks at 3 % of its length.
    EXPECT_GT(grainWindow(WindowShape::perc, 0.03f), grainWindow(WindowShape::perc, 0.025f));
    EXPECT_GT(grainWindow(WindowShape::perc, 0.03f), grainWindow(WindowShape::perc, 0.035f));
}

// Playback's read of a source, through a one-sample run of the flat top of a
// SHARP grain (window exactly 1, gains 1): any position is wrapped into the
// source, read with linear interpolation, the last sample blending into the
// first; non-finite positions read sample 0 instead of reaching an index.
TEST(EngineGrains, PlaybackReadWrapsAndInterpolates)
{
    const std::vector<float>& bank = grain::Sources::get().samples;
    const int source = 2;
    const float* samples = bank.data() + static_cast<size_t>(source) * grain::Sources::kSourceLength;
    const GrainSource& wrapped = WrappedSources::get().source(source);
    const double length = grain::Sources::kSourceLength;
    const auto between = [&](int i, int j, double f) { return samples[i] + (samples[j] - samples[i]) * f; };
    const int last = grain::Sources::kSourceLength - 1;

    struct Case
    {
        double position;
        double expected;
    };
    const Case cases[] = {
        { 0.0, samples[0] },
        { 1000.25, between(1000, 1001, 0.25) },
        { 3.0 * length + 1000.25, between(1000, 1001, 0.25) },  // far outside: wrapped
        { -length + 1000.25, between(1000, 1001, 0.25) },
        { length - 0.5, between(last, 0, 0.5) },                 // the last sample blends into the first
        { -0.5, between(last, 0, 0.5) },
        { -1e-12, samples[0] },                                  // rounds to exactly the length: sample 0
        { std::nan(""), samples[0] },                            // non-finite positions never index
        { HUGE_VAL, samples[0] },
        { -HUGE_VAL, samples[0] },
    };
    for (const Case& c : cases)
    {
        const auto [left, right] = readOnce(wrapped, c.position);
        EXPECT_NEAR(left, c.expected, 1e-6) << "position " << c.position;
        EXPECT_EQ(left, right) << "position " << c.position;
    }
}

// An own sound's copy is read like a built-in source, wrapped by its own
// length: at single samples around its ends and far outside, and over runs
// long enough to cross the end, run through the padding and be re-wrapped
// (step 1 reads whole samples, step 0.75 blends them). The padding repeats
// even a sound shorter than itself.
TEST(EngineGrains, OwnSoundReadWrapsByItsOwnLength)
{
    for (int length : { 1, 3, 4097, 200003 })
    {
        SCOPED_TRACE("length " + std::to_string(length));
        auto sound = std::make_shared<grain::OwnSound>();
        for (int i = 0; i < length; ++i)
            sound->samples.push_back(0.8f * std::sin(1.3f * static_cast<float>(i) + 0.2f));
        const OwnSoundSource copy(sound, 1);
        ASSERT_NE(copy.source(), nullptr);
        const GrainSource& source = *copy.source();
        ASSERT_EQ(source.length, length);
        const std::vector<float>& s = sound->samples;
        const double L = length;
        const auto at = [&](int64_t i) { return s[static_cast<size_t>(((i % length) + length) % length)]; };
        const auto between = [&](int64_t i, double f) { return at(i) + (at(i + 1) - at(i)) * f; };

        struct Single
        {
            double position;
            double expected;
        };
        const Single singles[] = {
            { 0.0, s[0] },
            { L - 0.5, between(length - 1, 0.5) },  // the last sample blends into the first
            { -0.5, between(length - 1, 0.5) },
            { 7.0 * L + 0.25, between(0, 0.25) },
            { -3.0 * L + 0.75, between(0, 0.75) },
            { std::nan(""), s[0] },
        };
        for (const Single& c : singles)
            EXPECT_NEAR(readOnce(source, c.position).first, c.expected, 1e-6) << "position " << c.position;

        for (const float step : { 1.0f, -1.0f, 0.75f })
        {
            // Within the flat top of a long SHARP grain, from two samples
            // before the end, far past the padding.
            constexpr int kCount = 10000;
            GrainRun run;
            run.count = kCount;
            run.position = toFixedPosition(L - 2.0, source);
            run.stride = grainStride(step, source);
            run.length = 1000000;
            run.age = 200000;
            run.window = WindowShape::sharp;
            run.gainLeft = run.gainRight = 1.0f;
            std::vector<float> sum(2 * (kCount + kRunSlack), 0.0f);
            renderGrainRun(source, run, sum.data(), fernwood::wideVectors());
            double worst = 0.0;
            for (int k = 0; k < kCount; ++k)
            {
                const double position = static_cast<double>(length - 2) + k * static_cast<double>(step);
                const double whole = std::floor(position);
                const double expected = between(static_cast<int64_t>(whole), position - whole);
                worst = std::max(worst, std::fabs(sum[2 * static_cast<size_t>(k)] - expected));
            }
            EXPECT_LT(worst, 1e-6) << "step " << step;
        }
    }
}

TEST(EngineGrains, SnapshotRecordsSoundingGrainsAndPlayhead)
{
    auto engine = makeEngine();
    engine->settings[param::ar] = 0.01f;
    engine->noteOn(60, 1.0f);
    skip(*engine, 3000);  // two grains sounding
    skip(*engine, 64);

    ASSERT_EQ(engine->grainDisplayCount, 2);
    EXPECT_FLOAT_EQ(engine->playheadPosition, 0.3f);
    // The snapshot is taken on the call's first sample; since then each grain
    // has advanced by 63 steps.
    const Voice& v = engine->voices[0];
    for (int k = 0; k < 2; ++k)
    {
        const Grain& g = v.grains[k];
        const double atSnapshot = (g.position - 63.0 * g.step) / 192000.0;
        EXPECT_NEAR(engine->grainDisplayPositions[k], atSnapshot - std::floor(atSnapshot), 1e-6);
        EXPECT_GT(engine->grainDisplayLevels[k], 0.0f);
        EXPECT_LE(engine->grainDisplayLevels[k], 1.0f);
    }

    // Once the voice is gone: no grains, and the playhead rests on `pos`.
    engine->settings[param::pos] = 0.7f;
    engine->noteOff(60);
    skip(*engine, 4800);
    ASSERT_FALSE(engine->voices[0].active);
    EXPECT_EQ(engine->grainDisplayCount, 0);
    EXPECT_FLOAT_EQ(engine->playheadPosition, 0.7f);
}

TEST(EngineGrains, SnapshotHoldsAtMostSixtyFourGrains)
{
    auto engine = makeEngine();
    engine->settings[param::size] = 0.6f;
    engine->settings[param::density] = 120.0f;
    for (int note = 60; note < 68; ++note)
        engine->noteOn(note, 1.0f);
    skip(*engine, 48000);
    EXPECT_EQ(engine->grainDisplayCount, kDisplayGrains);
}

TEST(EngineGrains, ScanMovesTheCentreAQuarterOfTheSourcePerSecond)
{
    auto engine = makeEngine();
    engine->settings[param::scan] = 1.0f;
    engine->noteOn(60, 1.0f);
    skip(*engine, 48000);
    // 48000 single-precision increments drift by well under 0.1 %.
    EXPECT_NEAR(engine->voices[0].scanOffset, 0.25f, 2e-4f);
    skip(*engine, 1);  // the snapshot comes from a call's first sample
    EXPECT_NEAR(engine->playheadPosition, 0.55f, 2e-4f);
}

// A change of `src` reaches the grains that start after it; a grain already
// sounding ends on the source it started with, under its own window, so the
// change never clicks.
TEST(EngineGrains, SourceChangeReachesOnlyGrainsThatStartAfterIt)
{
    auto a = makeEngine();
    auto b = makeEngine();
    for (auto* e : { a.get(), b.get() })
    {
        e->settings[param::rmix] = 0.0f;
        e->noteOn(60, 1.0f);
    }
    const auto before = render(*a, 1000);
    EXPECT_EQ(before.left, render(*b, 1000).left);

    b->settings[param::src] = 3.0f;
    const Grain& first = b->voices[0].grains[0];
    ASSERT_TRUE(first.active);
    ASSERT_EQ(activeGrains(b->voices[0]), 1);
    const int untilNext = static_cast<int>(std::ceil(b->voices[0].grainCountdown));
    ASSERT_GT(untilNext, 64);
    // Until the next grain starts, b plays what a plays: the grain reads VOICES still.
    EXPECT_EQ(render(*a, untilNext - 1).left, render(*b, untilNext - 1).left);
    EXPECT_EQ(first.source, &WrappedSources::get().source(0));

    // The next grain reads WIND, and the sound parts.
    const auto afterA = render(*a, 64);
    const auto afterB = render(*b, 64);
    EXPECT_NE(afterA.left, afterB.left);
    ASSERT_EQ(activeGrains(b->voices[0]), 2);
    EXPECT_EQ(b->voices[0].grains[0].source, &WrappedSources::get().source(0));
    EXPECT_EQ(b->voices[0].grains[1].source, &WrappedSources::get().source(3));
}
