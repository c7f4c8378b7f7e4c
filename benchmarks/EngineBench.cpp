// Real-time factor of velour::Engine at 48 kHz in 512-sample blocks on one
// thread: seconds of audio rendered per second of wall-clock time, for the
// worst case, the default patch and every factory preset with a chord held.
//
// Then what a placing on a host's timeline costs.
//
// Usage: velour-bench [seconds of audio per case] [only cases whose name contains this]

#include "ParamTable.h"
#include "engine/Engine.h"
#include "dsp/WideVectors.h"
#include "presets/Presets.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A fresh engine with the scenario's notes held and its grain pools filled.
std::unique_ptr<velour::Engine> startScenario(const Scenario& scenario, bool voicesOnly)
{
    auto engine = std::make_unique<velour::Engine>();
    std::copy(scenario.settings.begin(), scenario.settings.end(), engine->settings);
    engine->prepare(kSampleRate, kBlock);
    for (int k = 0; k < scenario.notes; ++k)
        engine->noteOn(48 + 5 * k, 0.8f);
    std::vector<float> left(kBlock), right(kBlock);
    const int warmUpBlocks = static_cast<int>(kWarmUpSeconds * kSampleRate / kBlock);
    for (int b = 0; b < warmUpBlocks; ++b)
    {
        if (voicesOnly)
            engine->renderVoices(left.data(), right.data(), kBlock);
        else
            engine->process(left.data(), right.data(), kBlock);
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

    std::printf("%-40s grains %3d  %8.1f us/block  real-time factor %7.1f x  (slices %6.1f .. %6.1f)"
                "  per voice %5.1f us/block (%.2f %% of a core)\n",
                scenario.name.c_str(), grains, whole.totalWall / blocks * 1e6, audio / whole.totalWall, whole.slowest,
                whole.fastest, perVoice, 100.0 * perVoice / blockBudget);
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

    std::printf("velour::Engine at %.0f Hz, %d-sample blocks, one thread, %.1f s of audio per case in %d slices, "
                "%s vectors\n",
                kSampleRate, kBlock, measureSeconds, kSlices, wide ? "eight-lane" : "four-lane");
    for (const Scenario& s : scenarios)
        if (std::strstr(s.name.c_str(), only) != nullptr)
            runScenario(s, measureSeconds);
    if (std::strstr("placing", only) != nullptr)
        for (const double rate : { 48000.0, 192000.0 })
            printPlacingFigures(rate);
    return 0;
}
