// The shared building blocks under source/dsp: each polynomial against the
// library function over its range with the bound its header gives, the lane
// forms against the scalar forms to the bit, the delay line's Hermite read
// and its runs of taps, the filter coefficients, the random generator and its
// jump ahead, and the phase placed after any number of samples.

#include "dsp/DelayLine.h"
#include "dsp/FastMath.h"
#include "dsp/Phase.h"
#include "dsp/Random.h"
#include "dsp/Svf.h"
#include "dsp/WideVectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace
{

using namespace fernwood;

struct Approximation
{
    const char* name;
    std::function<float(float)> approximate;
    std::function<double(double)> exact;
    float from;
    float to;
    double bound;
    bool relative;
};

TEST(DspApproximations, StayWithinTheirBoundsOverTheirRanges)
{
    const double pi = 3.14159265358979323846;
    const Approximation table[] = {
        { "sinTwoPi", fastmath::sinTwoPi<float>, [&](double x) { return std::sin(2.0 * pi * x); }, 0.0f, 0.99999994f, 2e-7, false },
        { "sinOfQuarter", fastmath::sinOfQuarter<float>, [](double x) { return std::sin(x); }, 0.0f, 1.5707964f, 1.2e-7, false },
        { "tanOfQuarter", fastmath::tanOfQuarter<float>, [](double x) { return std::tan(x); }, 0.0f, 0.45f * 3.14159265f, 2.3e-7, true },
        { "exp2 fraction", fastmath::exp2Fraction<float>, [](double x) { return std::exp2(x); }, 0.0f, 1.0f, 8.6e-8, true },
        { "exp2", fastmath::exp2<float>, [](double x) { return std::exp2(x); }, -126.0f, 127.0f, 8.6e-8 + 6e-8, true },
        { "exp2Clamped", fastmath::exp2Clamped<float>, [](double x) { return std::exp2(std::clamp(x, -126.0, 127.0)); },
          -300.0f, 300.0f, 8.6e-8 + 6e-8, true },
        { "tanhOfPositive", fastmath::tanhOfPositive<float>, [](double x) { return std::tanh(x); }, 0.0f, 20.0f, 1.8e-7, false },
        { "cosPiSquared", fastmath::cosPiSquared<float>, [&](double x) { return std::pow(std::cos(pi * x), 2.0); },
          -0.5f, 0.5f, 1.3e-7, false },
        { "log2OfPositive", fastmath::log2OfPositive<float>, [](double x) { return std::log2(x); }, 0.001f, 4.0f, 2.2e-7, true },
        { "powerOfUnit 2.2", [](float r) { return fastmath::powerOfUnit(r, 2.2f); },
          [](double r) { return std::pow(r, static_cast<double>(2.2f)); }, 0.0001f, 1.0f, 1.5e-6, true },
    };
    for (const Approximation& a : table)
    {
        double worst = 0.0;
        float worstAt = a.from;
        const int steps = 200000;
        for (int i = 0; i <= steps; ++i)
        {
            const float x = a.from + (a.to - a.from) * static_cast<float>(i) / steps;
            const double exact = a.exact(x);
            double error = std::fabs(static_cast<double>(a.approximate(x)) - exact);
            if (a.relative)
                error /= std::fabs(exact);
            if (error > worst)
            {
                worst = error;
                worstAt = x;
            }
        }
        EXPECT_LE(worst, a.bound) << a.name << " worst at " << worstAt;
    }
}

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A kernel of dsp/FastMath.h run over an array at each lane width; the
// eight-lane form inside an AVX2 function, as the synth runs it.
template <class Kernel>
struct AtEveryWidth
{
    static void one(const float* x, float* y, int n)
    {
        for (int i = 0; i < n; ++i)
            y[i] = Kernel {}(x[i]);
    }
    static void four(const float* x, float* y, int n)
    {
        for (int i = 0; i < n; i += 4)
            lanes::store(y + i, Kernel {}(lanes::load<lanes::Float4>(x + i)));
    }
    FERNWOOD_AVX2 static void eight(const float* x, float* y, int n)
    {
        for (int i = 0; i < n; i += 8)
            lanes::store(y + i, Kernel {}(lanes::load<lanes::Float8>(x + i)));
    }
};

struct SinTwoPi { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::sinTwoPi(x); } };
struct SinOfQuarter { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::sinOfQuarter(x); } };
struct TanOfQuarter { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::tanOfQuarter(x); } };
struct Exp2 { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::exp2(x); } };
struct Exp2Clamped { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::exp2Clamped(x); } };
struct TanhOfPositive { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::tanhOfPositive(x); } };
struct CosPiSquared { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::cosPiSquared(x); } };
struct Log2OfPositive { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::log2OfPositive(x); } };
struct PowerOfUnit { template <class V> FERNWOOD_INLINE V operator()(V x) const { return fastmath::powerOfUnit(x, 2.2f); } };

// Each kernel gives the same bits at every lane width (eight lanes where the
// processor has AVX2).
TEST(DspApproximations, EveryLaneWidthGivesTheSameBits)
{
    struct Row
    {
        const char* name;
        void (*one)(const float*, float*, int);
        void (*four)(const float*, float*, int);
        void (*eight)(const float*, float*, int);
        float from;
        float to;
    };
    const auto row = [](const char* name, auto kernel, float from, float to) {
        using Widths = AtEveryWidth<decltype(kernel)>;
        return Row { name, Widths::one, Widths::four, Widths::eight, from, to };
    };
    const Row rows[] = {
        row("sinTwoPi", SinTwoPi {}, 0.0f, 0.99999994f),
        row("sinOfQuarter", SinOfQuarter {}, 0.0f, 1.5707964f),
        row("tanOfQuarter", TanOfQuarter {}, 0.0f, 1.4137167f),
        row("exp2", Exp2 {}, -126.0f, 127.0f),
        row("exp2Clamped", Exp2Clamped {}, -200.0f, 200.0f),
        row("tanhOfPositive", TanhOfPositive {}, 0.0f, 12.0f),
        row("cosPiSquared", CosPiSquared {}, -0.5f, 0.5f),
        row("log2OfPositive", Log2OfPositive {}, 1e-30f, 4.0f),
        row("powerOfUnit", PowerOfUnit {}, 1e-30f, 1.0f),
    };
    const int n = 40000;
    std::vector<float> x(n), one(n), four(n), eight(n);
    for (const Row& r : rows)
    {
        for (int i = 0; i < n; ++i)
            x[static_cast<size_t>(i)] = r.from + (r.to - r.from) * static_cast<float>(i) / static_cast<float>(n);
        r.one(x.data(), one.data(), n);
        r.four(x.data(), four.data(), n);
        if (fernwood::wideVectors())
            r.eight(x.data(), eight.data(), n);
        else
            eight = one;
        int differing = 0;
        for (size_t i = 0; i < one.size(); ++i)
            differing += (sameBits(four[i], one[i]) ? 0 : 1) + (sameBits(eight[i], one[i]) ? 0 : 1);
        EXPECT_EQ(differing, 0) << r.name;
    }
}

TEST(DspSvf, ApproximateCoefficientsFourAtATimeMatchOneAtATime)
{
    alignas(16) float exponents[8] = { 3.0f, 4.0f, 7.3f, 10.0f, 13.2877f, 14.4f, 15.5f, 40.0f };
    alignas(16) float a1[8], a2[8], a3[8];
    for (int i = 0; i < 8; i += 4)
        dsp::svfApproximateCoefficients4(exponents + i, 0.7f, 44100.0f, a1 + i, a2 + i, a3 + i);
    for (int i = 0; i < 8; ++i)
    {
        const dsp::SvfCoefficients c = dsp::svfApproximateCoefficients(exponents[i], 0.7f, 44100.0f);
        EXPECT_TRUE(sameBits(a1[i], c.a1) && sameBits(a2[i], c.a2) && sameBits(a3[i], c.a3)) << exponents[i];
    }
}

TEST(DspSvf, CutoffIsClampedAndNaNLandsOnTheFloor)
{
    EXPECT_EQ(dsp::svfCoefficients(5.0f, 1.0f, 48000.0f).cutoff, 16.0f);
    EXPECT_EQ(dsp::svfCoefficients(std::nanf(""), 1.0f, 48000.0f).cutoff, 16.0f);
    EXPECT_EQ(dsp::svfCoefficients(30000.0f, 1.0f, 48000.0f).cutoff, 0.45f * 48000.0f);
    EXPECT_TRUE(std::isfinite(dsp::svfCoefficients(1e30f, 1.0f, 8000.0f).g));
}

// A delay line holding `values`, sample i at index i, written up to its end
// (so the write position is back at 0).
dsp::DelayLine lineOf(const std::vector<float>& values)
{
    dsp::DelayLine line;
    line.prepare(values.size());
    line.write(values.data(), static_cast<int>(values.size()));
    return line;
}

// A smooth periodic signal in a small line: the read wraps positions within
// a length of either end, follows the signal closely, and is exact on whole
// positions; the read one sample behind the write position is the sample
// written last.
TEST(DspDelayLine, HermiteReadWrapsAndInterpolates)
{
    const int32_t size = 64;
    std::vector<float> signal(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i)
        signal[static_cast<size_t>(i)] = static_cast<float>(std::sin(2.0 * 3.14159265358979 * i / size));
    dsp::DelayLine line = lineOf(signal);
    for (float pos : { -0.25f, -1.5f, -63.0f, 0.0f, 17.0f, 31.6f, 62.9f, 63.5f, 64.25f, 127.0f })
    {
        const float expected = static_cast<float>(std::sin(2.0 * 3.14159265358979 * pos / size));
        EXPECT_NEAR(line.readNear(pos), expected, 1e-4f) << pos;
    }
    EXPECT_EQ(line.readNear(17.0f), signal[17]);
    EXPECT_TRUE(sameBits(line.readNear(-1.5f), line.readNear(62.5f)));

    for (float x : { 0.5f, -0.25f, 0.125f })
    {
        line.write(x);
        EXPECT_EQ(line.readBehind(1.0f), x);
    }
    EXPECT_EQ(line.writeIndex(), 3);
}

// A run of taps gives every tap's readNear() bits, at four and at eight lanes,
// into its own array or over its distances, whether the taps run on one
// sample per sample (loads of neighbouring samples), meet the line's end or
// jump about (tap by tap), for every run length.
TEST(DspDelayLine, TapsGiveTheBitsOfSingleReads)
{
    const int32_t size = 97;
    std::vector<float> samples(static_cast<size_t>(size));
    uint32_t random = 12345u;
    for (float& x : samples)
        x = dsp::drawBipolar(random);
    const dsp::DelayLine line = lineOf(samples);
    struct Case
    {
        const char* name;
        int32_t at;
        std::function<float(int)> distance;
    };
    const Case cases[] = {
        { "steady", 40, [](int) { return 20.25f; } },
        { "slowly moving", 10, [](int k) { return 30.0f + 0.01f * static_cast<float>(k); } },
        { "running into the end", 70, [](int) { return 3.5f; } },
        { "across the end", 90, [](int) { return 5.5f; } },
        { "reaching across the start", 3, [](int) { return 7.75f; } },
        { "jumping", 50, [](int k) { return k % 2 == 0 ? 10.5f : 40.125f; } },
    };
    for (bool wide : { false, true })
    {
        fernwood::useWideVectors(wide);
        for (const Case& c : cases)
            for (int n = 1; n <= 40; ++n)
            {
                std::vector<float> distances(static_cast<size_t>(n) + 8);
                for (int k = 0; k < n + 8; ++k)
                    distances[static_cast<size_t>(k)] = c.distance(k);
                std::vector<float> taps(distances.size());
                line.readTaps(c.at, distances.data(), taps.data(), n);
                std::vector<float> inPlace = distances;
                line.readTaps(c.at, inPlace.data(), inPlace.data(), n);
                for (int k = 0; k < n; ++k)
                {
                    const float position = static_cast<float>((c.at + k) % size) - distances[static_cast<size_t>(k)];
                    const float expected = line.readNear(position);
                    EXPECT_TRUE(sameBits(taps[static_cast<size_t>(k)], expected) && sameBits(inPlace[static_cast<size_t>(k)], expected))
                        << c.name << (wide ? ", wide" : ", narrow") << ", n " << n << ", tap " << k;
                }
            }
    }
    fernwood::useWideVectors(true);
}

// ---- The generator's jump ahead, and placed phases --------------------------------------

TEST(DspRandom, JumpAheadEqualsSteppingOneAtATime)
{
    const uint32_t seeds[] = { dsp::kDefaultSeed, 12161u, 1u, 0x80000000u, 0xFFFFFFFFu };
    const uint64_t counts[] = { 0, 1, 2, 3, 31, 32, 33, 1000, 65537, 720000, 1234567 };
    for (const uint32_t seed : seeds)
    {
        uint32_t stepped = seed;
        uint64_t done = 0;
        for (const uint64_t count : counts)
        {
            for (; done < count; ++done)
                stepped = dsp::xorshiftStep(stepped);
            EXPECT_EQ(dsp::xorshiftJump(seed, count), stepped) << "seed " << seed << ", " << count << " steps";
        }
    }
}

TEST(DspRandom, EveryStateComesBackAfterThePeriod)
{
    // 2^32 - 1 steps: every power of the table applied once, without the
    // reduction by the period that xorshiftJump() makes (which relies on this).
    for (const uint32_t seed : { dsp::kDefaultSeed, 12161u + 7919u * 5u, 1u, 0xDEADBEEFu })
    {
        uint32_t x = seed;
        for (int j = 0; j < 32; ++j)
            x = dsp::applyColumns(dsp::kXorshiftPowers.columns[j], x);
        EXPECT_EQ(x, seed);
        // ... and not after the period's largest proper divisors (3, 5, 17,
        // 257 and 65537 are its prime factors): the period is the full one.
        for (const uint64_t factor : { 3u, 5u, 17u, 257u, 65537u })
            EXPECT_NE(dsp::xorshiftJump(seed, dsp::kXorshiftPeriod / factor), seed) << factor;
    }
    // Beyond the period the count wraps: a jump of period + k is a jump of k.
    EXPECT_EQ(dsp::xorshiftJump(dsp::kDefaultSeed, 3 * dsp::kXorshiftPeriod + 77), dsp::xorshiftJump(dsp::kDefaultSeed, 77));
}

TEST(DspPhase, CyclePositionFollowsTheSampleCountInDouble)
{
    struct Case
    {
        float start, increment;
        int64_t samples;
        double phase;
        int64_t wraps;
    };
    // The expected phases are the float increments' exact values times the
    // counts, worked out apart (0.3 / 48000 in single precision is
    // 6.2500003e-6, 1.13 / 48000 is 2.35416665e-5).
    const Case cases[] = {
        { 0.0f, 0.3f / 48000.0f, 0, 0.0, 0 },
        { 0.25f, 6.3f / 48000.0f, 0, 0.25, 0 },
        { 0.0f, 0.5f, 3, 0.5, 1 },
        { 0.75f, 0.125f, 2, 0.0, 1 },
        { 0.0f, 0.3f / 48000.0f, 480000, 1.425e-7, 3 },                  // 10 s of 0.3 Hz, just past 3 cycles
        { 0.91f, 1.13f / 48000.0f, 48000LL * 3600 * 5, 0.9098136, 20340 },  // five hours of 1.13 Hz
        // A fraction a hair below 1 that single precision rounds up to 1: the wrap counts.
        { 0.5f, 0.5f - 0x1p-25f, 1, 0.0, 1 },
    };
    for (const Case& c : cases)
    {
        const auto at = dsp::cyclePosition(c.start, c.increment, c.samples);
        EXPECT_EQ(at.wraps, c.wraps) << c.start << " + " << c.samples << " x " << c.increment;
        EXPECT_NEAR(at.phase, c.phase, 1e-6) << c.start << " + " << c.samples << " x " << c.increment;
        EXPECT_GE(at.phase, 0.0f);
        EXPECT_LT(at.phase, 1.0f);
    }
    // No samples give the start to the bit.
    for (const float start : { 0.0f, 0.13f, 0.27f, 0.41f, 0.55f, 0.66f, 0.79f, 0.91f, 0.25f })
        EXPECT_EQ(dsp::cyclePosition(start, 1.03f / 44100.0f, 0).phase, start);
}

}  // namespace
