// Placing the engine on a host's timeline (Engine::placeAt): at zero it
// sounds as a freshly prepared engine does, whatever ran before as long as
// nothing audible still rings; at any other position two placings sound
// alike; each free-running part lands where running it from zero would take
// it, within the rounding of a float phase summed sample by sample; and what
// still sounds carries on.

#include "EngineTestSupport.h"
#include "fx/Echo.h"
#include "fx/Reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace velour;
using namespace velour::test;

namespace
{

struct Note
{
    int at;  // sample
    int key;
    float velocity;
    int length;  // samples held
};

// Settings that make every free-running part audible: the LFO on the
// position, the cutoff and the size, the echo and the reverb in the mix.
struct Patch
{
    const char* name;
    float shape, rate, lpos, lcut, lsize, dmix, rmix;
    double sampleRate;
};

const Patch kPatches[] = {
    { "sine on the position, the default reverb", 0.0f, 3.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.3f, 48000.0 },
    { "S&H on the cutoff, the echo", 3.0f, 7.0f, 0.3f, 0.6f, 0.0f, 0.6f, 0.0f, 48000.0 },
    { "square on the size, both effects at 44.1 kHz", 2.0f, 1.5f, 0.2f, 0.0f, 0.5f, 0.5f, 0.5f, 44100.0 },
    { "triangle, the full reverb at 96 kHz", 1.0f, 0.7f, -0.4f, 0.3f, 0.0f, 0.0f, 1.0f, 96000.0 },
};

std::unique_ptr<Engine> engineWith(const Patch& p)
{
    auto engine = makeEngine(p.sampleRate);
    engine->settings[param::lshape] = p.shape;
    engine->settings[param::lrate] = p.rate;
    engine->settings[param::lpos] = p.lpos;
    engine->settings[param::lcut] = p.lcut;
    engine->settings[param::lsize] = p.lsize;
    engine->settings[param::dmix] = p.dmix;
    engine->settings[param::rmix] = p.rmix;
    return engine;
}

// A short phrase, the notes inside `length` samples.
std::vector<Note> phrase(double rate)
{
    const auto at = [rate](double seconds) { return static_cast<int>(seconds * rate); };
    return { { at(0.02), 60, 0.8f, at(0.5) }, { at(0.15), 67, 0.6f, at(0.4) }, { at(0.3), 72, 1.0f, at(0.3) } };
}

// Renders `length` samples with the notes, in calls of at most 256 samples,
// each note's events on their own sample.
Stereo play(Engine& engine, const std::vector<Note>& notes, int length)
{
    struct Event
    {
        int at, key;
        float velocity;  // 0: the key goes up
        bool operator<(const Event& other) const { return at < other.at; }
    };
    std::vector<Event> events;
    for (const Note& n : notes)
    {
        events.push_back({ n.at, n.key, n.velocity });
        events.push_back({ n.at + n.length, n.key, 0.0f });
    }
    std::stable_sort(events.begin(), events.end());

    Stereo out(static_cast<size_t>(length));
    size_t next = 0;
    for (int done = 0; done < length;)
    {
        for (; next < events.size() && events[next].at <= done; ++next)
        {
            if (events[next].velocity > 0.0f)
                engine.noteOn(events[next].key, events[next].velocity);
            else
                engine.noteOff(events[next].key);
        }
        int end = std::min(done + 256, length);
        if (next < events.size())
            end = std::min(end, events[next].at);
        engine.process(out.left.data() + done, out.right.data() + done, end - done);
        done = end;
    }
    return out;
}

bool sameBits(const Stereo& a, const Stereo& b)
{
    return a.size() == b.size() && std::memcmp(a.left.data(), b.left.data(), a.size() * sizeof(float)) == 0
        && std::memcmp(a.right.data(), b.right.data(), a.size() * sizeof(float)) == 0;
}

double rmsOf(const Stereo& s, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(s.left[i]) * s.left[i] + static_cast<double>(s.right[i]) * s.right[i];
    return std::sqrt(sum / (2.0 * static_cast<double>(to - from)));
}

// Distance between two phases around the circle, in cycles.
double circularDistance(double a, double b)
{
    const double d = std::fabs(a - b);
    return std::min(d, 1.0 - d);
}

// How far a float phase summed sample by sample may run from the exact sum:
// each step rounds by at most half an ulp of a value below 2 (2^-24), and
// the wrap's subtraction of 1 is exact.
double summingDrift(int64_t samples)
{
    return static_cast<double>(samples) * 0x1p-24;
}

}  // namespace

TEST(EnginePlacing, AtZeroSoundsAsAFreshlyPreparedEngine)
{
    // What ran before the placing, with nothing audible left ringing:
    // silence; a chord through the effects until nothing audible is left of
    // it (their filters never come to rest at zero, so the placing clears
    // what is left); a note that died away with the effects off; the
    // settings moving, and the tempo, so that the smoothed values glide.
    enum class Effects { either, on, off };  // the patches a history suits
    struct History
    {
        const char* what;
        Effects suits;
        void (*run)(Engine&, double rate);
    };
    const History histories[] = {
        { "silence", Effects::either, [](Engine& e, double rate) { skip(e, static_cast<int>(1.37 * rate)); } },
        { "a chord through the effects, rung out", Effects::on,
          [](Engine& e, double rate) {
              e.noteOn(55, 1.0f);
              e.noteOn(62, 0.9f);
              skip(e, static_cast<int>(0.4 * rate));
              e.noteOff(55);
              e.noteOff(62);
              const int64_t longest = static_cast<int64_t>(120.0 * rate);
              int64_t waited = 0;
              for (; waited < longest && !(e.echo.holdsNothingAudible() && e.reverb.holdsNothingAudible());
                   waited += 4096)
                  skip(e, 4096);
              ASSERT_LT(waited, longest);
              ASSERT_FALSE(e.echo.holdsNothing() && e.reverb.holdsNothing());
              ASSERT_FALSE(e.voices[0].active || e.voices[1].active);
          } },
        { "a note that died away", Effects::off,
          [](Engine& e, double rate) {
              e.noteOn(62, 1.0f);
              skip(e, static_cast<int>(0.1 * rate));
              e.noteOff(62);
              skip(e, static_cast<int>(2.0 * rate));
              ASSERT_FALSE(e.voices[0].active);
          } },
        { "the volume, the cutoff and the tempo moving", Effects::either,
          [](Engine& e, double rate) {
              const float volume = e.settings[param::volume], cutoff = e.settings[param::cutoff];
              e.settings[param::volume] = -20.0f;
              e.settings[param::cutoff] = 2000.0f;
              e.setTempo(97.0);
              skip(e, static_cast<int>(0.3 * rate));
              e.settings[param::volume] = volume;
              e.settings[param::cutoff] = cutoff;
              e.setTempo(120.0);
              skip(e, static_cast<int>(0.5 * rate));
          } },
    };
    std::vector<Patch> patches(std::begin(kPatches), std::end(kPatches));
    patches.push_back({ "sine on the position, the effects off", 0.0f, 2.0f, 0.4f, 0.0f, 0.0f, 0.0f, 0.0f, 48000.0 });
    for (const Patch& p : patches)
        for (const History& history : histories)
        {
            const bool effectsOn = p.dmix > 0.0f || p.rmix > 0.0f;
            if ((history.suits == Effects::on && !effectsOn) || (history.suits == Effects::off && effectsOn))
                continue;
            SCOPED_TRACE(std::string(p.name) + " after " + history.what);
            const auto notes = phrase(p.sampleRate);
            const int length = static_cast<int>(1.2 * p.sampleRate);

            auto fresh = engineWith(p);
            const Stereo expected = play(*fresh, notes, length);

            auto placed = engineWith(p);
            history.run(*placed, p.sampleRate);
            placed->placeAt(0);
            const Stereo got = play(*placed, notes, length);
            EXPECT_TRUE(sameBits(got, expected));

            // Without the placing the same notes sound otherwise.
            auto unplaced = engineWith(p);
            history.run(*unplaced, p.sampleRate);
            EXPECT_FALSE(sameBits(play(*unplaced, notes, length), expected));
        }
}

TEST(EnginePlacing, AtOnePositionSoundsTheSameWhateverRanBefore)
{
    const int64_t kHour = 3600;
    for (const Patch& p : kPatches)
        for (const int64_t seconds : { int64_t { 10 }, 5 * kHour })
        {
            SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(seconds) + " s");
            const auto position = static_cast<int64_t>(p.sampleRate) * seconds;
            const auto notes = phrase(p.sampleRate);
            const int length = static_cast<int>(1.0 * p.sampleRate);

            auto first = engineWith(p);
            skip(*first, static_cast<int>(0.4 * p.sampleRate));
            first->placeAt(position);
            const Stereo once = play(*first, notes, length);

            auto second = engineWith(p);
            skip(*second, static_cast<int>(1.1 * p.sampleRate));
            second->placeAt(position);
            EXPECT_TRUE(sameBits(play(*second, notes, length), once));

            // Placed a second later, the same notes sound otherwise.
            auto later = engineWith(p);
            later->placeAt(position + static_cast<int64_t>(p.sampleRate));
            EXPECT_FALSE(sameBits(play(*later, notes, length), once));
        }
}

TEST(EnginePlacing, TheLfoLandsWhereRunningItFromZeroTakesIt)
{
    struct Case
    {
        LfoShape shape;
        float hz;
        float sampleRate;
        double seconds;
    };
    const Case cases[] = {
        { LfoShape::sine, 0.3f, 48000.0f, 10.0 },
        { LfoShape::triangle, 20.0f, 44100.0f, 3.0 },
        { LfoShape::square, 1.5f, 8000.0f, 7.3 },
        { LfoShape::sampleHold, 20.0f, 48000.0f, 10.0 },
        { LfoShape::sampleHold, 0.02f, 96000.0f, 60.0 },
        { LfoShape::sampleHold, 13.0f, 44100.0f, 2.71 },
        // About 200 samples after a step, still being softened.
        { LfoShape::square, 2.0f, 48000.0f, 1.0042 },
        { LfoShape::sampleHold, 2.0f, 48000.0f, 1.0042 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.shape)) + ", " + std::to_string(c.hz) + " Hz at "
                     + std::to_string(c.sampleRate) + " for " + std::to_string(c.seconds) + " s");
        const float increment = c.hz / c.sampleRate;
        const bool smooth = c.shape == LfoShape::sine || c.shape == LfoShape::triangle;
        const float kappa = Lfo::kappaFor(c.shape);
        const auto samples = static_cast<int64_t>(c.seconds * c.sampleRate);

        Lfo run;
        int64_t sinceStep = 0;  // samples since the raw shape last jumped
        float lastRaw = 0.0f;
        for (int64_t i = 0; i < samples; ++i)
        {
            run.next(c.shape, increment, kappa);
            const float raw = run.shapeAt(c.shape);
            sinceStep = raw == lastRaw ? sinceStep + 1 : 0;
            lastRaw = raw;
        }
        Lfo placed;
        placed.random = 99u;  // whatever it held before is forgotten
        placed.placeAt(samples, c.shape, increment);

        // Both phases within the rounding of their sums of the exact one
        // (the placing sums its last kCatchUpSamples, and rounds the exact
        // phase before them once).
        const double drift = summingDrift(samples + Lfo::kCatchUpSamples + 1);
        EXPECT_LE(circularDistance(placed.phase, run.phase), drift);
        // Unless the run is within the drift of a wrap, both drew as often.
        if (circularDistance(run.phase, 0.0) > drift)
        {
            EXPECT_EQ(placed.random, run.random);
            EXPECT_EQ(placed.sampleHold, run.sampleHold);
        }
        // The output: the sine's slope is at most 2 pi a cycle, the
        // triangle's 4. The square and the held values come to their last
        // step softened as running softens them: a step of at most 2 met
        // `shift` samples apart (as far apart as the phases are) leaves the
        // two outputs at most 2 (1 - 0.98^shift) 0.98^(sinceStep - shift)
        // apart, once it lies further back than that.
        if (smooth)
        {
            EXPECT_NEAR(placed.value, run.value, fernwood::dsp::kTwoPi * drift + 1e-5);
        }
        else if (circularDistance(run.phase, 0.0) > drift && circularDistance(run.phase, 0.5) > drift)
        {
            const double shift = std::ceil(circularDistance(placed.phase, run.phase) / increment) + 1.0;
            if (static_cast<double>(sinceStep) > shift)
            {
                const double softened = 2.0 * (1.0 - std::pow(0.98, shift)) * std::pow(0.98, sinceStep - shift);
                EXPECT_NEAR(placed.value, run.value, softened + 1e-5) << sinceStep << " samples after the step";
            }
        }
    }
}

TEST(EnginePlacing, TheLfoPlacedNearPowerOnIsTheLfoRunFromPowerOn)
{
    // Within kCatchUpSamples of power-on a placing runs every sample itself,
    // so it gives the very bits; a held value drawn on the way included.
    for (const LfoShape shape : { LfoShape::sine, LfoShape::square, LfoShape::sampleHold })
        for (const int64_t samples : { int64_t { 1 }, int64_t { 613 }, Lfo::kCatchUpSamples })
        {
            const float increment = 19.0f / 8000.0f;  // two wraps in 613 samples
            Lfo run;
            for (int64_t i = 0; i < samples; ++i)
                run.next(shape, increment, Lfo::kappaFor(shape));
            Lfo placed;
            placed.next(shape, 0.3f, 0.5f);
            placed.placeAt(samples, shape, increment);
            EXPECT_EQ(std::memcmp(&placed, &run, sizeof(Lfo)), 0) << static_cast<int>(shape) << ", " << samples;
        }
}

TEST(EnginePlacing, TheEffectsModulationLandsWhereRunningFromZeroTakesIt)
{
    for (const double rate : { 44100.0, 48000.0, 192000.0 })
        for (const double seconds : { 0.0, 1.0, 9.7 })
        {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(seconds) + " s");
            const auto samples = static_cast<int64_t>(seconds * rate);
            const double drift = summingDrift(samples);
            std::vector<float> left(4096, 0.0f), right(4096, 0.0f);

            // Switched off and silent, the effects move only their modulation.
            fernwood::echo::Engine echo, placedEcho;
            echo.prepare(rate);
            placedEcho.prepare(rate);
            fernwood::echo::Settings quiet;
            quiet.mix = 0.0f;
            quiet.on = 0.0f;
            fernwood::reverb::Engine reverb, placedReverb;
            reverb.prepare(rate, 4096);
            placedReverb.prepare(rate, 4096);
            fernwood::reverb::Params off;
            off.enabled = false;
            off.mix = 0.0f;
            for (int64_t done = 0; done < samples;)
            {
                const int n = static_cast<int>(std::min<int64_t>(4096, samples - done));
                echo.process(left.data(), right.data(), n, quiet);
                reverb.run(left.data(), right.data(), n, off);
                done += n;
            }
            // Run elsewhere first: the placing forgets it.
            for (int k = 0; k < 7; ++k)
            {
                placedEcho.process(left.data(), right.data(), 4096, quiet);
                placedReverb.run(left.data(), right.data(), 4096, off);
            }
            placedEcho.placeAt(samples);
            placedReverb.placeAt(samples);

            for (int k = 0; k < 2; ++k)
            {
                EXPECT_LE(circularDistance(placedEcho.modPhase[k], echo.modPhase[k]), drift) << "echo " << k;
                if (samples == 0)
                {
                    EXPECT_EQ(placedEcho.modPhase[k], fernwood::echo::Engine::kModStartPhase[k]);
                }
            }
            for (int j = 0; j < fernwood::reverb::Engine::kLines; ++j)
            {
                EXPECT_LE(circularDistance(placedReverb.lfoPhase[j], reverb.lfoPhase[j]), drift) << "reverb " << j;
                if (samples == 0)
                {
                    EXPECT_EQ(placedReverb.lfoPhase[j], fernwood::reverb::Engine::kModStartPhase[j]);
                }
            }
        }
}

TEST(EnginePlacing, WhatStillSoundsCarriesOn)
{
    // A held chord, then its tails: a placing in the middle of either
    // neither cuts nor jumps the level.
    const Patch& p = kPatches[3];
    const double rate = p.sampleRate;
    const auto at = [rate](double seconds) { return static_cast<size_t>(seconds * rate); };
    struct Case
    {
        const char* what;
        double placeAt;  // seconds
    };
    for (const Case& c : { Case { "notes held", 0.45 }, Case { "notes released, the tails ringing", 0.9 } })
    {
        SCOPED_TRACE(c.what);
        auto engine = engineWith(p);
        const std::vector<Note> chord = { { 0, 60, 0.9f, static_cast<int>(at(0.6)) },
                                          { 0, 64, 0.9f, static_cast<int>(at(0.6)) } };
        Stereo before = play(*engine, chord, static_cast<int>(at(c.placeAt)));
        engine->placeAt(static_cast<int64_t>(rate * 3600.0));
        const Stereo after = render(*engine, static_cast<int>(at(0.05)));
        const double levelBefore = rmsOf(before, before.size() - at(0.05), before.size());
        const double levelAfter = rmsOf(after, 0, after.size());
        ASSERT_GT(levelBefore, 1e-3);
        EXPECT_NEAR(20.0 * std::log10(levelAfter / levelBefore), 0.0, 3.0);
    }
}
