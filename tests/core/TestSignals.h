#pragma once
// Small signals the effect and engine tests share: a stereo buffer and a
// seeded, deterministic noise source.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velour::test
{

struct Stereo
{
    std::vector<float> left;
    std::vector<float> right;

    Stereo() = default;
    explicit Stereo(std::size_t n) : left(n, 0.0f), right(n, 0.0f) {}
    std::size_t size() const { return left.size(); }
};

// Noise in [-1, 1) from a linear congruential generator; the same seed gives
// the same noise on every run.
struct Noise
{
    explicit Noise(uint32_t seed) : state(seed) {}

    float next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }

    uint32_t state;
};

}  // namespace velour::test
