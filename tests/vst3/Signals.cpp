// Differences, levels and pitch of renders.

#include "Signals.h"

#include "Bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace vst3host
{
namespace
{

// Magnitude spectrum of the mono sum over `size` samples (a power of two)
// from `start`, Hann-windowed.
std::vector<double> magnitudes(const juce::AudioBuffer<float>& b, juce::int64 start, int size)
{
    std::vector<std::complex<double>> x((size_t) size);
    // The failure path returns an all-zero spectrum of the usual size, so pitchRatio can still
    // index it; its scores then stay at zero and it returns 1.0.
    if (start + size > b.getNumSamples())
    {
        ADD_FAILURE() << "spectrum window past the end of the render";
        return std::vector<double>((size_t) size / 2);
    }
    for (int i = 0; i < size; ++i)
    {
        const double window = 0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * i / size);
        x[(size_t) i] = window * ((double) b.getSample(0, (int) start + i) + b.getSample(1, (int) start + i));
    }
    // Iterative radix-2 transform.
    for (int i = 1, j = 0; i < size; ++i)
    {
        // Puts the samples in bit-reversed order by counting j upwards from its top bit: for size
        // 8 it runs 0, 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j exchanges each pair once; a
        // second swap would undo the first.
        int bit = size >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[(size_t) i], x[(size_t) j]);
    }
    for (int len = 2; len <= size; len <<= 1)
    {
        // Each pass joins pairs of transforms of len / 2 into one of len, in place, with w
        // stepping through the powers of this root of unity. Both inputs are read before either is
        // overwritten.
        const auto step = std::polar(1.0, -2.0 * juce::MathConstants<double>::pi / len);
        for (int i = 0; i < size; i += len)
        {
            std::complex<double> w(1.0);
            for (int k = 0; k < len / 2; ++k, w *= step)
            {
                const auto u = x[(size_t) (i + k)], v = x[(size_t) (i + k + len / 2)] * w;
                x[(size_t) (i + k)] = u + v;
                x[(size_t) (i + k + len / 2)] = u - v;
            }
        }
    }
    // The input is real, so the upper half mirrors the lower and is dropped. Bin k stands for k *
    // rate / size Hz.
    std::vector<double> mag((size_t) size / 2);
    for (size_t k = 0; k < mag.size(); ++k)
        mag[k] = std::abs(x[k]);
    return mag;
}

}  // namespace

Difference compare(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    Difference d;
    // Only the overlap is compared, so a difference in length or channel count goes unreported
    // here; expectSameSamples checks the lengths first. Identical input leaves `largest` at 0 and
    // `firstAt` at -1.
    const int channels = std::min(a.getNumChannels(), b.getNumChannels());
    const int length = std::min(a.getNumSamples(), b.getNumSamples());
    for (int i = 0; i < length; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const float diff = std::abs(a.getSample(c, i) - b.getSample(c, i));
            if (diff > 0.0f && d.firstAt < 0)
                d.firstAt = i;
            d.largest = std::max(d.largest, diff);
        }
    return d;
}

void expectSameSamples(const juce::AudioBuffer<float>& inProcess, const juce::AudioBuffer<float>& bundle,
                       const juce::String& what)
{
    ASSERT_EQ(inProcess.getNumChannels(), 2) << what;
    ASSERT_EQ(bundle.getNumSamples(), inProcess.getNumSamples()) << what;
    const auto d = compare(inProcess, bundle);
    EXPECT_EQ(d.largest, 0.0f) << what << ": first differing sample " << d.firstAt;
}

double rms(const juce::AudioBuffer<float>& b, double fromSeconds, double toSeconds)
{
    const int from = (int) samplesAt(fromSeconds), to = std::min((int) samplesAt(toSeconds), b.getNumSamples());
    double sum = 0.0;
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = from; i < to; ++i)
            sum += (double) b.getSample(c, i) * b.getSample(c, i);
    // The floor of 1 makes an empty range give 0 instead of dividing by zero.
    const int count = std::max(1, (to - from) * b.getNumChannels());
    return std::sqrt(sum / count);
}

float peakFrom(const juce::AudioBuffer<float>& b, juce::int64 from, juce::int64 to)
{
    float peak = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (auto i = from; i < std::min<juce::int64>(to, b.getNumSamples()); ++i)
            peak = std::max(peak, std::abs(b.getSample(c, (int) i)));
    return peak;
}

double pitchRatio(const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& shifted,
                  juce::int64 start, int size, double maxHz)
{
    const auto a = magnitudes(reference, start, size);
    const auto b = magnitudes(shifted, start, size);
    const int top = (int) (maxHz * size / kRate);
    constexpr double kLowest = 0.75, kHighest = 1.35;
    // The lowest ratio reads furthest into the reference, near bin top / 0.75, and interpolation
    // needs the bin after it. At 48 kHz with size 65536, 2000 Hz gives top 2730 and reads up to
    // about bin 3640 of 32768.
    if (top / kLowest + 2 >= (double) a.size())
    {
        ADD_FAILURE() << "spectrum too short for " << maxHz << " Hz";
        return 0.0;
    }
    double best = 0.0, bestRatio = 1.0;
    for (double ratio = kLowest; ratio <= kHighest; ratio += 0.0002)
    {
        double score = 0.0;
        for (int k = 1; k < top; ++k)
        {
            // A partial at reference bin 100 shows up at bin 110 when the pitch is 1.1 times
            // higher, so bin k is matched with k / ratio. That is rarely whole: 133.25 takes three
            // quarters of bin 133 and one quarter of bin 134.
            const double source = k / ratio;
            const int i = (int) source;
            const double frac = source - i;
            score += b[(size_t) k] * (a[(size_t) i] * (1.0 - frac) + a[(size_t) i + 1] * frac);
        }
        // The strict comparison keeps the lowest of equal ratios, and leaves 1.0 when nothing
        // scores above zero.
        if (score > best)
            best = score, bestRatio = ratio;
    }
    return bestRatio;
}

}  // namespace vst3host
