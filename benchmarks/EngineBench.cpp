// Real-time factor of velour::Engine at 48 kHz on one thread: seconds of
// audio rendered per second of wall-clock time. First the worst case and the
// default patch at the block sizes hosts play live at, with the median and
// the slowest single block; then, in 512-sample blocks, the worst case (on a
// built-in source and on a minute of a player's own sound), the default patch
// and every factory preset with a chord held; and the grain stage alone, per
// grain-sample, on a built-in source and on own sounds of 4 s and of a minute.
//
// Then what a placing on a host's timeline costs.
//
// Usage: velour-bench [seconds of audio per case] [only cases whose name contains this]

#include "MadeSounds.h"
#include "ParamTable.h"
#include "engine/Engine.h"
#include "engine/GrainPlayback.h"
#include "dsp/WideVectors.h"
#include "presets/Presets.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kWarmUpSeconds = 2.0;  // long enough for every grain pool to fill
constexpr int kSlices = 5;              // the measurement is timed in slices to show the spread
constexpr double kStageGrainSeconds = 0.6;  // the longest `size`

struct Scenario
{
    std::string name;
    int notes;
    std::array<float, velour::kNumParams> settings;
    const velour::GrainSource* ownSound = nullptr;  // null: the built-in source `src` names
};

std::array<float, velour::kNumParams> worstCaseSettings()
{
    using namespace velour::param;
    auto s = velour::defaultSettings();
    s[size] = 0.6f;
    s[density] = 120.0f;  // 72 overlapping grains wanted, 32 play
    s[reso] = 1.0f;
    s[dmix] = 1.0f;
    s[rmix] = 1.0f;
    return s;
}

// A fresh engine prepared for `block`-sample calls, with the scenario's
// notes held and its grain pools filled.
std::unique_ptr<velour::Engine> startScenario(const Scenario& scenario, bool voicesOnly, int block = kBlock)
{
    auto engine = std::make_unique<velour::Engine>();
    std::copy(scenario.settings.begin(), scenario.settings.end(), engine->settings);
    engine->prepare(kSampleRate, block);
    engine->useOwnSound(scenario.ownSound);
    for (int k = 0; k < scenario.notes; ++k)
        engine->noteOn(48 + 5 * k, 0.8f);
    std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
    const int warmUpBlocks = static_cast<int>(kWarmUpSeconds * kSampleRate / block);
    for (int b = 0; b < warmUpBlocks; ++b)
    {
        if (voicesOnly)
            engine->renderVoices(left.data(), right.data(), block);
        else
            engine->process(left.data(), right.data(), block);
    }
    return engine;
}

struct Timing
{
    double totalWall = 0.0;
    double slowest = 1e300;  // real-time factors of the slowest and fastest slice
    double fastest = 0.0;
};

// Times kSlices slices of sliceBlocks blocks each: the whole engine, or only
// its voices (the mix before the filters' output stage and the effects).
Timing timeSlices(velour::Engine& engine, int sliceBlocks, bool voicesOnly)
{
    std::vector<float> left(kBlock), right(kBlock);
    volatile float sink = 0.0f;  // keeps the rendered audio observable
    const double sliceAudio = sliceBlocks * kBlock / kSampleRate;
    Timing t;
    for (int slice = 0; slice < kSlices; ++slice)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < sliceBlocks; ++b)
        {
            if (voicesOnly)
                engine.renderVoices(left.data(), right.data(), kBlock);
            else
                engine.process(left.data(), right.data(), kBlock);
            sink = sink + left[0];
        }
        const auto stop = std::chrono::steady_clock::now();
        const double wall = std::chrono::duration<double>(stop - start).count();
        t.totalWall += wall;
        t.slowest = std::min(t.slowest, sliceAudio / wall);
        t.fastest = std::max(t.fastest, sliceAudio / wall);
    }
    return t;
}

// What one placing on a host's timeline (Engine::placeAt) costs at `rate`,
// hours into a song: with nothing in the effects, with tails still
// sounding (only the modulation moves), and with tails rung out below the
// inaudible level (the lines are cleared). The median and the largest of a
// few runs, against the time one 64-sample block lasts.
void printPlacingFigures(double rate)
{
    struct Case
    {
        const char* what;
        double ringSeconds;  // after a chord through both effects; negative: nothing played
    };
    const Case cases[] = { { "nothing played", -1.0 }, { "tails sounding", 0.5 }, { "tails rung out", 60.0 } };
    constexpr int kRuns = 9;
    for (const Case& c : cases)
    {
        std::vector<double> micros;
        for (int run = 0; run < kRuns; ++run)
        {
            auto engine = std::make_unique<velour::Engine>();
            const auto settings = worstCaseSettings();
            std::copy(settings.begin(), settings.end(), engine->settings);
            engine->settings[velour::param::lshape] = 3.0f;  // sample and hold: the generator's jump too
            engine->prepare(rate, kBlock);
            std::vector<float> left(kBlock), right(kBlock);
            if (c.ringSeconds >= 0.0)
            {
                for (int k = 0; k < 4; ++k)
                    engine->noteOn(48 + 7 * k, 0.9f);
                for (int b = 0; b < static_cast<int>(0.3 * rate / kBlock); ++b)
                    engine->process(left.data(), right.data(), kBlock);
                engine->allNotesOff(false);
                for (int b = 0; b < static_cast<int>(c.ringSeconds * rate / kBlock); ++b)
                    engine->process(left.data(), right.data(), kBlock);
            }
            const auto start = std::chrono::steady_clock::now();
            engine->placeAt(static_cast<int64_t>(rate * 3600.0 * 2.5) + 12345);
            const auto stop = std::chrono::steady_clock::now();
            micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
        }
        std::sort(micros.begin(), micros.end());
        std::printf("placing at %3.0f kHz, %-15s median %7.1f us  largest %7.1f us  "
                    "(a 64-sample block lasts %.0f us)\n",
                    rate / 1000.0, c.what, micros[kRuns / 2], micros.back(), 64.0 / rate * 1e6);
    }
}

void runScenario(const Scenario& scenario, double measureSeconds)
{
    const int sliceBlocks = std::max(1, static_cast<int>(measureSeconds * kSampleRate / kBlock / kSlices));
    const int blocks = sliceBlocks * kSlices;
    const double audio = blocks * kBlock / kSampleRate;

    auto engine = startScenario(scenario, false);
    int grains = 0;
    for (const velour::Voice& v : engine->voices)
        for (const velour::Grain& g : v.grains)
            grains += g.active ? 1 : 0;
    const Timing whole = timeSlices(*engine, sliceBlocks, false);

    // The voices alone, in a second engine: what one held voice costs.
    auto voicesEngine = startScenario(scenario, true);
    const Timing voices = timeSlices(*voicesEngine, sliceBlocks, true);
    const double perVoice = voices.totalWall / blocks * 1e6 / std::max(1, scenario.notes);
    const double blockBudget = kBlock / kSampleRate * 1e6;
    // Everything the voices do (envelopes, scheduling, the filters too),
    // spread over the grain-samples they play.
    const double perGrainSample = voices.totalWall / (static_cast<double>(blocks) * kBlock * std::max(1, grains)) * 1e9;

    std::printf("%-44s grains %3d  %8.1f us/block  real-time factor %7.1f x  (slices %6.1f .. %6.1f)"
                "  per voice %5.1f us/block (%.2f %% of a core)  voices %.2f ns/grain-sample\n",
                scenario.name.c_str(), grains, whole.totalWall / blocks * 1e6, audio / whole.totalWall, whole.slowest,
                whole.fastest, perVoice, 100.0 * perVoice / blockBudget, perGrainSample);
}

// The grain stage alone, as the engine runs it at its busiest: every slot of
// every voice holds a grain of 0.6 s, read a block at a time at a step between
// half and twice the source's speed, from positions spread over the whole
// source, into one sum.
class GrainStage
{
public:
    explicit GrainStage(const velour::GrainSource& source) : source(source)
    {
        windowTable.prepare(kLength);
        uint32_t random = 12345;
        const auto uniform = [&random] {
            random = random * 1664525u + 1013904223u;
            return static_cast<double>(random >> 8) / 16777216.0;
        };
        for (velour::GrainRun& run : runs)
        {
            run.count = kBlock;
            run.stride = velour::grainStride(static_cast<float>(std::exp2(2.0 * uniform() - 1.0)), source);
            run.position = velour::toFixedPosition(uniform() * source.length, source);
            run.length = kLength;
            run.age = static_cast<int32_t>(uniform() * (kLength - kBlock));
        }
    }

    // Nanoseconds per grain-sample over `blocks` blocks.
    double time(int blocks)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            std::fill(sum.begin(), sum.end(), 0.0f);
            for (velour::GrainRun& run : runs)
            {
                run.windowValues = windowTable.lookUp(run.length, run.window, run.count);
                velour::renderGrainRun(source, run, sum.data(), fernwood::wideVectors());
                run.position = velour::wrapFixedPosition(run.position + kBlock * run.stride.step, source);
                run.age = run.age + 2 * kBlock > run.length ? 0 : run.age + kBlock;  // the slot's next grain
            }
            sink = sink + sum[0];
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return wall / (static_cast<double>(blocks) * kBlock * kGrains) * 1e9;
    }

    static constexpr int kGrains = velour::kNumVoices * velour::kGrainsPerVoice;

private:
    static constexpr auto kLength = static_cast<int32_t>(kStageGrainSeconds * kSampleRate);
    const velour::GrainSource& source;
    velour::WindowTable windowTable;
    std::array<velour::GrainRun, kGrains> runs {};
    std::vector<float> sum = std::vector<float>(2 * (kBlock + velour::kRunSlack));
    volatile float sink = 0.0f;
};

// The stages in turn, slice by slice, so that whatever else the machine does
// falls on all alike; the fastest slice of each. An own sound as long as a
// built-in source reads through the same code as one; a minute of it (11 MB)
// no longer stays in cache, and the stage's reads go out to memory.
void compareGrainStages(const std::vector<std::pair<std::string, const velour::GrainSource*>>& sources,
                        double measureSeconds)
{
    constexpr int kTurns = 4 * kSlices;
    const int sliceBlocks = std::max(1, static_cast<int>(measureSeconds * kSampleRate / kBlock / kTurns));
    std::vector<std::unique_ptr<GrainStage>> stages;
    for (const auto& [name, source] : sources)
    {
        stages.push_back(std::make_unique<GrainStage>(*source));
        stages.back()->time(sliceBlocks);  // warm-up: every grain has read once
    }
    std::vector<double> fastest(stages.size(), 1e300);
    for (int turn = 0; turn < kTurns; ++turn)
        for (size_t k = 0; k < stages.size(); ++k)
            fastest[k] = std::min(fastest[k], stages[k]->time(sliceBlocks));
    std::printf("grain stage alone, %d grains of %.1f s, read from all over the source, fastest of %d slices:\n",
                GrainStage::kGrains, kStageGrainSeconds, kTurns);
    for (size_t k = 0; k < stages.size(); ++k)
        std::printf("  %-32s %6.3f ns/grain-sample (%+.1f %%)\n", sources[k].first.c_str(), fastest[k],
                    100.0 * (fastest[k] / fastest[0] - 1.0));
}
// ---- Block sizes -------------------------------------------------------------

constexpr int kBlockSizes[] = { 512, 256, 128, 64, 32, 16 };
constexpr int kRounds = 3;  // each size's best round counts; rounds interleave the sizes

struct BlockFigures
{
    double realTime = 0.0;  // real-time factor over the whole measurement
    double median = 0.0;    // seconds per block
    double worst = 0.0;
};

// One engine at one block size: every call timed on its own, one clock read
// between calls, so the calls' times add up to the measurement's.
BlockFigures timeBlocks(const Scenario& scenario, int block, double measureSeconds)
{
    auto engine = startScenario(scenario, false, block);
    const auto calls = static_cast<size_t>(std::max(1.0, measureSeconds * kSampleRate / block));
    std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
    std::vector<double> seconds(calls);
    volatile float sink = 0.0f;
    auto before = std::chrono::steady_clock::now();
    const auto start = before;
    for (double& s : seconds)
    {
        engine->process(left.data(), right.data(), block);
        const auto after = std::chrono::steady_clock::now();
        s = std::chrono::duration<double>(after - before).count();
        before = after;
        sink = sink + left[0];
    }
    const double wall = std::chrono::duration<double>(before - start).count();
    BlockFigures f;
    f.realTime = static_cast<double>(calls) * block / kSampleRate / wall;
    std::sort(seconds.begin(), seconds.end());
    f.median = seconds[seconds.size() / 2];
    f.worst = seconds.back();
    return f;
}

// The scenario at every block size, kRounds rounds that each go through all
// sizes, so that a slow spell of the machine spreads over the sizes rather
// than falling on one. Each figure is the best of its size's rounds.
void runBlockSizes(const Scenario& scenario, double measureSeconds)
{
    constexpr int kSizes = static_cast<int>(std::size(kBlockSizes));
    BlockFigures best[kSizes];
    for (int round = 0; round < kRounds; ++round)
        for (int k = 0; k < kSizes; ++k)
        {
            const BlockFigures f = timeBlocks(scenario, kBlockSizes[k], measureSeconds);
            BlockFigures& b = best[k];
            b.realTime = std::max(b.realTime, f.realTime);
            b.median = round == 0 ? f.median : std::min(b.median, f.median);
            b.worst = round == 0 ? f.worst : std::min(b.worst, f.worst);
        }
    std::printf("%s\n  block  real-time factor  of 512   median block  worst block  (budget)\n", scenario.name.c_str());
    for (int k = 0; k < kSizes; ++k)
    {
        const int block = kBlockSizes[k];
        std::printf("  %5d  %14.1f x  %5.0f %%  %9.2f us  %8.2f us  (%.0f us)\n", block, best[k].realTime,
                    100.0 * best[k].realTime / best[0].realTime, best[k].median * 1e6, best[k].worst * 1e6,
                    block / kSampleRate * 1e6);
    }
}
}  // namespace

int main(int argc, char** argv)
{
#if defined(__SSE__)
    // The processor flushes denormals for every block; measure the same way.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
    const double measureSeconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 20.0;
    const char* only = argc > 2 ? argv[2] : "";
    // A third argument "narrow" keeps the engine to four-lane vectors, to
    // see what the eight-lane paths bring on this processor.
    const bool narrow = argc > 3 && std::strcmp(argv[3], "narrow") == 0;
    const bool wide = fernwood::useWideVectors(!narrow);

    // A minute of own sound, as long as one can be: noise, so that every
    // grain reads other samples.
    const velour::OwnSoundSource minute(
        velour::made::ownSound(velour::made::noise(grain::OwnSound::kMaxSamples, 2024)), 1);
    auto sprayed = worstCaseSettings();
    sprayed[velour::param::spray] = 1.0f;  // grains from all over the source

    std::vector<Scenario> scenarios;
    scenarios.push_back({ "worst case: 8 notes, 32 grains, fx on", 8, worstCaseSettings() });
    scenarios.push_back({ "worst case, own sound of 60 s", 8, worstCaseSettings(), minute.source() });
    scenarios.push_back({ "worst case, spray 1", 8, sprayed });
    scenarios.push_back({ "worst case, spray 1, own sound of 60 s", 8, sprayed, minute.source() });
    scenarios.push_back({ "default patch, one note", 1, velour::defaultSettings() });
    scenarios.push_back({ "default patch, eight notes", 8, velour::defaultSettings() });
    for (const velour::Preset& preset : velour::presets())
        scenarios.push_back({ std::string("preset ") + preset.name + ", eight notes", 8, velour::presetSettings(preset) });

    std::printf("velour::Engine at %.0f Hz, one thread, %s vectors\n\n", kSampleRate, wide ? "eight-lane" : "four-lane");
    std::printf("By block size, %.1f s of audio per size and round, best of %d interleaved rounds:\n", measureSeconds,
                kRounds);
    // The worst case and the default patch with a chord.
    for (const Scenario* s : { &scenarios[0], &scenarios[5] })
        if (std::strstr(s->name.c_str(), only) != nullptr)
            runBlockSizes(*s, measureSeconds);

    std::printf("\n%d-sample blocks, %.1f s of audio per case in %d slices:\n", kBlock, measureSeconds, kSlices);
    for (const Scenario& s : scenarios)
        if (std::strstr(s.name.c_str(), only) != nullptr)
            runScenario(s, measureSeconds);

    if (std::strstr("grain stage", only) != nullptr)
    {
        const velour::OwnSoundSource fourSeconds(
            velour::made::ownSound(velour::made::noise(grain::Sources::kSourceLength, 2025)), 2);
        compareGrainStages({ { "built-in source (4 s)", &velour::WrappedSources::get().source(0) },
                             { "own sound of 4 s", fourSeconds.source() },
                             { "own sound of 60 s", minute.source() } },
                           measureSeconds);
    }
    if (std::strstr("placing", only) != nullptr)
        for (const double rate : { 48000.0, 192000.0 })
            printPlacingFigures(rate);
    return 0;
}
