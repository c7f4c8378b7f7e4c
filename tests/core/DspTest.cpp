// The shared building blocks under source/dsp: each polynomial against the
// library function over its range with the bound its header gives, the lane
// forms against the scalar forms to the bit, the Hermite read and its
// straight-taps path, the filter coefficients and the random generator.

#include "dsp/DelayRead.h"
#include "dsp/FastMath.h"
#include "dsp/Random.h"
#include "dsp/Svf.h"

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
        { "sinTwoPi", fastmath::sinTwoPi, [&](double x) { return std::sin(2.0 * pi * x); }, 0.0f, 0.99999994f, 2e-7, false },
        { "sinOfQuarter", fastmath::sinOfQuarter, [](double x) { return std::sin(x); }, 0.0f, 1.5707964f, 1.2e-7, false },
        { "tanOfQuarter", fastmath::tanOfQuarter, [](double x) { return std::tan(x); }, 0.0f, 0.45f * 3.14159265f, 2.3e-7, true },
        { "exp2 fraction", fastmath::exp2Fraction, [](double x) { return std::exp2(x); }, 0.0f, 1.0f, 8.6e-8, true },
        { "exp2", fastmath::exp2, [](double x) { return std::exp2(x); }, -126.0f, 127.0f, 8.6e-8 + 6e-8, true },
        { "exp2Clamped", fastmath::exp2Clamped, [](double x) { return std::exp2(std::clamp(x, -126.0, 127.0)); },
          -300.0f, 300.0f, 8.6e-8 + 6e-8, true },
        { "tanhOfPositive", fastmath::tanhOfPositive, [](double x) { return std::tanh(x); }, 0.0f, 20.0f, 1.8e-7, false },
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

// Each four-lane form gives its scalar form's bits, lane by lane.
TEST(DspApproximations, LaneFormsGiveTheScalarBits)
{
    struct Pair
    {
        const char* name;
        float (*scalar)(float);
        __m128 (*lanes)(__m128);
        float from;
        float to;
    };
    const Pair pairs[] = {
        { "sinTwoPi", fastmath::sinTwoPi, fastmath::sinTwoPi4, 0.0f, 0.99999994f },
        { "sinOfQuarter", fastmath::sinOfQuarter, fastmath::sinOfQuarter4, 0.0f, 1.5707964f },
        { "tanOfQuarter", fastmath::tanOfQuarter, fastmath::tanOfQuarter4, 0.0f, 1.4137167f },
        { "exp2", fastmath::exp2, fastmath::exp24, -126.0f, 127.0f },
        { "exp2Clamped", fastmath::exp2Clamped, fastmath::exp2Clamped4, -200.0f, 200.0f },
        { "tanh", fastmath::tanhOfPositive, [](__m128 t) { return fastmath::tanhOfLimited4(_mm_min_ps(t, _mm_set1_ps(fastmath::kTanhOne))); },
          0.0f, 12.0f },
    };
    for (const Pair& p : pairs)
    {
        int differing = 0;
        for (int i = 0; i < 40000; i += 4)
        {
            alignas(16) float x[4];
            alignas(16) float y[4];
            for (int k = 0; k < 4; ++k)
                x[k] = p.from + (p.to - p.from) * static_cast<float>(i + k) / 40000.0f;
            _mm_store_ps(y, p.lanes(_mm_load_ps(x)));
            for (int k = 0; k < 4; ++k)
                differing += sameBits(y[k], p.scalar(x[k])) ? 0 : 1;
        }
        EXPECT_EQ(differing, 0) << p.name;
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

// A smooth periodic signal in a small line: the read wraps negative
// positions to the end (a true modulo), follows the signal closely, and is
// exact on whole positions.
TEST(DspDelayRead, HermiteReadWrapsAndInterpolates)
{
    const int32_t size = 64;
    std::vector<float> buffer(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i)
        buffer[static_cast<size_t>(i)] = static_cast<float>(std::sin(2.0 * 3.14159265358979 * i / size));
    for (float pos : { -0.25f, -1.5f, 0.0f, 17.0f, 31.6f, 62.9f, 63.5f, 64.25f + 640.0f })
    {
        const float expected = static_cast<float>(std::sin(2.0 * 3.14159265358979 * pos / size));
        EXPECT_NEAR(dsp::hermiteAt(buffer.data(), size, pos), expected, 1e-4f) << pos;
    }
    EXPECT_EQ(dsp::hermiteAt(buffer.data(), size, 17.0f), buffer[17]);
    EXPECT_TRUE(sameBits(dsp::hermiteNear(buffer.data(), size, -1.5f), dsp::hermiteAt(buffer.data(), size, -1.5f)));
}

// The straight-taps path gives every tap's hermiteNear() bits, whether the
// taps run on one sample per sample (four loads), wrap at the line's end or
// jump about (tap by tap), for every block length.
TEST(DspDelayRead, TapsGiveTheBitsOfSingleReads)
{
    const int32_t size = 97;
    std::vector<float> line(static_cast<size_t>(size) + 8);
    uint32_t random = 12345u;
    for (float& x : line)
        x = dsp::drawBipolar(random);
    struct Case
    {
        const char* name;
        int32_t at;
        std::function<float(int)> distance;
    };
    const Case cases[] = {
        { "steady", 40, [](int) { return 20.25f; } },
        { "slowly moving", 10, [](int k) { return 30.0f + 0.01f * static_cast<float>(k); } },
        { "across the end", 90, [](int) { return 5.5f; } },
        { "reaching across the start", 3, [](int) { return 7.75f; } },
        { "jumping", 50, [](int k) { return k % 2 == 0 ? 10.5f : 40.125f; } },
    };
    for (const Case& c : cases)
        for (int n = 1; n <= 24; ++n)
        {
            std::vector<float> distances(static_cast<size_t>(n) + 3);
            for (int k = 0; k < n + 3; ++k)
                distances[static_cast<size_t>(k)] = c.distance(k);
            std::vector<float> taps(static_cast<size_t>(n) + 3);
            dsp::hermiteTaps4(line.data(), size, c.at, distances.data(), taps.data(), n);
            for (int k = 0; k < n; ++k)
            {
                const float position = static_cast<float>((c.at + k) % size) - distances[static_cast<size_t>(k)];
                EXPECT_TRUE(sameBits(taps[static_cast<size_t>(k)], dsp::hermiteNear(line.data(), size, position)))
                    << c.name << " n " << n << " tap " << k;
            }
        }
}

}  // namespace
