// The engine against its straightforward form (ReferenceEngine.h): the voices'
// mix sample for sample, the grain scheduler's draws and starts bit for bit,
// every factory preset after the effects, modulated playing at three rates,
// a player's own sound of any length; and the scan's wrap, which keeps a
// long-held note scanning.

#include "EngineTestSupport.h"
#include "MadeSounds.h"
#include "ReferenceEngine.h"

#include "engine/GrainPlayback.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using velour::test::Stereo;

namespace
{
using Settings = std::array<float, velour::kNumParams>;
namespace param = velour::param;

// Sample by sample, the optimised voices may differ from the plain ones by
// rounding: a polynomial window instead of a cosine, a fixed-point read
// position instead of a double remainder, and sums of the same terms.
constexpr float kVoiceTolerance = 1e-4f;
// After the effects, the error's RMS relative to the reference's RMS.
constexpr double kOutputToleranceDb = -80.0;

Settings worstCase()
{
    auto s = velour::defaultSettings();
    s[param::size] = 0.6f;
    s[param::density] = 120.0f;  // 72 overlapping grains wanted, 32 play
    s[param::reso] = 1.0f;
    s[param::dmix] = 1.0f;
    s[param::rmix] = 1.0f;
    return s;
}

// The same engine twice: the product and the reference, driven alike.
struct Twin
{
    std::unique_ptr<velour::Engine> fast = std::make_unique<velour::Engine>();
    std::unique_ptr<velourref::Engine> plain = std::make_unique<velourref::Engine>();

    Twin(double sampleRate, const Settings& settings)
    {
        set(settings);
        fast->prepare(sampleRate, 512);
        plain->prepare(sampleRate, 512);
    }

    void set(const Settings& settings)
    {
        std::copy(settings.begin(), settings.end(), fast->settings);
        std::copy(settings.begin(), settings.end(), plain->settings);
    }

    void set(int index, float value)
    {
        fast->settings[index] = value;
        plain->settings[index] = value;
    }

    template <typename Operation>
    void both(Operation op)
    {
        op(*fast);
        op(*plain);
    }
};

// Running comparison of two renders.
struct Difference
{
    double maxError = 0.0;
    double errorSquares = 0.0;
    double referenceSquares = 0.0;
    double peak = 0.0;
    size_t samples = 0;

    void add(const float* fast, const float* plain, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            const double e = static_cast<double>(fast[i]) - plain[i];
            maxError = std::max(maxError, std::fabs(e));
            errorSquares += e * e;
            referenceSquares += static_cast<double>(plain[i]) * plain[i];
            peak = std::max(peak, std::fabs(static_cast<double>(plain[i])));
        }
        samples += static_cast<size_t>(n);
    }

    double relativeDb() const
    {
        if (errorSquares == 0.0)
            return -400.0;
        return 10.0 * std::log10(errorSquares / std::max(referenceSquares, 1e-300));
    }
};

// The scheduler's state, compared exactly: generator states and countdowns
// bit for bit, and every grain with its start recovered from its position.
void expectSameScheduler(const Twin& twin, const std::string& where)
{
    for (int vi = 0; vi < velour::kNumVoices; ++vi)
    {
        const velour::Voice& a = twin.fast->voices[vi];
        const velourref::Voice& b = twin.plain->voices[vi];
        ASSERT_EQ(a.active, b.active) << where << " voice " << vi;
        ASSERT_EQ(a.random, b.random) << where << " voice " << vi;
        ASSERT_EQ(a.grainCountdown, b.grainCountdown) << where << " voice " << vi;
        ASSERT_EQ(a.scanOffset, b.scanOffset) << where << " voice " << vi;
        ASSERT_EQ(a.envelope.level, b.envelope.level) << where << " voice " << vi;
        for (int j = 0; j < velour::kGrainsPerVoice; ++j)
        {
            const velour::Grain& g = a.grains[j];
            const velourref::Grain& h = b.grains[j];
            ASSERT_EQ(g.active, h.active) << where << " voice " << vi << " slot " << j;
            if (!g.active)
                continue;
            ASSERT_EQ(g.age, h.age) << where << " voice " << vi << " slot " << j;
            ASSERT_EQ(g.length, h.length) << where << " voice " << vi << " slot " << j;
            ASSERT_EQ(g.step, h.step) << where << " voice " << vi << " slot " << j;
            ASSERT_EQ(g.window, h.window) << where << " voice " << vi << " slot " << j;
            ASSERT_EQ(g.gainLeft, h.gainLeft) << where << " voice " << vi << " slot " << j;
            ASSERT_EQ(g.gainRight, h.gainRight) << where << " voice " << vi << " slot " << j;
            // Starts are single-precision fractions times 192000, so two that
            // differ by one float step differ by far more than this.
            const double startA = g.position - static_cast<double>(g.age) * g.step;
            const double startB = h.position - static_cast<double>(h.age) * h.step;
            ASSERT_NEAR(startA, startB, 1e-7 * std::max(1.0, std::fabs(startB)))
                << where << " voice " << vi << " slot " << j;
        }
    }
}

void chord(Twin& twin, int notes)
{
    twin.both([&](auto& e) {
        for (int k = 0; k < notes; ++k)
            e.noteOn(48 + 5 * k, 0.8f);
    });
}

void release(Twin& twin, int notes)
{
    twin.both([&](auto& e) {
        for (int k = 0; k < notes; ++k)
            e.noteOff(48 + 5 * k);
    });
}

// Renders `samples` through both engines' voices (the hook before the
// effects) in blocks, comparing the mix and, after each block, the scheduler.
void compareVoices(Twin& twin, int samples, Difference& diff, const std::string& where, int block = 512)
{
    std::vector<float> a[2], b[2];
    for (auto* v : { &a[0], &a[1], &b[0], &b[1] })
        v->assign(static_cast<size_t>(block), 0.0f);
    for (int done = 0; done < samples; done += block)
    {
        const int n = std::min(block, samples - done);
        twin.fast->renderVoices(a[0].data(), a[1].data(), n);
        twin.plain->renderVoices(b[0].data(), b[1].data(), n);
        diff.add(a[0].data(), b[0].data(), n);
        diff.add(a[1].data(), b[1].data(), n);
        expectSameScheduler(twin, where + " at sample " + std::to_string(done + n));
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

void compareOutput(Twin& twin, int samples, Difference& diff, int block = 512)
{
    std::vector<float> a[2], b[2];
    for (auto* v : { &a[0], &a[1], &b[0], &b[1] })
        v->assign(static_cast<size_t>(block), 0.0f);
    for (int done = 0; done < samples; done += block)
    {
        const int n = std::min(block, samples - done);
        twin.fast->process(a[0].data(), a[1].data(), n);
        twin.plain->process(b[0].data(), b[1].data(), n);
        diff.add(a[0].data(), b[0].data(), n);
        diff.add(a[1].data(), b[1].data(), n);
    }
}
}  // namespace

TEST(EngineOracle, WorstCaseVoicesStayWithinATenThousandthOfTheReference)
{
    // In long calls, and in calls short enough to be played ahead
    // (RenderScratch::ahead), after each of which every grain's bookkeeping
    // must still stand where the reference's does.
    struct Case
    {
        int block;
        int seconds;
    };
    for (const Case c : { Case { 512, 10 }, Case { 37, 2 }, Case { 16, 1 } })
    {
        SCOPED_TRACE("calls of " + std::to_string(c.block));
        // Effects at zero as well, though the hook stops before them.
        Settings s = worstCase();
        s[param::dmix] = 0.0f;
        s[param::rmix] = 0.0f;
        Twin twin(48000.0, s);
        chord(twin, 8);
        Difference diff;
        compareVoices(twin, c.seconds * 48000, diff, "worst case", c.block);
        if (HasFatalFailure())
            return;
        int grains = 0;
        for (const velour::Voice& v : twin.fast->voices)
            for (const velour::Grain& g : v.grains)
                grains += g.active ? 1 : 0;
        // Every pool full at the end, or a slot or two between a grain's end and the next start.
        EXPECT_GE(grains, velour::kNumVoices * (velour::kGrainsPerVoice - 2));
        EXPECT_LE(diff.maxError, kVoiceTolerance);
        EXPECT_GT(diff.peak, 0.1);
        std::printf("[  oracle  ] worst case in calls of %d, voices: max |error| %.3g (peak %.3g), error/reference %.1f dB\n",
                    c.block, diff.maxError, diff.peak, diff.relativeDb());
    }
}

TEST(EngineOracle, EveryPresetWithAChordAndItsReleaseMatchesAfterTheEffects)
{
    struct Case
    {
        std::string name;
        Settings settings;
    };
    std::vector<Case> cases;
    for (const velour::Preset& preset : velour::presets())
        cases.push_back({ preset.name, velour::presetSettings(preset) });
    cases.push_back({ "worst case, effects on", worstCase() });

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Twin twin(48000.0, c.settings);
        chord(twin, 8);
        Difference diff;
        compareOutput(twin, 2 * 48000, diff);
        release(twin, 8);
        compareOutput(twin, 2 * 48000, diff);
        EXPECT_LE(diff.relativeDb(), kOutputToleranceDb);
        EXPECT_GT(diff.peak, 0.01);
        std::printf("[  oracle  ] %-24s output: error/reference %7.1f dB, max |error| %.3g (peak %.3g)\n",
                    c.name.c_str(), diff.relativeDb(), diff.maxError, diff.peak);
    }
}

TEST(EngineOracle, ModulatedPlayingMatchesAtEveryRateAndWindow)
{
    struct Case
    {
        const char* name;
        double sampleRate;
        float window;
        float lshape;
        bool mono;
        float reverse;
        float pscat;
        float quant;
    };
    const Case cases[] = {
        { "44.1 kHz, smooth, sine LFO, poly", 44100.0, 0.0f, 0.0f, false, 0.5f, 5.0f, 0.0f },
        { "96 kHz, sharp, sample and hold, poly", 96000.0, 1.0f, 3.0f, false, 0.3f, 12.0f, 2.0f },
        { "48 kHz, perc, triangle, mono with glide", 48000.0, 2.0f, 1.0f, true, 1.0f, 12.0f, 1.0f },
        { "44.1 kHz, perc, square, mono with glide", 44100.0, 2.0f, 2.0f, true, 0.0f, 0.0f, 0.0f },
        { "96 kHz, smooth, sine, mono with glide", 96000.0, 0.0f, 0.0f, true, 0.7f, 3.0f, 0.0f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Settings s = velour::defaultSettings();
        s[param::window] = c.window;
        s[param::lshape] = c.lshape;
        s[param::lrate] = 3.0f;
        s[param::reverse] = c.reverse;
        s[param::pscat] = c.pscat;
        s[param::quant] = c.quant;
        s[param::vmode] = c.mono ? 1.0f : 0.0f;
        s[param::glide] = 0.08f;
        s[param::density] = 60.0f;
        s[param::size] = 0.05f;
        s[param::spray] = 0.4f;
        s[param::scan] = -0.6f;
        s[param::reso] = 0.7f;
        s[param::aa] = 0.05f;
        s[param::ar] = 0.3f;
        Twin twin(c.sampleRate, s);

        Difference diff;
        const int block = static_cast<int>(c.sampleRate / 100.0);  // 10 ms, not a power of two
        const std::string name = c.name;
        twin.both([](auto& e) { e.noteOn(57, 0.9f); });
        for (int step = 0; step < 60; ++step)
        {
            // The LFO's four destinations and the envelope's sweep move every step.
            const float phase = static_cast<float>(step) / 60.0f;
            twin.set(param::lsize, std::sin(6.283f * phase));
            twin.set(param::lpos, 0.8f * std::cos(6.283f * phase));
            twin.set(param::lcut, -0.9f + 1.8f * phase);
            twin.set(param::fenv, 0.8f - 1.6f * phase);
            twin.set(param::cutoff, 300.0f + 9000.0f * phase);
            twin.set(param::window, step < 20 ? c.window : static_cast<float>((static_cast<int>(c.window) + step / 20) % 3));
            twin.both([&](auto& e) {
                e.setPitchBend((step * 2731) % 16384);
                if (step % 6 == 1)
                    e.noteOn(60 + (step * 7) % 13, 0.5f + 0.01f * static_cast<float>(step));
                if (step % 6 == 4)
                    e.noteOff(60 + ((step - 3) * 7) % 13);
                if (step == 45)
                    e.noteOff(57);
            });
            compareVoices(twin, block * 5, diff, name + " step " + std::to_string(step), block);
            if (HasFatalFailure())
                return;
        }
        EXPECT_LE(diff.maxError, kVoiceTolerance);
        EXPECT_GT(diff.peak, 0.01);
        std::printf("[  oracle  ] %-40s voices: max |error| %.3g (peak %.3g)\n", c.name, diff.maxError, diff.peak);
    }
}

// An own sound as the engine and the reference engine each hold it (the
// engine's padded copy, the reference's plain samples).
struct OwnSoundTwin
{
    std::shared_ptr<const grain::OwnSound> sound;
    velour::OwnSoundSource copy;
    velour::GrainSource plain;

    OwnSoundTwin(std::shared_ptr<const grain::OwnSound> s, uint64_t serial)
        : sound(s), copy(s, serial), plain(velourref::plainSource(sound->samples))
    {
    }
};

// The engine follows the reference with an own sound as closely as with the
// built-in ones: sounds of a few samples, of seconds and of a minute, with
// scan, spray, the LFO on the position, reverse grains and pitch scatter;
// and through switches from one own sound to another, to the built-in bank
// and back while the notes hold, where grains keep the source they started with.
TEST(EngineOracle, OwnSoundsOfAnyLengthMatchTheReference)
{
    namespace made = velour::made;
    OwnSoundTwin three(made::ownSound({ 0.5f, -0.25f, 0.75f }), 1);
    OwnSoundTwin noise(made::ownSound(made::noise(made::samplesOf(10.0), 5)), 2);
    OwnSoundTwin minute(made::ownSound(made::sine(331.0, made::samplesOf(60.0))), 3);
    const velour::GrainSource* bank = nullptr;
    struct Case
    {
        const char* name;
        double sampleRate;
        float scan;
        std::vector<OwnSoundTwin*> sounds;  // one after the other, a second each; null: the bank
    };
    const Case cases[] = {
        { "10 s of noise at 48 kHz", 48000.0, 0.7f, { &noise } },
        { "a minute of sine at 96 kHz", 96000.0, -1.0f, { &minute } },
        { "3 samples at 44.1 kHz", 44100.0, 0.3f, { &three } },
        { "own, bank, other own, own again", 48000.0, 1.0f, { &noise, nullptr, &minute, &noise } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Settings s = velour::defaultSettings();
        s[param::scan] = c.scan;
        s[param::spray] = 0.4f;
        s[param::lpos] = 0.6f;
        s[param::lrate] = 3.0f;
        s[param::reverse] = 0.3f;
        s[param::pscat] = 5.0f;
        s[param::density] = 60.0f;
        s[param::size] = 0.2f;
        Twin twin(c.sampleRate, s);
        chord(twin, 6);
        Difference diff;
        const int block = static_cast<int>(c.sampleRate / 100.0);
        for (size_t k = 0; k < c.sounds.size(); ++k)
        {
            OwnSoundTwin* own = c.sounds[k];
            twin.fast->useOwnSound(own != nullptr ? own->copy.source() : bank);
            twin.plain->useOwnSound(own != nullptr ? &own->plain : bank);
            compareVoices(twin, static_cast<int>(c.sampleRate), diff, "sound " + std::to_string(k), block);
            if (HasFatalFailure())
                return;
        }
        EXPECT_LE(diff.maxError, kVoiceTolerance);
        EXPECT_GT(diff.peak, 0.1);
        std::printf("[  oracle  ] own sound, %-32s voices: max |error| %.3g (peak %.3g)\n", c.name, diff.maxError,
                    diff.peak);
    }
}

TEST(EngineOracle, RenderIsTheSameHoweverItIsSplitIntoCalls)
{
    Settings s = worstCase();
    s[param::window] = 2.0f;
    s[param::reverse] = 0.5f;
    s[param::lsize] = 0.5f;
    s[param::lshape] = 0.0f;
    s[param::lrate] = 4.0f;
    std::vector<Stereo> renders;
    // Calls of 256 and more play their grains straight into the voices'
    // sums, shorter ones from spans played ahead (RenderScratch::ahead).
    for (int block : { 48000, 512, 300, 97, 64, 63, 32, 16, 1 })
    {
        auto engine = std::make_unique<velour::Engine>();
        std::copy(s.begin(), s.end(), engine->settings);
        engine->prepare(48000.0, 512);
        for (int k = 0; k < 8; ++k)
            engine->noteOn(48 + 5 * k, 0.8f);
        renders.push_back(velour::test::render(*engine, 48000, block));
    }
    for (size_t r = 1; r < renders.size(); ++r)
    {
        EXPECT_TRUE(renders[r].left == renders[0].left) << "split " << r;
        EXPECT_TRUE(renders[r].right == renders[0].right) << "split " << r;
    }
}

namespace
{
// Something done to the engine between two calls, before sample `at`.
struct Event
{
    int at;
    std::function<void(velour::Engine&)> act;
};

std::function<void(velour::Engine&)> notesOn(int from, int count, int spacing = 5)
{
    return [=](velour::Engine& e) {
        for (int k = 0; k < count; ++k)
            e.noteOn(from + spacing * k, 0.7f);
    };
}

// `total` samples of an engine prepared at `rate` with `settings`, the
// events acted between calls: each call as long as callLength(done, k) says
// for the k-th call, beginning at sample `done`, and cut short where the
// next event falls. With `attempts`, also the samples on which some voice
// drew for a grain start (its generator moved), found between calls; only
// calls of one sample find them all.
Stereo renderBetweenEvents(double rate, const Settings& settings, const std::vector<Event>& events, int total,
                           const std::function<int(int, size_t)>& callLength, std::vector<int>* attempts = nullptr)
{
    auto engine = std::make_unique<velour::Engine>();
    std::copy(settings.begin(), settings.end(), engine->settings);
    engine->prepare(rate, 512);
    Stereo out(static_cast<size_t>(total));
    size_t next = 0;
    size_t call = 0;
    for (int done = 0; done < total;)
    {
        while (next < events.size() && events[next].at == done)
            events[next++].act(*engine);
        const int eventAt = next < events.size() ? events[next].at : total;
        const int n = std::min({ callLength(done, call++), eventAt - done, total - done });
        uint32_t random[velour::kNumVoices];
        for (int v = 0; v < velour::kNumVoices; ++v)
            random[v] = engine->voices[v].random;
        engine->process(out.left.data() + done, out.right.data() + done, n);
        for (int v = 0; attempts != nullptr && v < velour::kNumVoices; ++v)
            if (engine->voices[v].random != random[v])
            {
                attempts->push_back(done + n - 1);
                break;
            }
        done += n;
    }
    return out;
}

// Calls in the lengths of `pattern`, in turn.
std::function<int(int, size_t)> inTurn(std::vector<int> pattern)
{
    return [pattern](int, size_t call) { return pattern[call % pattern.size()]; };
}

// Calls that end just before each of `samples` (shift 0) or on it (shift 1),
// none longer than `longest`.
std::function<int(int, size_t)> endingAt(const std::vector<int>& samples, int shift, int longest)
{
    return [&samples, shift, longest](int done, size_t) {
        const auto next = std::upper_bound(samples.begin(), samples.end(), done - shift);
        const int boundary = next != samples.end() ? *next + shift : done + longest;
        return std::clamp(boundary - done, 1, longest);
    };
}

void expectSameRenders(const Stereo& expected, const Stereo& rendered, const std::string& what)
{
    ASSERT_EQ(rendered.size(), expected.size()) << what;
    size_t first = 0;
    while (first < expected.size() && rendered.left[first] == expected.left[first]
           && rendered.right[first] == expected.right[first])
        ++first;
    EXPECT_EQ(first, expected.size()) << what << ": the first sample that differs";
}
}  // namespace

// Notes, a hard stop, voices that finish, new settings and the wheel at fixed
// samples, each pattern of call lengths broken at them: spans played ahead
// meet grains that start, end, are cut off and come back in the middle of a
// span, and calls of either kind follow each other.
TEST(EngineOracle, RenderIsTheSameHoweverItsCallsFallBetweenEvents)
{
    const std::vector<Event> events = {
        { 0, notesOn(48, 8) },
        { 6000, [](velour::Engine& e) { e.noteOff(48); e.noteOff(53); e.noteOff(58); } },  // they end within 0.05 s
        { 11000, [](velour::Engine& e) { e.allNotesOff(true); } },
        { 11000, notesOn(50, 3) },
        { 17000, [](velour::Engine& e) {
              e.settings[param::window] = 1.0f;
              e.settings[param::src] = 3.0f;
              e.settings[param::size] = 0.0f;  // the shortest grains: several a slot within a span
              e.setPitchBend(12000);
          } },
        { 23000, notesOn(61, 4) },
        { 29000, [](velour::Engine& e) { e.allNotesOff(false); } },
    };
    constexpr int kTotal = 36000;

    Settings s = worstCase();
    s[param::ar] = 0.05f;
    s[param::reverse] = 0.3f;
    s[param::lsize] = 0.4f;
    s[param::lrate] = 2.0f;
    const std::vector<std::vector<int>> patterns = { { 512 }, { 16 }, { 1 }, { 64 }, { 63 },
                                                     { 37, 5, 300, 16, 128, 1, 64, 255 } };
    std::vector<Stereo> renders;
    for (const std::vector<int>& pattern : patterns)
        renders.push_back(renderBetweenEvents(48000.0, s, events, kTotal, inTurn(pattern)));
    EXPECT_TRUE(velour::test::allFinite(renders[0]));
    EXPECT_GT(velour::test::peakOf(renders[0]), 0.05f);
    for (size_t r = 1; r < renders.size(); ++r)
        expectSameRenders(renders[0], renders[r], "pattern " + std::to_string(r));
}

// Calls shorter than 256 samples read each voice's sum from a span played
// ahead to its next grain start; whatever happens between two calls, they
// give the samples of calls as long as the events allow (played straight).
// Notes that restart a sounding voice, or steal one, start a grain sooner
// than its countdown foresaw, and a hard stop silences them; presets, own
// sounds and a placing change everything the next grains take; grains of a
// few samples start and end several times a slot within one call; and
// calls that end just before and just on every grain start put those starts
// on a call's first and last sample.
TEST(EngineOracle, ShortCallsGiveTheSamplesOfLongOnesWhateverHappensBetweenThem)
{
    const velour::OwnSoundSource own(velour::made::ownSound(velour::made::noise(velour::made::samplesOf(3.0), 11)), 1);
    // A preset's settings, all at once, but the volume: the output stage
    // takes one gain a call, so a gliding volume sounds by where calls end.
    const auto program = [](size_t index) {
        return [index](velour::Engine& e) {
            const auto& presets = velour::presets();
            auto s = velour::presetSettings(presets[index % presets.size()]);
            s[param::volume] = e.settings[param::volume];
            std::copy(s.begin(), s.end(), e.settings);
        };
    };
    Settings dense = worstCase();
    dense[param::ar] = 0.08f;
    Settings mono = velour::defaultSettings();
    mono[param::vmode] = 1.0f;
    mono[param::glide] = 0.05f;
    mono[param::density] = 90.0f;
    mono[param::scan] = 0.4f;
    Settings tiny = velour::defaultSettings();
    tiny[param::size] = 0.005f;  // 40 samples at 8 kHz, a start every 67
    tiny[param::density] = 120.0f;
    tiny[param::spray] = 0.5f;
    tiny[param::lsize] = 0.3f;
    tiny[param::lrate] = 5.0f;

    struct Case
    {
        const char* name;
        double rate;
        Settings settings;
        std::vector<Event> events;
        int total;
    };
    const Case cases[] = {
        { "notes restart, steal and release voices", 48000.0, dense,
          {
              { 0, notesOn(48, 8) },
              { 3001, notesOn(58, 1) },  // a held note again: its voice starts a grain at once
              { 5000, [](velour::Engine& e) { e.noteOff(48); e.noteOff(53); } },
              { 5500, notesOn(90, 2) },  // the two released voices are stolen
              { 7333, notesOn(95, 1) },  // all held: the oldest note gives way
              { 9000, [](velour::Engine& e) { e.setSustainPedal(true); e.noteOff(63); e.noteOff(68); } },
              { 9700, notesOn(63, 1) },  // a sustained note restarted
              { 11000, [](velour::Engine& e) { e.setSustainPedal(false); } },
              { 13000, [](velour::Engine& e) { e.allNotesOff(false); } },
              { 14017, notesOn(50, 5, 7) },
              // A filter gone non-finite stops everything at the call's first sample.
              { 16000, [](velour::Engine& e) { e.voices[2].filterState[1] = std::numeric_limits<float>::quiet_NaN(); } },
              { 16003, notesOn(57, 8, 2) },
          },
          20000 },
        { "mono: legato, glide and restarts", 48000.0, mono,
          {
              { 0, notesOn(60, 1) },
              { 2000, notesOn(67, 1) },  // legato: no new attack, the countdown runs on
              { 4000, [](velour::Engine& e) { e.noteOff(67); } },  // back to the held 60
              { 6000, [](velour::Engine& e) { e.noteOff(60); } },
              { 7001, notesOn(55, 1) },  // a new attack on the releasing voice
              { 9000, [](velour::Engine& e) { e.setPitchBend(3000); } },
          },
          12000 },
        { "programs, own sounds and a placing between calls", 48000.0, dense,
          {
              { 0, notesOn(48, 6) },
              { 2500, program(3) },
              { 5000, [&own](velour::Engine& e) { e.useOwnSound(own.source()); } },
              { 6100, program(7) },
              { 7300, [](velour::Engine& e) { e.setTempo(97.0); e.setPitchBend(15000); } },
              { 8900, [](velour::Engine& e) { e.placeAt(123456); } },
              { 10000, [](velour::Engine& e) { e.useOwnSound(nullptr); } },
              { 11111, program(12) },
              { 12000, notesOn(52, 4) },
          },
          16000 },
        { "grains of a few samples at 8 kHz", 8000.0, tiny,
          {
              { 0, notesOn(48, 8, 3) },
              { 3000, [](velour::Engine& e) { e.settings[param::window] = 2.0f; e.settings[param::reverse] = 0.5f; } },
              { 5000, notesOn(49, 3, 3) },
          },
          8000 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Stereo expected = renderBetweenEvents(c.rate, c.settings, c.events, c.total, inTurn({ c.total }));
        EXPECT_TRUE(velour::test::allFinite(expected));
        EXPECT_GT(velour::test::peakOf(expected), 0.01f);
        std::vector<int> attempts;
        expectSameRenders(expected, renderBetweenEvents(c.rate, c.settings, c.events, c.total, inTurn({ 1 }), &attempts),
                          "calls of 1");
        EXPECT_GT(attempts.size(), 20u);
        const std::pair<const char*, std::function<int(int, size_t)>> patterns[] = {
            { "calls of 16", inTurn({ 16 }) },
            { "calls of 64", inTurn({ 64 }) },
            { "mixed short calls", inTurn({ 37, 1, 63, 16, 2, 255, 100, 5, 64, 31 }) },
            { "short and long calls", inTurn({ 16, 700, 32, 3, 256, 64, 1000, 9 }) },
            { "starts on a call's first sample", endingAt(attempts, 0, 200) },
            { "starts on a call's last sample", endingAt(attempts, 1, 200) },
        };
        for (const auto& [name, lengths] : patterns)
            expectSameRenders(expected, renderBetweenEvents(c.rate, c.settings, c.events, c.total, lengths), name);
    }
}

TEST(EngineOracle, HardStopLeavesTheGeneratorsWhereTheStoppingSampleLeftThem)
{
    // Voices render a chunk ahead of the guard; when it stops them on an
    // early sample, their generators must go back to that sample.
    Twin twin(48000.0, worstCase());
    chord(twin, 8);
    Difference before;
    compareVoices(twin, 48000, before, "before the hard stop");
    twin.both([](auto& e) { e.voices[3].filterState[1] = std::numeric_limits<float>::quiet_NaN(); });
    std::vector<float> a[2], b[2];
    for (auto* v : { &a[0], &a[1], &b[0], &b[1] })
        v->assign(2048, 1.0f);
    twin.fast->renderVoices(a[0].data(), a[1].data(), 2048);  // one call, several chunks
    twin.plain->renderVoices(b[0].data(), b[1].data(), 2048);
    EXPECT_EQ(a[0], b[0]);  // silence from the first sample on
    EXPECT_EQ(a[1], b[1]);
    for (int vi = 0; vi < velour::kNumVoices; ++vi)
    {
        // Pitch, scan and countdown may have run on: every note start sets them afresh.
        EXPECT_FALSE(twin.fast->voices[vi].active);
        EXPECT_EQ(twin.fast->voices[vi].random, twin.plain->voices[vi].random) << "voice " << vi;
    }

    // The same draws follow for the next notes.
    chord(twin, 8);
    Difference after;
    compareVoices(twin, 24000, after, "after the hard stop");
    EXPECT_LE(after.maxError, kVoiceTolerance);
    EXPECT_GT(after.peak, 0.1);
}

TEST(EngineOracle, WindowPolynomialsFollowTheReferenceWindows)
{
    for (int setting : { 0, 1, 2, 5 })
    {
        const auto shape = static_cast<velour::WindowShape>(setting);
        double worst = 0.0;
        for (int k = 0; k <= 100000; ++k)
        {
            const float t = static_cast<float>(k) / 100000.0f;
            worst = std::max(worst, std::fabs(static_cast<double>(velour::fastGrainWindow(shape, t))
                                              - velour::grainWindow(shape, t)));
        }
        EXPECT_LT(worst, 3e-7) << "shape " << setting;
    }
}

TEST(EngineScan, KeepsMovingAfterAVeryLongHold)
{
    // A float offset of 200 (800 s of scan at full speed) would swallow the
    // per-sample step of 0.25 / 48000 whole: the scan would stand still.
    const float stepAtFullScan = 0.25f / 48000.0f;
    ASSERT_EQ(200.0f + stepAtFullScan, 200.0f);

    auto engine = velour::test::makeEngine();
    auto plain = std::make_unique<velourref::Engine>();
    velour::test::useDefaults(*engine);
    std::copy(engine->settings, engine->settings + velour::kNumParams, plain->settings);
    plain->prepare(48000.0, 512);
    for (auto* settings : { engine->settings, plain->settings })
        settings[param::scan] = 1.0f;
    engine->noteOn(60, 1.0f);
    plain->noteOn(60, 1.0f);
    engine->voices[0].scanOffset = 200.0f;
    plain->voices[0].scanOffset = 200.0f;

    velour::test::skip(*engine, 1);
    const float start = engine->voices[0].scanOffset;
    EXPECT_GE(start, 0.0f);
    EXPECT_LT(start, 1.0f);
    velour::test::skip(*engine, 48000);
    const float moved = engine->voices[0].scanOffset - start;
    EXPECT_NEAR(moved - std::floor(moved), 0.25f, 2e-4f);  // a quarter of the source per second

    std::vector<float> l(48001), r(48001);
    plain->process(l.data(), r.data(), 48001);
    EXPECT_EQ(plain->voices[0].scanOffset, engine->voices[0].scanOffset);
}
