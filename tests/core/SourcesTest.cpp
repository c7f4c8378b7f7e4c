// Tests of grain::Sources: the shape and invariants of the eight built-in
// source sounds, and that the threaded bank equals the plain recipes.

#include "SoundMeasures.h"
#include "grain/Sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

using grain::Sources;

constexpr int kLength = Sources::kSourceLength;
constexpr double kRate = Sources::kSourceRate;
constexpr double kRefHz = 261.6256;

enum Source { kVoices, kGlass, kStrings, kWind, kPulse, kMetal, kDrone, kPlucks };

std::vector<float> built(int type)
{
    std::vector<float> out(kLength);
    Sources::build(type, out.data());
    return out;
}

bool sameBits(const float* a, const float* b, int count)
{
    return std::memcmp(a, b, sizeof(float) * static_cast<size_t>(count)) == 0;
}

double rms(const float* x, int begin, int end)
{
    double sum = 0.0;
    for (int n = begin; n < end; ++n)
        sum += static_cast<double>(x[n]) * x[n];
    return std::sqrt(sum / (end - begin));
}

// The vowel recipe written out as plainly as it reads, without the bank's
// shortcuts (precomputed fixed formant, skipped underflowing exponentials,
// rendering in slices), and without normalisation.
std::vector<float> plainVoices()
{
    const float F1[5] = {800.0f, 470.0f, 330.0f, 420.0f, 300.0f};
    const float F2[5] = {1200.0f, 820.0f, 700.0f, 1900.0f, 2300.0f};
    std::vector<float> out(kLength);
    double phase[35] = {};
    uint32_t x = 777;
    for (int n = 0; n < kLength; ++n)
    {
        const float v = (static_cast<float>(n) / 192000.0f) * 4.0f;
        const int i = std::min(static_cast<int>(v), 3);
        const float w = v - static_cast<float>(i);
        const float f1 = F1[i] + (F1[i + 1] - F1[i]) * w;
        const float f2 = F2[i] + (F2[i + 1] - F2[i]) * w;
        const float vib = sinf(static_cast<float>(n) * 32.67256f / 48000.0f) * 0.006f + 1.0f;
        float sum = 0.0f;
        for (int h = 1; h <= 34; ++h)
        {
            const float f = static_cast<float>(h) * 261.6256f;
            const float a = (f - f1) / 110.0f, b = (f - f2) / 170.0f, c = (f - 2800.0f) / 300.0f;
            const float weight = ((expf(-a * a) + 0.6f * expf(-b * b)) + 0.2f * expf(-c * c)) / sqrtf(static_cast<float>(h));
            phase[h] += static_cast<double>(f * vib / 48000.0f);
            sum += static_cast<float>(std::sin(2.0 * M_PI * phase[h])) * weight;
        }
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const float r = 2.0f * (static_cast<float>(x & 0xFFFFFF) * 5.9604645e-8f) - 1.0f;
        out[n] = 0.01f * r + sum;
    }
    return out;
}

TEST(Sources, EverySourcePeaksAtNineTenthsAndIsFinite)
{
    const Sources& bank = Sources::get();
    ASSERT_EQ(bank.samples.size(), static_cast<size_t>(Sources::kSourceCount) * kLength);
    const float ulp = std::nextafter(0.9f, 1.0f) - 0.9f;
    for (int type = 0; type < Sources::kSourceCount; ++type)
    {
        SCOPED_TRACE(type);
        const float* x = bank.source(type);
        float peak = 0.0f;
        for (int n = 0; n < kLength; ++n)
        {
            ASSERT_TRUE(std::isfinite(x[n])) << "n = " << n;
            peak = std::max(peak, std::fabs(x[n]));
        }
        EXPECT_NEAR(peak, 0.9f, ulp);
    }
}

TEST(Sources, BellsAndPlucksStrikeFromZero)
{
    struct Case { int type; int spacing; };
    for (const Case c : {Case{kGlass, 48000}, Case{kPlucks, 12000}})
    {
        const float* x = Sources::get().source(c.type);
        for (int n = 0; n < kLength; n += c.spacing)
        {
            EXPECT_EQ(x[n], 0.0f) << "source " << c.type << ", n = " << n;
            // ...and the strike itself is not silent.
            EXPECT_GT(std::fabs(x[n + 10]), 0.01f) << "source " << c.type << ", n = " << n;
        }
    }
}

TEST(Sources, BuildingTwiceGivesTheSameSamplesAndTheBankIsShared)
{
    for (int type = 0; type < Sources::kSourceCount; ++type)
    {
        const std::vector<float> first = built(type);
        const std::vector<float> second = built(type);
        EXPECT_TRUE(sameBits(first.data(), second.data(), kLength)) << "source " << type;
    }
    EXPECT_EQ(&Sources::get(), &Sources::get());
}

// The constructor builds on several threads and cuts VOICES into slices; its
// result must be exactly the sources built one after another.
TEST(Sources, ConstructorEqualsSequentialBuilds)
{
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const Sources bank;
    const auto t1 = Clock::now();
    std::vector<float> sequential(static_cast<size_t>(Sources::kSourceCount) * kLength);
    for (int type = 0; type < Sources::kSourceCount; ++type)
        Sources::build(type, sequential.data() + static_cast<size_t>(type) * kLength);
    const auto t2 = Clock::now();

    for (int type = 0; type < Sources::kSourceCount; ++type)
        EXPECT_TRUE(sameBits(bank.source(type), sequential.data() + static_cast<size_t>(type) * kLength, kLength))
            << "source " << type;

    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("[ figures  ] source bank: constructor %.1f ms, sequential builds %.1f ms\n", ms(t1 - t0), ms(t2 - t1));
}

TEST(Sources, VoicesEqualsThePlainRecipe)
{
    std::vector<float> expected = plainVoices();
    float peak = 1e-6f;
    for (const float v : expected)
        peak = std::max(peak, std::fabs(v));
    const float factor = 0.9f / peak;
    for (float& v : expected)
        v *= factor;
    EXPECT_TRUE(sameBits(Sources::get().source(kVoices), expected.data(), kLength));
}

// The pulse width follows sin(pi t): 29 % of a cycle at whole seconds, 8 % at
// the crests (0.5 s, 2.5 s), 50 % in the troughs (1.5 s, 3.5 s). Either way
// the wave crosses zero twice per cycle of the 261.6 Hz reference.
TEST(Sources, PulseWidthFollowsItsHalfHertzSine)
{
    const float* x = Sources::get().source(kPulse);
    struct Case { double seconds; double duty; };
    for (const Case c : {Case{0.0, 0.29}, Case{0.5, 0.08}, Case{1.5, 0.50}, Case{2.5, 0.08}, Case{3.5, 0.50}})
    {
        const int halfWindow = static_cast<int>(5.0 * kRate / kRefHz);  // ten cycles in all
        const int centre = static_cast<int>(c.seconds * kRate);
        const int begin = std::max(0, centre - halfWindow), end = std::min(kLength, centre + halfWindow);
        const auto high = std::count_if(x + begin, x + end, [](float v) { return v > 0.0f; });
        EXPECT_NEAR(static_cast<double>(high) / (end - begin), c.duty, 0.02) << "at " << c.seconds << " s";
    }

    for (int n = 0; n < kLength; ++n)
        ASSERT_EQ(std::fabs(x[n]), std::fabs(x[0])) << "n = " << n;
    EXPECT_NEAR(std::fabs(x[0]), 0.9f, 1e-6f);

    int crossings = 0;
    for (int n = 1; n < kLength; ++n)
        crossings += (x[n] > 0.0f) != (x[n - 1] > 0.0f);
    EXPECT_NEAR(crossings, 2.0 * kRefHz * 4.0, 3.0);
}

// The vowel opens on "a" (first formant 800 Hz, nearest the 3rd harmonic) and
// closes on "u" (300 Hz, nearest the fundamental).
TEST(Sources, VowelGlidesFromThirdHarmonicToFundamental)
{
    const float* x = Sources::get().source(kVoices);
    struct Case { double from; int strongest; };
    for (const Case c : {Case{0.0, 3}, Case{3.9, 1}})
    {
        const int begin = static_cast<int>(c.from * kRate), end = begin + static_cast<int>(0.1 * kRate);
        int strongest = 0;
        double best = 0.0;
        for (int h = 1; h <= 34; ++h)
        {
            const double m = velour::test::magnitudeAt(x, begin, end, h * kRefHz, kRate);
            if (m > best)
                best = m, strongest = h;
        }
        EXPECT_EQ(strongest, c.strongest) << "from " << c.from << " s";
    }
}

// The strings swell: the middle second is far louder than the first and the
// last quarter-second.
TEST(Sources, StringsSwellTowardsTheMiddle)
{
    const float* x = Sources::get().source(kStrings);
    const double middle = rms(x, 72000, 120000);
    EXPECT_GT(middle, 2.0 * rms(x, 0, 12000));
    EXPECT_GT(middle, 1.5 * rms(x, 180000, kLength));
    EXPECT_LT(std::fabs(x[0]), 0.1f);
}

}  // namespace
