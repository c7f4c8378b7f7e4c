// Real-time factor of velour::Engine at 48 kHz on one thread: seconds of
// audio rendered per second of wall-clock time. First the worst case and the
// default patch at the block sizes hosts play live at, with the median and
// the slowest single block; then, in 512-sample blocks, every factory preset
// with a chord held.
//
// Usage: velour-bench [seconds of audio per case] [only cases whose name contains this]

#include "ParamTable.h"
#include "engine/Engine.h"
#include "dsp/WideVectors.h"
#include "presets/Presets.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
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

struct Scenario
{
    std::string name;
    int notes;
    std::array<float, velour::kNumParams> settings;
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

    std::printf("%-40s grains %3d  %8.1f us/block  real-time factor %7.1f x  (slices %6.1f .. %6.1f)"
                "  per voice %5.1f us/block (%.2f %% of a core)\n",
                scenario.name.c_str(), grains, whole.totalWall / blocks * 1e6, audio / whole.totalWall, whole.slowest,
                whole.fastest, perVoice, 100.0 * perVoice / blockBudget);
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

    std::vector<Scenario> scenarios;
    scenarios.push_back({ "worst case: 8 notes, 32 grains, fx on", 8, worstCaseSettings() });
    scenarios.push_back({ "default patch, one note", 1, velour::defaultSettings() });
    scenarios.push_back({ "default patch, eight notes", 8, velour::defaultSettings() });
    for (const velour::Preset& preset : velour::presets())
        scenarios.push_back({ std::string("preset ") + preset.name + ", eight notes", 8, velour::presetSettings(preset) });

    std::printf("velour::Engine at %.0f Hz, one thread, %s vectors\n\n", kSampleRate, wide ? "eight-lane" : "four-lane");
    std::printf("By block size, %.1f s of audio per size and round, best of %d interleaved rounds:\n", measureSeconds,
                kRounds);
    // The worst case and the default patch with a chord.
    for (const Scenario* s : { &scenarios[0], &scenarios[2] })
        if (std::strstr(s->name.c_str(), only) != nullptr)
            runBlockSizes(*s, measureSeconds);

    std::printf("\n%d-sample blocks, %.1f s of audio per case in %d slices:\n", kBlock, measureSeconds, kSlices);
    for (const Scenario& s : scenarios)
        if (std::strstr(s.name.c_str(), only) != nullptr)
            runScenario(s, measureSeconds);
    return 0;
}
