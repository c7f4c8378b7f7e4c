#pragma once
// The sheet's animation clock: whole ticks since the editor opened, 30 to a
// second. Every picture that moves by itself takes its phase from here,
// wrapped to its own period, so it moves at the same speed after months as in
// the first minute. (A float of seconds gains a tenth of a percent in the
// first hour, runs at the wrong speed after days and stops after twelve, when
// a tick no longer changes it.)

#include <cmath>
#include <cstdint>

namespace paper::animation
{

constexpr int kTicksPerSecond = 30;

// `cyclesPerSecond` cycles after `ticks`, wrapped to [0, 1). In double: the
// product stays exact to a millionth of a cycle for centuries of ticks.
inline double cycles(std::uint64_t ticks, double cyclesPerSecond)
{
    const double c = cyclesPerSecond * (double) ticks / (double) kTicksPerSecond;
    return c - std::floor(c);
}

// The cloud's dashed circle turns 0.4 dashes a second, 28 dashes to a turn: a
// turn every 2100 ticks exactly. In dashes, [0, 28).
inline float dashTurn(std::uint64_t ticks)
{
    constexpr std::uint64_t kTurnTicks = 70 * kTicksPerSecond;
    return (float) (0.4 * (double) (ticks % kTurnTicks) / (double) kTicksPerSecond);
}

// How many times a picture stepping `perSecond` times a second has stepped,
// kept below 2^30 so that it stays an int (it wraps once in years).
inline int steps(std::uint64_t ticks, float perSecond)
{
    const double n = std::floor((double) ticks * (double) perSecond / (double) kTicksPerSecond);
    return (int) std::fmod(n, 1073741824.0);
}

}  // namespace paper::animation
