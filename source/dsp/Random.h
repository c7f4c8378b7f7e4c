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
constexpr uint32_t xorshiftStep(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Every state but 0 comes back after this many steps (the generator's full
// period; DspTest holds the step to it).
constexpr uint64_t kXorshiftPeriod = 0xFFFFFFFFu;

// A step is linear over GF(2): it maps a state to the XOR of what it maps the
// state's set bits to. One 32-bit column per bit holds such a map; the table
// holds the maps of 2^j steps, each the square of the one before, so that any
// number of steps is at most 32 of them.
struct XorshiftPowers
{
    uint32_t columns[32][32] = {};  // [j][bit]: 2^j steps applied to that bit alone
};

constexpr uint32_t applyColumns(const uint32_t (&columns)[32], uint32_t x)
{
    uint32_t y = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (((x >> bit) & 1u) != 0)
            y ^= columns[bit];
    return y;
}

constexpr XorshiftPowers makeXorshiftPowers()
{
    XorshiftPowers powers;
    for (int bit = 0; bit < 32; ++bit)
        powers.columns[0][bit] = xorshiftStep(1u << bit);
    for (int j = 1; j < 32; ++j)
        for (int bit = 0; bit < 32; ++bit)
            powers.columns[j][bit] = applyColumns(powers.columns[j - 1], powers.columns[j - 1][bit]);
    return powers;
}

inline constexpr XorshiftPowers kXorshiftPowers = makeXorshiftPowers();

// The state `steps` steps after `state`, in at most 32 table look-ups of 32
// columns each, however large `steps` is: placing a generator hours into a
// song costs no more than placing it a second in.
inline uint32_t xorshiftJump(uint32_t state, uint64_t steps)
{
    steps %= kXorshiftPeriod;
    for (int j = 0; steps != 0; ++j, steps >>= 1)
        if ((steps & 1u) != 0)
            state = applyColumns(kXorshiftPowers.columns[j], state);
    return state;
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
