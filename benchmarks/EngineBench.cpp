// Real-time factor of velour::Engine at 48 kHz in 512-sample blocks on one
// thread: seconds of audio rendered per second of wall-clock time.

#include "ParamTable.h"
#include "engine/Engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kWarmUpSeconds = 2.0;    // long enough for every grain pool to fill
constexpr double kMeasureSeconds = 20.0;

struct Scenario
{
    const char* name;
    int notes;
    bool worstCase;
};

void runScenario(const Scenario& scenario)
{
    auto engine = std::make_unique<velour::Engine>();
    const auto defaults = velour::defaultSettings();
    std::copy(defaults.begin(), defaults.end(), engine->settings);
    if (scenario.worstCase)
    {
        using namespace velour::param;
        engine->settings[size] = 0.6f;
        engine->settings[density] = 120.0f;  // 72 overlapping grains wanted, 32 play
        engine->settings[reso] = 1.0f;
        engine->settings[dmix] = 1.0f;
        engine->settings[rmix] = 1.0f;
    }
    engine->prepare(kSampleRate, kBlock);
    for (int k = 0; k < scenario.notes; ++k)
        engine->noteOn(48 + 5 * k, 0.8f);

    std::vector<float> left(kBlock), right(kBlock);
    const int warmUpBlocks = static_cast<int>(kWarmUpSeconds * kSampleRate / kBlock);
    const int blocks = static_cast<int>(kMeasureSeconds * kSampleRate / kBlock);
    for (int b = 0; b < warmUpBlocks; ++b)
        engine->process(left.data(), right.data(), kBlock);

    int grains = 0;
    for (const velour::Voice& v : engine->voices)
        for (const velour::Grain& g : v.grains)
            grains += g.active ? 1 : 0;

    volatile float sink = 0.0f;  // keeps the rendered audio observable
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b)
    {
        engine->process(left.data(), right.data(), kBlock);
        sink = sink + left[0];
    }
    const auto stop = std::chrono::steady_clock::now();

    const double wall = std::chrono::duration<double>(stop - start).count();
    const double audio = blocks * kBlock / kSampleRate;
    std::printf("%-44s grains %3d   %8.1f us/block   real-time factor %7.1f x\n", scenario.name, grains,
                wall / blocks * 1e6, audio / wall);
}
}  // namespace

int main()
{
#if defined(__SSE__)
    // The processor flushes denormals for every block; measure the same way.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
    std::printf("velour::Engine at %.0f Hz, %d-sample blocks, one thread, %.0f s of audio per case\n", kSampleRate,
                kBlock, kMeasureSeconds);
    const Scenario scenarios[] = {
        { "default patch, one note", 1, false },
        { "default patch, eight notes", 8, false },
        { "worst case: 8 notes, 32 grains each, fx on", 8, true },
    };
    for (const Scenario& s : scenarios)
        runScenario(s);
    return 0;
}
