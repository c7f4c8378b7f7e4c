#pragma once
// Where a phase that moves on by a fixed increment every sample stands after
// any number of samples, without stepping through them. The free-running
// modulators (the LFO, the echo's wow and flutter, the reverb's tank
// modulation) are placed on a host's timeline with it.

#include <cmath>
#include <cstdint>

namespace fernwood::dsp
{

struct CyclePosition
{
    float phase = 0.0f;  // cycles, [0, 1)
    int64_t wraps = 0;   // how often the phase passed 1 on the way
};

// The phase `samples` samples after `start` (in [0, 1)) at `increment`
// cycles a sample, from the sample count in double. A float phase summed
// sample by sample rounds every step the same way within a power of two, and
// so runs at a rate a little off its increment: about 0.1 % for 0.3 Hz at
// 48 kHz, a few ppm at 6.3 Hz, but several percent for 0.02 Hz at 96 kHz,
// where one step is a few units of the last place; this is the position it
// aims at. No samples give `start` itself; a count too large to place
// (beyond 2^62 cycles) leaves the phase at `start`.
inline CyclePosition cyclePosition(float start, float increment, int64_t samples)
{
    const double cycles = static_cast<double>(start) + static_cast<double>(samples) * static_cast<double>(increment);
    if (!(std::fabs(cycles) < 0x1p62))
        return { start, 0 };
    const double whole = std::floor(cycles);
    CyclePosition at { static_cast<float>(cycles - whole), static_cast<int64_t>(whole) };
    if (at.phase >= 1.0f)
    {
        // A fraction a hair below 1 rounds to 1 in single precision.
        at.phase = 0.0f;
        ++at.wraps;
    }
    return at;
}

}  // namespace fernwood::dsp
