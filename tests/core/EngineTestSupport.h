#pragma once
// Shared set-up for the engine tests: an engine prepared with the table's
// default settings, and rendering into plain vectors.

#include "ParamTable.h"
#include "TestSignals.h"
#include "engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velour::test
{

inline void useDefaults(Engine& engine)
{
    const auto d = defaultSettings();
    std::copy(d.begin(), d.end(), engine.settings);
}

// The engine is large (8 voices of 32 grains), so tests keep it on the heap.
inline std::unique_ptr<Engine> makeEngine(double sampleRate = 48000.0, int maxBlock = 512)
{
    auto engine = std::make_unique<Engine>();
    useDefaults(*engine);
    engine->prepare(sampleRate, maxBlock);
    return engine;
}

// Renders numSamples in calls of at most `block` samples.
inline Stereo render(Engine& engine, int numSamples, int block = 512)
{
    Stereo out;
    out.left.assign(static_cast<size_t>(numSamples), 0.0f);
    out.right.assign(static_cast<size_t>(numSamples), 0.0f);
    for (int done = 0; done < numSamples;)
    {
        const int n = std::min(block, numSamples - done);
        engine.process(out.left.data() + done, out.right.data() + done, n);
        done += n;
    }
    return out;
}

inline void skip(Engine& engine, int numSamples)
{
    render(engine, numSamples);
}

inline bool allFinite(const Stereo& s)
{
    for (size_t i = 0; i < s.left.size(); ++i)
        if (!std::isfinite(s.left[i]) || !std::isfinite(s.right[i]))
            return false;
    return true;
}

inline float peakOf(const Stereo& s)
{
    float peak = 0.0f;
    for (size_t i = 0; i < s.left.size(); ++i)
        peak = std::max(peak, std::max(std::fabs(s.left[i]), std::fabs(s.right[i])));
    return peak;
}

// A value printed with `digits` significant digits, to compare with figures
// that are given to exactly that many digits.
inline std::string digits(double value, int significant)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", significant, value);
    return text;
}

}  // namespace velour::test
