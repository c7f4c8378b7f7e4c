// A player's own sound in the engine: it plays at the pitch of the note, its
// positions are fractions of its own length and the scan moves through it in
// real time whatever that length, and switching sources while a note sounds
// reaches only the grains that start afterwards, so it never clicks.

#include "EngineTestSupport.h"
#include "MadeSounds.h"
#include "SoundMeasures.h"

#include "engine/GrainPlayback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace velour;
using velour::test::makeEngine;

namespace
{
// Runs the voices alone (no effects) over `samples`, in 512-sample calls,
// and returns the left channel.
std::vector<float> voicesOver(Engine& engine, int samples)
{
    std::vector<float> left(static_cast<size_t>(samples)), right(static_cast<size_t>(samples));
    for (int done = 0; done < samples; done += 512)
    {
        const int n = std::min(512, samples - done);
        engine.renderVoices(left.data() + done, right.data() + done, n);
    }
    return left;
}

// Every sounding grain's start as a fraction of the source it reads.
void collectStarts(const Engine& engine, std::vector<double>& starts)
{
    for (const Voice& v : engine.voices)
        for (const Grain& g : v.grains)
            if (g.active)
            {
                const double start = (g.position - static_cast<double>(g.age) * g.step) / g.source->length;
                starts.push_back(start - std::floor(start));
            }
}

double largestStep(const std::vector<float>& x)
{
    double largest = 0.0;
    for (size_t i = 1; i < x.size(); ++i)
        largest = std::max(largest, std::fabs(static_cast<double>(x[i]) - x[i - 1]));
    return largest;
}
}  // namespace

// A sine of 220 Hz as the own sound: a note plays it at 220 Hz times the
// note's distance from middle C, at any sample rate. One SHARP grain of 0.6 s
// is measured on its flat top, where the sine runs on unbroken.
TEST(EngineOwnSound, SinePlaysAtThePitchOfTheNote)
{
    struct Case
    {
        int note;
        double sampleRate;
    };
    const Case cases[] = { { 60, 48000.0 }, { 72, 44100.0 }, { 53, 96000.0 }, { 41, 48000.0 } };
    const OwnSoundSource copy(made::ownSound(made::sine(220.0, made::samplesOf(2.0))), 1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE("note " + std::to_string(c.note) + " at " + test::digits(c.sampleRate, 6) + " Hz");
        auto engine = makeEngine(c.sampleRate);
        engine->useOwnSound(copy.source());
        engine->settings[param::size] = 0.6f;
        engine->settings[param::density] = 1.0f;  // the next grain starts after 0.8 s at the soonest
        engine->settings[param::window] = 1.0f;   // SHARP
        engine->settings[param::aa] = 0.001f;
        engine->settings[param::cutoff] = 20000.0f;
        engine->noteOn(c.note, 1.0f);
        const int samples = static_cast<int>(0.55 * c.sampleRate);
        const std::vector<float> out = voicesOver(*engine, samples);
        int grains = 0;
        for (const Grain& g : engine->voices[0].grains)
            grains += g.active ? 1 : 0;
        ASSERT_EQ(grains, 1);

        const double expected = 220.0 * std::exp2((c.note - 60) / 12.0);
        const std::vector<float> flatTop(out.begin() + static_cast<int>(0.1 * c.sampleRate), out.end());
        const double measured = test::toneFrequency(flatTop, c.sampleRate);
        EXPECT_NEAR(1200.0 * std::log2(measured / expected), 0.0, 1.0) << measured << " Hz";
    }
}

// `pos` and `spray` are fractions of the sound whatever its length: with the
// position at 0.7 and a spray of 0.4 (a quarter of it either way) every
// grain starts within 0.6 .. 0.8 of the sound, and the starts spread over
// most of that range.
TEST(EngineOwnSound, PositionAndSprayAreFractionsOfTheSound)
{
    for (double seconds : { 0.5, 10.0, 60.0 })
    {
        SCOPED_TRACE(test::digits(seconds, 3) + " s");
        const OwnSoundSource copy(made::ownSound(made::noise(made::samplesOf(seconds), 3, 0.1f)), 1);
        auto engine = makeEngine();
        engine->useOwnSound(copy.source());
        engine->settings[param::pos] = 0.7f;
        engine->settings[param::spray] = 0.4f;
        engine->settings[param::density] = 120.0f;
        engine->settings[param::size] = 0.02f;
        for (int k = 0; k < 4; ++k)
            engine->noteOn(48 + 7 * k, 1.0f);
        std::vector<double> starts;
        for (int b = 0; b < 100; ++b)
        {
            voicesOver(*engine, 512);
            collectStarts(*engine, starts);
        }
        ASSERT_GT(starts.size(), 200u);
        const auto [lowest, highest] = std::minmax_element(starts.begin(), starts.end());
        EXPECT_GE(*lowest, 0.6 - 1e-6);
        EXPECT_LE(*highest, 0.8 + 1e-6);
        EXPECT_GT(*highest - *lowest, 0.17);
    }
}

// At +1 the scan moves 1/L of an L-second sound a second: measured over one
// second from an offset of 0.9, where a single-precision fraction is coarsest
// (there a minute-long sound's step is a few float steps at 48 kHz, under
// half of one at 768 kHz, where a float scan would stand still).
TEST(EngineOwnSound, ScanAtFullSpeedMovesThroughTheSoundInRealTime)
{
    struct Case
    {
        double seconds;
        double sampleRate;
    };
    const Case cases[] = { { 10.0, 48000.0 }, { 60.0, 48000.0 }, { 60.0, 768000.0 }, { 1.5, 44100.0 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(test::digits(c.seconds, 3) + " s at " + test::digits(c.sampleRate, 6) + " Hz");
        const OwnSoundSource copy(made::ownSound(made::noise(made::samplesOf(c.seconds), 7, 0.1f)), 1);
        auto engine = makeEngine(c.sampleRate);
        engine->useOwnSound(copy.source());
        engine->settings[param::scan] = 1.0f;
        engine->noteOn(60, 1.0f);
        voicesOver(*engine, 1);
        engine->voices[0].scanOffset = 0.9;
        voicesOver(*engine, static_cast<int>(c.sampleRate));
        const double moved = engine->voices[0].scanOffset - 0.9;
        EXPECT_NEAR(moved < 0.0 ? moved + 1.0 : moved, 1.0 / c.seconds, 1e-7);
    }
}

// Two constant sounds of opposite sign: each grain adds its window times
// +0.5 or -0.5. When the own sound changes under a held note, the grains
// already sounding end on the sound they started with and the new ones read
// the new sound, so the mix turns over smoothly; switching every sounding
// grain at once would jump by the whole level of the note.
TEST(EngineOwnSound, ChangingTheSoundUnderAHeldNoteNeverClicks)
{
    const OwnSoundSource up(made::ownSound(made::constant(made::samplesOf(2.0), 0.5f)), 1);
    const OwnSoundSource down(made::ownSound(made::constant(made::samplesOf(2.0), -0.5f)), 2);
    auto engine = makeEngine();
    engine->settings[param::aa] = 0.001f;
    engine->settings[param::width] = 0.0f;
    engine->settings[param::cutoff] = 20000.0f;
    engine->useOwnSound(up.source());
    engine->noteOn(60, 1.0f);
    voicesOver(*engine, 24000);
    const std::vector<float> before = voicesOver(*engine, 12000);

    engine->useOwnSound(down.source());
    const std::vector<float> after = voicesOver(*engine, 12000);
    const std::vector<float> later = voicesOver(*engine, 48000);

    EXPECT_GT(*std::min_element(before.begin(), before.end()), 0.05f);
    EXPECT_LT(*std::max_element(later.end() - 12000, later.end()), -0.05f) << "the new sound must play";
    EXPECT_LT(largestStep(after), 2.0 * largestStep(before)) << "steady " << largestStep(before);
}

// Whichever way the source changes (one own sound for another, back to the
// built-in bank, from the bank to an own sound), sounding grains keep their
// source until they end, and a second later every grain reads the new one.
TEST(EngineOwnSound, SoundingGrainsKeepTheirSourceUntilTheyEnd)
{
    const OwnSoundSource first(made::ownSound(made::noise(made::samplesOf(3.0), 1)), 1);
    const OwnSoundSource second(made::ownSound(made::noise(12345, 2)), 2);
    const GrainSource* bank = &WrappedSources::get().source(0);
    struct Case
    {
        const char* name;
        const GrainSource* from;  // null: the bank
        const GrainSource* to;
    };
    const Case cases[] = {
        { "own to own", first.source(), second.source() },
        { "own to the bank", first.source(), nullptr },
        { "the bank to own", nullptr, second.source() },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto engine = makeEngine();
        engine->settings[param::density] = 60.0f;
        engine->settings[param::size] = 0.3f;
        engine->useOwnSound(c.from);
        for (int k = 0; k < 4; ++k)
            engine->noteOn(50 + 7 * k, 1.0f);
        voicesOver(*engine, 24000);

        const GrainSource* oldSource = c.from != nullptr ? c.from : bank;
        const GrainSource* newSource = c.to != nullptr ? c.to : bank;
        // Every sounding grain, by its voice and slot, with the samples it has to go.
        std::vector<std::pair<const Grain*, int>> sounding;
        for (const Voice& v : engine->voices)
            for (const Grain& g : v.grains)
                if (g.active)
                {
                    ASSERT_EQ(g.source, oldSource);
                    sounding.push_back({ &g, g.length - g.age });
                }
        ASSERT_GT(sounding.size(), 10u);

        engine->useOwnSound(c.to);
        for (int elapsed = 0; elapsed < 24000; elapsed += 512)
        {
            voicesOver(*engine, 512);
            for (const auto& [grain, remaining] : sounding)
            {
                if (remaining > elapsed + 512)  // the same grain still sounding
                {
                    EXPECT_EQ(grain->source, oldSource) << "after " << elapsed + 512;
                }
            }
        }
        int grains = 0;
        for (const Voice& v : engine->voices)
            for (const Grain& g : v.grains)
                if (g.active)
                {
                    ++grains;
                    EXPECT_EQ(g.source, newSource);
                }
        EXPECT_GT(grains, 10);
    }
}
