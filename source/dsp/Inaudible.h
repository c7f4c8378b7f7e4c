#pragma once
// The level below which what a delay line holds no longer counts as sound,
// judged from the bits of what was written into it. A tail never comes to
// rest at exact zeros: its one-pole filters settle on values around 1e-37
// with denormals flushed, so "only zeros" would never hold again once an
// effect had sounded. Where a host's transport starts, an effect holding
// nothing above this level is cleared and counts as never having sounded.

#include <cstdint>
#include <cstring>

namespace fernwood::dsp
{

// 2^-63, about -379 dBFS: far below anything an export can carry. A float's
// magnitude is below it exactly when its bits, the sign aside, are below
// 0x20000000, a power of two; so the bits of many values ORed together are
// below it exactly when every value's are, and the reverb's OR of all it
// writes answers this too.
constexpr uint32_t kInaudibleBits = 0x20000000u;

inline bool inaudibleBits(uint32_t orOfBits)
{
    return (orOfBits & 0x7FFFFFFFu) < kInaudibleBits;
}

inline uint32_t floatBits(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline bool inaudible(float x)
{
    return inaudibleBits(floatBits(x));
}

}  // namespace fernwood::dsp
