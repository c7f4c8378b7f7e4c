#pragma once
// Own sounds made from numbers while a test or the benchmark runs: sines,
// seeded noise and constants, put on the 16-bit grid a loaded sound lies on
// (grain/OwnSound.h), so the engine meets what a file would give it.
// JUCE-free: the core's tests use it too.

#include "grain/OwnSound.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace velour::made
{

// `samples` as an own sound, each rounded to a whole multiple of 2^-15
// within [-1, 1).
inline std::shared_ptr<const grain::OwnSound> ownSound(std::vector<float> samples)
{
    auto sound = std::make_shared<grain::OwnSound>();
    for (float& x : samples)
    {
        const double steps = std::nearbyint(static_cast<double>(x) * 32768.0);
        x = static_cast<float>(std::fmin(std::fmax(steps, -32768.0), 32767.0) / 32768.0);
    }
    sound->samples = std::move(samples);
    sound->name = "made";
    return sound;
}

// `count` samples of a sine of `hz` at the source rate.
inline std::vector<float> sine(double hz, int count, float peak = 0.9f)
{
    std::vector<float> samples(static_cast<size_t>(count));
    const double phaseStep = 2.0 * M_PI * hz / grain::Sources::kSourceRate;
    for (int i = 0; i < count; ++i)
        samples[static_cast<size_t>(i)] = peak * static_cast<float>(std::sin(phaseStep * i));
    return samples;
}

// `count` samples of noise within +-peak; the same seed gives the same noise.
inline std::vector<float> noise(int count, uint32_t seed, float peak = 0.9f)
{
    std::vector<float> samples(static_cast<size_t>(count));
    uint32_t state = seed;
    for (float& x : samples)
    {
        state = state * 1664525u + 1013904223u;  // a linear congruential generator
        x = peak * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return samples;
}

// Samples of one value throughout.
inline std::vector<float> constant(int count, float value)
{
    return std::vector<float>(static_cast<size_t>(count), value);
}

// Seconds of sound at the source rate, in samples.
inline int samplesOf(double seconds)
{
    return static_cast<int>(std::lround(seconds * grain::Sources::kSourceRate));
}

}  // namespace velour::made
