#pragma once
// The seeded 32-bit xorshift generator (shifts 13, 17, 5) behind every random
// choice of the synth: the voices' grain draws, the LFO's sample and hold and
// the noisy source recipes. Fixed seeds make every render repeat exactly.

#include <cstdint>

namespace fernwood::dsp
{

// The state a generator starts from until it is given its own seed. Any bit
// pattern but 0 will do.
constexpr uint32_t kDefaultSeed = 0x1234567u;

// One step of the generator. A state of 0 stays 0, so seeds are never 0.
inline uint32_t xorshiftStep(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// A draw steps the generator and uses the new state. The low 24 bits scaled by
// 2^-24 are exact in single precision, so u lies in [0, 1) and never reaches 1.
inline float drawUniform(uint32_t& state)
{
    state = xorshiftStep(state);
    return static_cast<float>(state & 0xFFFFFFu) * (1.0f / 16777216.0f);
}

// A draw in [-1, 1).
inline float drawBipolar(uint32_t& state)
{
    return 2.0f * drawUniform(state) - 1.0f;
}

}  // namespace fernwood::dsp
