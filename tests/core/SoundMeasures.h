#pragma once
// Measures of a sound that the tests of the sources and of a player's own
// sound share: the strength of one frequency, the frequency of a tone, the
// peak, and whether every sample lies on the 16-bit grid.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velour::test
{

// Magnitude of the DFT of x[begin, end) at one frequency (Goertzel).
inline double magnitudeAt(const float* x, int begin, int end, double hz, double rate)
{
    const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0.0, s2 = 0.0;
    for (int n = begin; n < end; ++n)
    {
        const double s0 = x[n] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2);
}

// The amplitude of a sine at `hz` in x[begin, end): the magnitude scaled so
// that a full-scale sine reads 1 (exactly so over whole cycles).
inline double amplitudeAt(const std::vector<float>& x, int begin, int end, double hz, double rate)
{
    return 2.0 * magnitudeAt(x.data(), begin, end, hz, rate) / (end - begin);
}

// The frequency of a steady tone from its rising zero crossings, each placed
// between its two samples by linear interpolation; 0 without two crossings.
inline double toneFrequency(const std::vector<float>& x, double rate)
{
    double first = -1.0, last = -1.0;
    int cycles = -1;
    for (size_t n = 1; n < x.size(); ++n)
    {
        if (!(x[n - 1] < 0.0f && x[n] >= 0.0f))
            continue;
        const double at = (double) (n - 1) + x[n - 1] / (double) (x[n - 1] - x[n]);
        if (first < 0.0)
            first = at;
        last = at;
        ++cycles;
    }
    return cycles > 0 ? cycles * rate / (last - first) : 0.0;
}

// The frequency within `low`..`high` Hz at which x[begin, end) is strongest:
// a search in steps of a tenth of a hertz, then of a hundredth. Unlike
// toneFrequency it holds in the noise a lossy codec adds.
inline double strongestFrequency(const std::vector<float>& x, int begin, int end, double low, double high, double rate)
{
    double best = low;
    for (double step : { 0.1, 0.01 })
    {
        double bestAmplitude = -1.0;
        for (double hz = low; hz <= high; hz += step)
        {
            const double a = amplitudeAt(x, begin, end, hz, rate);
            if (a > bestAmplitude)
                bestAmplitude = a, best = hz;
        }
        low = best - step;
        high = best + step;
    }
    return best;
}

inline float peakOf(const std::vector<float>& x)
{
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::abs(v));
    return peak;
}

// Every sample a whole multiple of 2^-15 within [-1, 1).
inline bool onSixteenBitGrid(const std::vector<float>& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) {
        const double steps = (double) v * 32768.0;
        return steps == std::floor(steps) && steps >= -32768.0 && steps <= 32767.0;
    });
}

}  // namespace velour::test
