// Reverb: buffer sizes, pre-delay, tank injection and loop gains, decay time,
// the limiter and freeze, smoothing on the first call, dry passing and mono use.

#include "fx/Reverb.h"

#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

using velour::test::Noise;
using velour::test::Stereo;
constexpr uint32_t kNoiseSeed = 987654321u;
using fernwood::reverb::Engine;
using fernwood::reverb::Params;

constexpr double kPi = 3.14159265358979323846;
constexpr float kRate = 48000.0f;

// The record the synth fills for given rmix and rsize.
Params synthParams(float rmix, float rsize = 4.0f)
{
    Params p;
    p.decay = rsize;
    p.predelayMs = 25.0f;
    p.brightness = 0.55f;
    p.modDepth = 0.4f;
    p.lowCutHz = 100.0f;
    p.width = 1.3f;
    p.mix = 0.5f * rmix;
    p.outputDb = 0.0f;
    p.freeze = false;
    p.enabled = rmix > 0.001f;
    return p;
}

// Runs [from, to) in chunks no longer than the reverb's scratch length, as the synth does.
void runRange(Engine& reverb, Stereo& audio, size_t from, size_t to, const Params& p, bool mono = false)
{
    const auto chunk = static_cast<size_t>(reverb.getScratchLength());
    for (size_t start = from; start < to; start += chunk)
    {
        const int n = static_cast<int>(std::min(chunk, to - start));
        reverb.run(audio.left.data() + start, mono ? nullptr : audio.right.data() + start, n, p);
    }
}

void runAll(Engine& reverb, Stereo& audio, const Params& p) { runRange(reverb, audio, 0, audio.size(), p); }

float tankPeak(const Engine& reverb)
{
    float peak = 0.0f;
    for (const auto& line : reverb.tankLine)
        for (float v : line.samples())
            peak = std::max(peak, std::fabs(v));
    return peak;
}

double tankEnergy(const Engine& reverb)
{
    double sum = 0.0;
    for (const auto& line : reverb.tankLine)
        for (float v : line.samples())
            sum += static_cast<double>(v) * v;
    return sum;
}

// ---------------------------------------------------------------------------

struct SizeCase
{
    double rate;
    int32_t left[4], right[4];
    size_t predelay, tank;
};

TEST(ReverbBuffers, PrepareSizesEveryBufferForTheRate)
{
    const SizeCase cases[] = {
        { 48000.0, { 148, 225, 379, 542 }, { 159, 241, 405, 580 }, 12964, 6244 },
        { 44100.0, { 136, 207, 348, 498 }, { 146, 221, 372, 533 }, 11911, 5737 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        Engine reverb;
        reverb.prepare(c.rate, 16);
        EXPECT_EQ(reverb.getScratchLength(), 64);  // never below 64
        for (int stage = 0; stage < 4; ++stage)
        {
            EXPECT_EQ(Engine::diffuserLength(stage, false, static_cast<float>(c.rate)), c.left[stage]);
            EXPECT_EQ(Engine::diffuserLength(stage, true, static_cast<float>(c.rate)), c.right[stage]);
            EXPECT_EQ(reverb.diffuser[0][stage].size(), c.left[stage]);
            EXPECT_EQ(reverb.diffuser[1][stage].size(), c.right[stage]);
        }
        for (const auto& line : reverb.predelayLine)
            EXPECT_EQ(line.samples().size(), c.predelay);
        for (const auto& line : reverb.tankLine)
            EXPECT_EQ(line.samples().size(), c.tank);
    }
    Engine reverb;
    reverb.prepare(48000.0, 2048);
    EXPECT_EQ(reverb.getScratchLength(), 2048);
}

// ---------------------------------------------------------------------------

struct OnsetCase
{
    double rate;
    float predelayMs;
    int firstWet;  // pre-delay + D_0 rounded up: the first sample line 0's read reaches
};

// Without modulation the tank is time-invariant, so the first wet sample of an
// impulse lands exactly at pre-delay + D_0 (rounded up, as the Hermite read
// reaches two samples ahead of the +2 in the line's read distance). One
// sample early would mean the pre-delay lost its +1.
TEST(ReverbPredelay, WetOnsetIsPredelayPlusFirstLineExactly)
{
    const OnsetCase cases[] = {
        { 48000.0, 25.0f, 1200 + 1407 },  // D_0 = 1406.4
        { 48000.0, 10.0f, 480 + 1407 },
        { 48000.0, 0.0f, 1407 },
        { 48000.0, -5.0f, 1407 },          // negative pre-delay counts as 0
        { 48000.0, 400.0f, 12000 + 1407 }, // at most 250 ms
        { 44100.0, 20.0f, 882 + 1293 },    // D_0 = 1292.13
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.predelayMs << " ms");
        Engine reverb;
        reverb.prepare(c.rate, 512);
        Params p = synthParams(1.0f);
        p.modDepth = 0.0f;
        p.predelayMs = c.predelayMs;
        Stereo audio(static_cast<size_t>(c.firstWet + 10));
        audio.left[0] = 1.0f;
        runAll(reverb, audio, p);

        size_t first = 0;
        for (size_t i = 1; i < audio.size() && first == 0; ++i)
            if (audio.left[i] != 0.0f || audio.right[i] != 0.0f) first = i;
        EXPECT_EQ(first, static_cast<size_t>(c.firstWet));
    }
}

struct ModulatedOnsetCase
{
    float phase;    // line 0's modulation phase when its read first reaches the impulse; < 0: as constructed
    int earliest, latest;
};

// With the synth's settings the wet output stays silent for at least the
// pre-delay plus D_0 minus the modulation depth (1200 + 1406.4 - 17.28, about
// 2589 samples). With line 0's modulation parked in its trough the onset is
// exactly the first sample after that; at its crest, the first after
// 1200 + D_0 + depth.
TEST(ReverbPredelay, ModulatedWetOnsetLiesWithinTheModulationDepth)
{
    const ModulatedOnsetCase cases[] = {
        { 0.75f, 2590, 2590 },
        { 0.25f, 2624, 2624 },
        { -1.0f, 2590, 2624 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.phase);
        Engine reverb;
        reverb.prepare(kRate, 512);
        if (c.phase >= 0.0f)
        {
            // Phases advance before use: sample i sees phase0 + (i + 1) * rate / sampleRate.
            const double start = c.phase - (c.earliest + 1) * static_cast<double>(Engine::kModHz[0] / kRate);
            reverb.lfoPhase[0] = static_cast<float>(start - std::floor(start));
        }
        Stereo audio(4000);
        audio.left[0] = audio.right[0] = 1.0f;
        runAll(reverb, audio, synthParams(1.0f));

        size_t first = 0;
        for (size_t i = 1; i < audio.size() && first == 0; ++i)
            if (audio.left[i] != 0.0f || audio.right[i] != 0.0f) first = i;
        EXPECT_GE(first, static_cast<size_t>(c.earliest));
        EXPECT_LE(first, static_cast<size_t>(c.latest));
        for (float phase : reverb.lfoPhase)
        {
            EXPECT_GE(phase, 0.0f);  // kept within one cycle
            EXPECT_LT(phase, 1.0f);
        }
    }
}

// Reference of one channel's input chain for an impulse entering the tank
// side of the pre-delay: two one-pole high-pass stages, then the four
// all-passes (g = 0.55) with the tabled lengths, in double precision.
std::vector<double> diffusedImpulse(double amplitude, double lowCutHz, const int (&lengths)[4], size_t n)
{
    const double kCut = 1.0 - std::exp(-2.0 * kPi * lowCutHz / kRate);
    std::vector<std::vector<double>> stages;
    for (int length : lengths)
        stages.emplace_back(static_cast<size_t>(length), 0.0);
    size_t index[4] = {};
    double lp1 = 0.0, lp2 = 0.0;
    std::vector<double> out(n);
    for (size_t t = 0; t < n; ++t)
    {
        double x = t == 0 ? amplitude : 0.0;
        lp1 += (x - lp1) * kCut;
        x -= lp1;
        lp2 += (x - lp2) * kCut;
        x -= lp2;
        for (size_t k = 0; k < 4; ++k)
        {
            double& stored = stages[k][index[k]];
            const double y = stored - 0.55 * x;
            stored = x + 0.55 * y;
            index[k] = (index[k] + 1) % stages[k].size();
            x = y;
        }
        out[t] = x;
    }
    return out;
}

const int kLeftDiffusers[4] = { 148, 225, 379, 542 };
const int kRightDiffusers[4] = { 159, 241, 405, 580 };
const double kInjection[8] = { 1, 1, -1, -1, 1, 1, -1, -1 };  // even lines take the left

// Until the first tank read reaches written samples (about 2589 samples), the
// lines hold nothing but the injected input: from sample 1200 on, line j
// holds +-0.5 times the low-cut, diffused left (even j) or right (odd j)
// channel. The low-cut corner is clamped to 20 .. 600 Hz.
TEST(ReverbTank, LinesReceiveTheDiffusedInputWithTheirSigns)
{
    struct Case { float lowCutHz; double effectiveHz; };
    for (const Case c : { Case{ 100.0f, 100.0 }, Case{ 5.0f, 20.0 }, Case{ 1000.0f, 600.0 } })
    {
        SCOPED_TRACE(c.lowCutHz);
        Engine reverb;
        reverb.prepare(kRate, 512);
        Params p = synthParams(1.0f);
        p.lowCutHz = c.lowCutHz;
        Stereo audio(2580);
        audio.left[0] = 1.0f;
        audio.right[0] = 0.25f;
        runAll(reverb, audio, p);

        const size_t span = audio.size() - 1200;
        const auto left = diffusedImpulse(1.0, c.effectiveHz, kLeftDiffusers, span);
        const auto right = diffusedImpulse(0.25, c.effectiveHz, kRightDiffusers, span);
        for (int j = 0; j < 8; ++j)
        {
            SCOPED_TRACE(j);
            const auto& line = reverb.tankLine[j].samples();
            const auto& source = (j % 2 == 0) ? left : right;
            double worst = 0.0;
            for (size_t t = 0; t < span; ++t)
                worst = std::max(worst, std::fabs(line[1200 + t] - 0.5 * kInjection[j] * source[t]));
            EXPECT_LT(worst, 1e-6);
            EXPECT_EQ(*std::max_element(line.begin(), line.begin() + 1200), 0.0f);
            EXPECT_EQ(*std::min_element(line.begin(), line.begin() + 1200), 0.0f);
        }
    }
}

// Reference four-point Hermite interpolation of a sequence given as a function.
template <typename Sequence>
double hermite(const Sequence& at, double pos)
{
    const double c = std::floor(pos);
    const double t = pos - c;
    const auto k = static_cast<long>(c);
    const double y0 = at(k - 1), y1 = at(k), y2 = at(k + 1), y3 = at(k + 2);
    const double c1 = 0.5 * (y2 - y0);
    const double c2 = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
    const double c3 = 0.5 * (y3 - y0) + 1.5 * (y1 - y2);
    return ((c3 * t + c2) * t + c1) * t + y1;
}

// Before anything has gone round the loop twice (up to 1200 + 2 D_0 samples),
// the wet output is one pass through the lines: line j read D_j + 2 samples
// after it was written, taps 0.42 (o0 - o2 + o4 - o6) on the left and
// 0.42 (o1 - o3 + o5 - o7) on the right, then mid/side with the width
// (clamped to 0 .. 1.5). Without modulation this is fully predictable.
TEST(ReverbTank, FirstPassWetMatchesTapsAndWidth)
{
    const double lineSeconds[8] = { 0.0293, 0.0371, 0.0419, 0.0533, 0.0617, 0.0719, 0.0831, 0.0973 };
    const double tapSign[8] = { 1, 1, -1, -1, 1, 1, -1, -1 };
    struct Case { float width; double effective; };
    for (const Case c : { Case{ 1.3f, 1.3 }, Case{ 0.0f, 0.0 }, Case{ 1.0f, 1.0 }, Case{ 2.0f, 1.5 }, Case{ -1.0f, 0.0 } })
    {
        SCOPED_TRACE(c.width);
        Engine reverb;
        reverb.prepare(kRate, 512);
        Params p = synthParams(1.0f);  // wet and dry gain 1
        p.modDepth = 0.0f;
        p.width = c.width;
        const size_t from = 2600, to = 4000;
        Stereo audio(to);
        audio.left[0] = 1.0f;
        audio.right[0] = 0.25f;
        runAll(reverb, audio, p);

        const auto left = diffusedImpulse(1.0, 100.0, kLeftDiffusers, to);
        const auto right = diffusedImpulse(0.25, 100.0, kRightDiffusers, to);
        double worst = 0.0, peak = 0.0;
        for (size_t t = from; t < to; ++t)
        {
            double e[2] = { 0.0, 0.0 };
            for (int j = 0; j < 8; ++j)
            {
                const auto& source = (j % 2 == 0) ? left : right;
                const auto written = [&](long k) { return k < 1200 ? 0.0 : 0.5 * kInjection[j] * source[static_cast<size_t>(k - 1200)]; };
                e[j % 2] += 0.42 * tapSign[j] * hermite(written, static_cast<double>(t) - (kRate * lineSeconds[j] + 2.0));
            }
            const double mid = 0.5 * (e[0] + e[1]), side = 0.5 * (e[0] - e[1]);
            worst = std::max({ worst, std::fabs(audio.left[t] - (mid + c.effective * side)),
                               std::fabs(audio.right[t] - (mid - c.effective * side)) });
            peak = std::max(peak, std::fabs(mid));
        }
        EXPECT_GT(peak, 1e-3);
        // Single-precision read positions near sample 3000 are good to about 2e-4 samples.
        EXPECT_LT(worst, 1e-3 * peak) << "peak " << peak;
    }
}

// The in-loop low-pass makes highs die sooner than lows; with the corner
// raised out of the way (it is held at 0.45 x the sample rate) they decay
// alike.
TEST(ReverbTank, DampingShortensTheHighsOnly)
{
    struct Case { float brightness; double minRatio, maxRatio; };
    for (const Case c : { Case{ 0.55f, 2.5, 100.0 }, Case{ 2.0f, 0.0, 1.8 } })
    {
        SCOPED_TRACE(c.brightness);
        double rate[2];
        const float tones[2] = { 300.0f, 8000.0f };
        for (int k = 0; k < 2; ++k)
        {
            Engine reverb;
            reverb.prepare(kRate, 512);
            Params p = synthParams(1.0f, 2.0f);
            p.brightness = c.brightness;
            Stereo audio(static_cast<size_t>(0.6f * kRate));
            for (size_t i = 0; i < 4800; ++i)
                audio.left[i] = audio.right[i] = 0.3f * static_cast<float>(std::sin(2.0 * kPi * tones[k] * static_cast<double>(i) / kRate));
            runAll(reverb, audio, p);
            const auto energy = [&](double a, double b) {
                double sum = 0.0;
                for (auto i = static_cast<size_t>(a * kRate); i < static_cast<size_t>(b * kRate); ++i)
                    sum += static_cast<double>(audio.left[i]) * audio.left[i] + static_cast<double>(audio.right[i]) * audio.right[i];
                return sum;
            };
            rate[k] = 10.0 * std::log10(energy(0.3, 0.4) / energy(0.5, 0.6)) / 0.2;  // dB per second
        }
        EXPECT_GT(rate[0], 15.0);
        EXPECT_GE(rate[1] / rate[0], c.minRatio);
        EXPECT_LE(rate[1] / rate[0], c.maxRatio);
    }
}

// ---------------------------------------------------------------------------

TEST(ReverbTank, MixLinesIsTheNormalisedSylvesterHadamardMatrix)
{
    for (int column = 0; column < 8; ++column)
    {
        float x[8] = {};
        x[column] = 1.0f;
        Engine::mixLines(x);
        for (int row = 0; row < 8; ++row)
        {
            int parity = 0;
            for (int bits = row & column; bits != 0; bits >>= 1)
                parity ^= bits & 1;
            EXPECT_NEAR(x[row], (parity ? -1.0 : 1.0) / std::sqrt(8.0), 1e-7) << row << ", " << column;
        }
    }
}

struct GainCase
{
    float decay;
    float line0, line7;
};

TEST(ReverbTank, LoopGainsGiveTheRequestedRt60)
{
    const GainCase cases[] = {
        { 4.0f, 0.9507f, 0.8453f },
        { 0.3f, 0.5093f, 0.1064f },
        { 100.0f, Engine::loopGain(0, 20.0f), Engine::loopGain(7, 20.0f) },  // clamped to 20 s
        { 0.01f, Engine::loopGain(0, 0.2f), Engine::loopGain(7, 0.2f) },     // clamped to 0.2 s
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.decay);
        EXPECT_NEAR(Engine::loopGain(0, c.decay), c.line0, 5e-5f);
        EXPECT_NEAR(Engine::loopGain(7, c.decay), c.line7, 5e-5f);
        for (int j = 1; j < 8; ++j)
            EXPECT_LT(Engine::loopGain(j, c.decay), Engine::loopGain(j - 1, c.decay));  // longer lines lose more
    }
}

// The tail of a low-pitched burst (where damping costs little) falls by
// 60 dB per RT60: measured as the energy drop between two windows half an
// RT60 apart, which should be close to 30 dB.
TEST(ReverbTank, TailFallsSixtyDecibelsPerDecayTime)
{
    for (float decay : { 0.5f, 1.0f, 2.0f })
    {
        SCOPED_TRACE(decay);
        Engine reverb;
        reverb.prepare(kRate, 512);
        Params p = synthParams(1.0f, decay);
        const auto at = [](float seconds) { return static_cast<size_t>(seconds * kRate); };
        Stereo audio(at(0.4f + decay / 2.0f + 0.1f));
        Noise noise(kNoiseSeed);
        float smooth = 0.0f;
        for (size_t i = 0; i < at(0.1f); ++i)
        {
            smooth += 0.05f * (noise.next() - smooth);  // one-pole low-pass near 400 Hz
            audio.left[i] = audio.right[i] = smooth;
        }
        runAll(reverb, audio, p);

        const auto energy = [&](size_t from, size_t to) {
            double sum = 0.0;
            for (size_t i = from; i < to; ++i)
                sum += static_cast<double>(audio.left[i]) * audio.left[i] + static_cast<double>(audio.right[i]) * audio.right[i];
            return sum;
        };
        const double early = energy(at(0.3f), at(0.4f));
        const double late = energy(at(0.3f + decay / 2.0f), at(0.4f + decay / 2.0f));
        EXPECT_NEAR(10.0 * std::log10(early / late), 30.0, 3.0);
    }
}

// ---------------------------------------------------------------------------

TEST(ReverbLimiter, SatIsLinearBelowOneAndAHalfAndNeverBeyondTwo)
{
    struct Case { float v, expected; };
    const Case cases[] = {
        { 0.0f, 0.0f }, { 0.7f, 0.7f }, { -1.49f, -1.49f }, { 1.5f, 1.5f },
        { 2.0f, 1.5f + 0.5f * static_cast<float>(std::tanh(1.0)) }, { -2.0f, -1.5f - 0.5f * static_cast<float>(std::tanh(1.0)) },
        { 1e9f, 2.0f }, { -1e9f, -2.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Engine::sat(c.v), c.expected, 1e-6f) << c.v;
    EXPECT_NEAR(Engine::sat(1.5001f), 1.5001f, 1e-6f);  // continuous at the knee
}

struct HugeCase
{
    bool freezeLater;
};

// A wildly loud input cannot blow the tank up, with or without freeze: every
// value written into a line stays within 2 and the output stays finite.
// Chunks are shorter than a line, so checking the lines after each chunk sees
// every write.
TEST(ReverbLimiter, HugeInputKeepsEveryTankWriteWithinTwo)
{
    for (const HugeCase c : { HugeCase{ false }, HugeCase{ true } })
    {
        SCOPED_TRACE(c.freezeLater ? "freeze" : "no freeze");
        Engine reverb;
        reverb.prepare(kRate, 512);
        Params p = synthParams(1.0f, 20.0f);
        Stereo audio(static_cast<size_t>(2 * kRate));
        Noise noise(kNoiseSeed);
        for (size_t i = 0; i < audio.size(); ++i)
        {
            audio.left[i] = 1e6f * noise.next();
            audio.right[i] = 1e6f * noise.next();
        }
        float worstTank = 0.0f;
        bool finite = true;
        for (size_t start = 0; start < audio.size(); start += 512)
        {
            const size_t end = std::min(audio.size(), start + 512);
            p.freeze = c.freezeLater && start >= static_cast<size_t>(0.25f * kRate);
            runRange(reverb, audio, start, end, p);
            worstTank = std::max(worstTank, tankPeak(reverb));
            for (size_t i = start; i < end; ++i)
                finite = finite && std::isfinite(audio.left[i]) && std::isfinite(audio.right[i]);
        }
        EXPECT_LE(worstTank, 2.0f);
        EXPECT_GT(worstTank, 1.5f);  // the limiter was really exercised
        EXPECT_TRUE(finite);
    }
}

// Freeze removes the damping and the loss: a short reverb that would be gone
// after three seconds keeps ringing (the modulated fractional reads still
// shave a little off), and loud input played once the freeze has faded in no
// longer enters.
TEST(ReverbFreeze, FreezeHoldsTheTailAndMutesTheInput)
{
    for (const bool freeze : { false, true })
    {
        SCOPED_TRACE(freeze ? "frozen" : "not frozen");
        Engine reverb;
        reverb.prepare(kRate, 512);
        Params p = synthParams(1.0f, 0.3f);
        const auto at = [](float seconds) { return static_cast<size_t>(seconds * kRate); };
        Stereo audio(at(3.5f));
        Noise noise(kNoiseSeed);
        for (size_t i = 0; i < at(0.5f); ++i)
            audio.left[i] = audio.right[i] = 0.3f * noise.next();
        if (freeze)
            for (size_t i = at(0.6f); i < audio.size(); ++i)
                audio.left[i] = audio.right[i] = 100.0f * noise.next();
        runRange(reverb, audio, 0, at(0.5f), p);
        const double before = tankEnergy(reverb);

        p.freeze = freeze;
        runRange(reverb, audio, at(0.5f), audio.size(), p);
        const double after = tankEnergy(reverb);
        if (freeze)
        {
            EXPECT_GT(after, 0.1 * before);
            EXPECT_LT(after, 1.5 * before);
        }
        else
        {
            EXPECT_LT(after, 1e-12 * before);
        }
    }
}

// ---------------------------------------------------------------------------

struct SnapCase
{
    float mix, outputDb;
    bool enabled;
    float dryGain;  // the dry path's gain including the output gain
};

// The first call after a preparation starts at its targets: before the first
// wet sample arrives, the output is exactly the input times the target dry
// gain, from the first sample on, whatever ran before the preparation.
TEST(ReverbSmoothing, FirstCallAfterPrepareStartsAtTheTargets)
{
    const float minus6 = std::pow(10.0f, -6.0f / 20.0f);
    const SnapCase cases[] = {
        { 0.5f, 0.0f, true, 1.0f },               // rmix 1: dry and wet at unity
        { 0.8f, -6.0f, true, 0.4f * minus6 },
        { 1.0f, 0.0f, true, 0.0f },
        { 0.8f, 0.0f, false, 1.0f },              // disabled: dry at unity
        { 0.25f, 20.0f, true, std::pow(10.0f, 12.0f / 20.0f) },  // at most +12 dB
        { 0.25f, -50.0f, true, std::pow(10.0f, -36.0f / 20.0f) }, // at least -36 dB
        { 3.0f, 0.0f, true, 0.0f },               // mix at most 1
        { -1.0f, 0.0f, true, 1.0f },              // mix at least 0
    };
    for (int earlierRun = 0; earlierRun < 2; ++earlierRun)
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "mix " << c.mix << ", " << c.outputDb << " dB, earlier run " << earlierRun);
            Engine reverb;
            reverb.prepare(kRate, 512);
            Noise noise(kNoiseSeed);
            if (earlierRun == 1)
            {
                Stereo earlier(24000);
                for (size_t i = 0; i < earlier.size(); ++i)
                    earlier.left[i] = earlier.right[i] = noise.next();
                Params other = synthParams(0.3f);
                other.outputDb = 9.0f;
                runAll(reverb, earlier, other);
                reverb.prepare(kRate, 512);
            }
            Params p = synthParams(1.0f);
            p.mix = c.mix;
            p.outputDb = c.outputDb;
            p.enabled = c.enabled;
            Stereo audio(2500);
            for (size_t i = 0; i < audio.size(); ++i)
            {
                audio.left[i] = noise.next();
                audio.right[i] = noise.next();
            }
            const Stereo input = audio;
            runAll(reverb, audio, p);
            float worst = 0.0f;
            for (size_t i = 0; i < audio.size(); ++i)
                worst = std::max({ worst, std::fabs(audio.left[i] - c.dryGain * input.left[i]),
                                   std::fabs(audio.right[i] - c.dryGain * input.right[i]) });
            EXPECT_LT(worst, 1e-5f);
        }
}

TEST(ReverbSmoothing, EmptyCallOnlyPerformsThePendingSnap)
{
    for (int n : { 0, -4 })
    {
        SCOPED_TRACE(n);
        Engine reverb;
        reverb.prepare(kRate, 512);
        float phases[8];
        std::copy(std::begin(reverb.lfoPhase), std::end(reverb.lfoPhase), phases);

        Params p = synthParams(0.6f);
        p.outputDb = -6.0f;
        reverb.run(nullptr, nullptr, n, p);
        EXPECT_FALSE(reverb.firstRun);
        EXPECT_EQ(reverb.inGain, 1.0f);
        EXPECT_EQ(reverb.freezeAmt, 0.0f);
        EXPECT_FLOAT_EQ(reverb.outGain, std::pow(10.0f, -6.0f / 20.0f));
        EXPECT_FLOAT_EQ(reverb.mixAmt, 0.3f);
        EXPECT_FLOAT_EQ(reverb.widthAmt, 1.3f);
        EXPECT_EQ(reverb.enabledAmt, 1.0f);
        EXPECT_FLOAT_EQ(reverb.predelaySamples, 1201.0f);

        // Once snapped, an empty call moves nothing.
        Params other = synthParams(0.0f);
        other.freeze = true;
        other.predelayMs = 100.0f;
        reverb.run(nullptr, nullptr, n, other);
        EXPECT_EQ(reverb.inGain, 1.0f);
        EXPECT_EQ(reverb.freezeAmt, 0.0f);
        EXPECT_FLOAT_EQ(reverb.mixAmt, 0.3f);
        EXPECT_EQ(reverb.enabledAmt, 1.0f);
        EXPECT_FLOAT_EQ(reverb.predelaySamples, 1201.0f);
        for (int j = 0; j < 8; ++j)
        {
            EXPECT_EQ(reverb.lfoPhase[j], phases[j]);
            EXPECT_EQ(reverb.tankLine[j].writeIndex(), 0);
        }
        EXPECT_EQ(reverb.predelayLine[0].writeIndex(), 0);
    }
}

// After the first call the controls glide: 20 ms for the gains, the mix,
// width, freeze and switch, 100 ms for the pre-delay. One time constant after
// a change, 1 - 1/e of the step is covered.
TEST(ReverbSmoothing, ControlsGlideWithTheirTimeConstants)
{
    struct Case
    {
        const char* name;
        void (*change)(Params&);
        float Engine::*control;
        float from, to;
        float seconds;
    };
    const Case cases[] = {
        { "freeze: input", [](Params& p) { p.freeze = true; }, &Engine::inGain, 1.0f, 0.0f, 0.02f },
        { "freeze: amount", [](Params& p) { p.freeze = true; }, &Engine::freezeAmt, 0.0f, 1.0f, 0.02f },
        { "disable: input", [](Params& p) { p.enabled = false; }, &Engine::inGain, 1.0f, 0.0f, 0.02f },
        { "disable: switch", [](Params& p) { p.enabled = false; }, &Engine::enabledAmt, 1.0f, 0.0f, 0.02f },
        { "mix", [](Params& p) { p.mix = 0.0f; }, &Engine::mixAmt, 0.5f, 0.0f, 0.02f },
        { "width", [](Params& p) { p.width = 0.3f; }, &Engine::widthAmt, 1.3f, 0.3f, 0.02f },
        { "output", [](Params& p) { p.outputDb = -20.0f; }, &Engine::outGain, 1.0f, 0.1f, 0.02f },
        { "pre-delay", [](Params& p) { p.predelayMs = 50.0f; }, &Engine::predelaySamples, 1201.0f, 2401.0f, 0.1f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Engine reverb;
        reverb.prepare(kRate, 4800);
        Params p = synthParams(1.0f);
        reverb.run(nullptr, nullptr, 0, p);  // snap to the starting values
        ASSERT_NEAR(reverb.*c.control, c.from, 1e-4f);

        c.change(p);
        const auto n = static_cast<size_t>(c.seconds * kRate);
        Stereo audio(n);
        runAll(reverb, audio, p);
        const float expected = c.to + (c.from - c.to) * std::exp(-1.0f);
        EXPECT_NEAR(reverb.*c.control, expected, 1e-3f * std::fabs(c.from - c.to));
    }
}

// rmix 0: once the 20 ms smoothing has settled the input passes bit for bit,
// while the tail that was ringing keeps going unheard inside the tank.
TEST(ReverbSmoothing, RmixZeroPassesTheDrySignalExactlyOnceSettled)
{
    Engine reverb;
    reverb.prepare(kRate, 512);
    Stereo audio(static_cast<size_t>(2 * kRate));
    Noise noise(kNoiseSeed);
    for (size_t i = 0; i < audio.size(); ++i)
    {
        // Keep samples away from zero so a stray wet residue could not hide below their precision.
        const float u = noise.next();
        audio.left[i] = (u < 0.0f ? -0.05f : 0.05f) + 0.9f * u;
        audio.right[i] = -audio.left[i] * 0.7f;
    }
    const Stereo input = audio;
    runRange(reverb, audio, 0, static_cast<size_t>(kRate), synthParams(0.6f));
    runRange(reverb, audio, static_cast<size_t>(kRate), audio.size(), synthParams(0.0f));

    size_t mismatches = 0;
    for (size_t i = static_cast<size_t>(1.5f * kRate); i < audio.size(); ++i)
        mismatches += (audio.left[i] != input.left[i]) + (audio.right[i] != input.right[i]);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(tankPeak(reverb), 1e-3f);  // still ringing, unheard
}

// With `right` null the left input feeds both sides and only the left output
// is written: identical to a stereo run whose right input copies the left.
TEST(ReverbMono, NullRightMatchesStereoRunWithEqualChannels)
{
    Engine mono, stereo;
    mono.prepare(kRate, 512);
    stereo.prepare(kRate, 512);
    Stereo monoAudio(static_cast<size_t>(kRate)), stereoAudio(static_cast<size_t>(kRate));
    Noise noise(kNoiseSeed);
    for (size_t i = 0; i < monoAudio.size(); ++i)
    {
        const float x = i < 4800 ? noise.next() : 0.0f;
        monoAudio.left[i] = stereoAudio.left[i] = stereoAudio.right[i] = x;
        monoAudio.right[i] = 7.0f;  // must be neither read nor written
    }
    const Params p = synthParams(0.8f);
    runRange(mono, monoAudio, 0, monoAudio.size(), p, true);
    runRange(stereo, stereoAudio, 0, stereoAudio.size(), p);

    EXPECT_EQ(monoAudio.left, stereoAudio.left);
    EXPECT_TRUE(std::all_of(monoAudio.right.begin(), monoAudio.right.end(), [](float v) { return v == 7.0f; }));
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(mono.tankLine[j].samples(), stereo.tankLine[j].samples());
    EXPECT_GT(tankPeak(mono), 1e-3f);
}

}  // namespace

// ---------------------------------------------------------------------------
// Resting. A reverb that holds nothing steps only its modulation and its
// smoothing: switched off and fed anything, or switched on and fed +0 while it
// holds nothing but +0. Either way it must give the staged path's samples, to
// the bit, through the silence and whatever follows it.

namespace
{

struct Span
{
    int samples;
    enum { plusZero, minusZero, noise } fill;
    float rmix;
    float outputDb;
    bool placeFirst;  // placed on a timeline before the span, as at a transport start
};

struct RestCase
{
    const char* name;
    bool mono;
    std::vector<Span> spans;
};

uint32_t bitsOf(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

TEST(ReverbResting, RestingThroughSilenceGivesTheStagedPathsSamples)
{
    const RestCase cases[] = {
        { "on from the start, then sound", false,
          { { 9000, Span::plusZero, 0.3f, 0.0f, false }, { 3000, Span::noise, 0.3f, 0.0f, false },
            { 20000, Span::plusZero, 0.3f, 0.0f, false } } },
        { "mix and level gliding in the silence", false,
          { { 4000, Span::plusZero, 0.9f, 0.0f, false }, { 4000, Span::plusZero, 0.2f, -6.0f, false },
            { 2000, Span::noise, 0.5f, 3.0f, false } } },
        { "switched on in the silence: the input fades in at rest", false,
          { { 5000, Span::plusZero, 0.0f, 0.0f, false }, { 300, Span::plusZero, 0.6f, 0.0f, false },
            { 4000, Span::noise, 0.6f, 0.0f, false } } },
        { "mono", true,
          { { 7000, Span::plusZero, 0.4f, 0.0f, false }, { 2500, Span::noise, 0.4f, 0.0f, false } } },
        { "-0 coming in is not +0", false,
          { { 3000, Span::minusZero, 0.4f, 0.0f, false }, { 14000, Span::plusZero, 0.4f, 0.0f, false },
            { 2000, Span::plusZero, 0.4f, 0.0f, false }, { 2000, Span::noise, 0.4f, 0.0f, false } } },
        { "a rung-out tail cleared where a timeline places it", false,
          { { 2000, Span::noise, 0.4f, 0.0f, false }, { 48000 * 8, Span::plusZero, 0.4f, 0.0f, false },
            { 6000, Span::plusZero, 0.4f, 0.0f, true }, { 2000, Span::noise, 0.4f, 0.0f, false } } },
    };

    for (const auto& c : cases)
    {
        Engine resting, staged;
        resting.prepare(kRate, 512);
        staged.prepare(kRate, 512);
        staged.restingAllowed = false;
        Noise noise(kNoiseSeed);
        int64_t timeline = 0;
        bool restedOn = false;  // switched on, holding and fed nothing but +0
        for (const auto& span : c.spans)
        {
            Stereo a(static_cast<size_t>(span.samples));
            for (size_t i = 0; i < a.size(); ++i)
            {
                const float v = span.fill == Span::noise ? 0.5f * noise.next() : span.fill == Span::minusZero ? -0.0f : 0.0f;
                a.left[i] = v;
                a.right[i] = span.fill == Span::noise ? 0.5f * noise.next() : v;
            }
            Stereo b = a;
            Params p = synthParams(span.rmix, 1.0f);
            p.outputDb = span.outputDb;
            if (span.placeFirst)
            {
                ASSERT_TRUE(resting.holdsNothingAudible()) << c.name << ": the tail has not rung out";
                resting.placeAt(timeline);
                staged.placeAt(timeline);
            }
            restedOn = restedOn || (p.enabled && span.fill == Span::plusZero && resting.holdsOnlyPositiveZeros());
            runRange(resting, a, 0, a.size(), p, c.mono);
            runRange(staged, b, 0, b.size(), p, c.mono);
            for (size_t i = 0; i < a.size(); ++i)
            {
                ASSERT_EQ(bitsOf(a.left[i]), bitsOf(b.left[i])) << c.name << ": left, sample " << timeline + (int64_t) i;
                if (!c.mono)
                {
                    ASSERT_EQ(bitsOf(a.right[i]), bitsOf(b.right[i])) << c.name << ": right, sample " << timeline + (int64_t) i;
                }
            }
            timeline += span.samples;
        }
        EXPECT_TRUE(restedOn) << c.name << ": the reverb never rested switched on";
    }
}
