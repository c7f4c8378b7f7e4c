// The render call: filter coefficients, voice gain, LFO, output stage, the
// non-finite guard, containment of non-finite settings, chunked effects and
// determinism.

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velour;
using velour::test::allFinite;
using velour::test::makeEngine;
using velour::test::peakOf;
using velour::test::render;
using velour::test::skip;
using velour::test::Stereo;

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The sum runs in double so that tens of thousands of small squares don't lose precision. The
// buffer must not be empty, because a size of zero would give 0/0, a NaN.
double rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// The comparison is exact: -0.0 counts as zero, while a NaN counts as non-zero because it differs
// from everything. The right channel is indexed with the left channel's size, so both must have
// the same length, as render() makes them.
bool anyNonZero(const Stereo& s)
{
    for (size_t i = 0; i < s.left.size(); ++i)
        if (s.left[i] != 0.0f || s.right[i] != 0.0f)
            return true;
    return false;
}
}  // namespace

// ---- Filter --------------------------------------------------------------------------

TEST(EngineFilter, CoefficientsAtDefaults)
{
    auto engine = makeEngine(48000.0);
    // One sample has to be rendered first, because the smoothed cutoff only jumps to its setting
    // in the first call after prepare; until then it holds 13, which is 8192 Hz.
    skip(*engine, 1);
    // The smoothed cutoff starts at log2(9000) after preparation.
    const dsp::SvfCoefficients c = dsp::svfCoefficients(std::exp2(engine->cutoffLog2), dsp::svfDamping(0.1f), 48000.0f);
    // The figures fit a tangent-warped state-variable filter: g = tan(pi * 9000 / 48000) =
    // 0.668179, a1 = 1 / (1 + g * (g + k)) = 0.376525, a2 = g * a1 and a3 = g * a2.
    EXPECT_NEAR(c.g, 0.668179f, 1e-6f);
    EXPECT_NEAR(c.k, 1.81f, 1e-6f);
    EXPECT_NEAR(c.a1, 0.376525f, 1e-6f);
    EXPECT_NEAR(c.a2, 0.251586f, 1e-6f);
    EXPECT_NEAR(c.a3, 0.168104f, 1e-6f);
}

TEST(EngineFilter, CutoffIsClampedToSixteenHzAndFortyFivePercentOfTheRate)
{
    struct Case
    {
        float cutoffHz;
        float sampleRate;
        float expected;
    };
    // The upper limit follows the sample rate: 0.45 * 44100 = 19845 and 0.45 * 48000 = 21600. The
    // third row asks for 0.3125 Hz and is raised to 16. A NaN has to land on the lower limit and
    // an infinity on the upper one, so neither gets into the coefficients.
    const Case cases[] = {
        { 20000.0f, 44100.0f, 19845.0f },
        { 30000.0f, 48000.0f, 21600.0f },
        { 20.0f * 0.015625f, 48000.0f, 16.0f },  // 20 Hz six octaves down (fenv -1 at full level)
        { 1000.0f, 48000.0f, 1000.0f },
        { 16.0f, 48000.0f, 16.0f },
        { kNaN, 48000.0f, 16.0f },
        { kInf, 48000.0f, 21600.0f },
    };
    for (const Case& c : cases)
    {
        const dsp::SvfCoefficients k = dsp::svfCoefficients(c.cutoffHz, 1.0f, c.sampleRate);
        EXPECT_FLOAT_EQ(k.cutoff, c.expected) << c.cutoffHz << " Hz at " << c.sampleRate;
        EXPECT_TRUE(std::isfinite(k.g) && std::isfinite(k.a1));
    }
}

// Runs each filter type for one second at full resonance while a 20 Hz sine LFO and the envelope
// both push the cutoff around. Two notes two octaves apart take voices 0 and 1.
TEST(EngineFilter, FullResonanceWithWildSweepsStaysStable)
{
    const float types[] = { 0.0f, 1.0f, 2.0f };
    for (float type : types)
    {
        auto engine = makeEngine();
        engine->settings[param::ftype] = type;
        engine->settings[param::reso] = 1.0f;
        engine->settings[param::fenv] = 1.0f;
        engine->settings[param::lcut] = 1.0f;
        engine->settings[param::lshape] = 0.0f;
        engine->settings[param::lrate] = 20.0f;
        engine->settings[param::cutoff] = 200.0f;
        engine->noteOn(48, 1.0f);
        engine->noteOn(72, 1.0f);
        const Stereo out = render(*engine, 48000);
        EXPECT_TRUE(allFinite(out)) << "type " << type;
        // The guard would have stopped the voices had the filter blown up.
        EXPECT_TRUE(engine->voices[0].active && engine->voices[1].active) << "type " << type;
        // The output can't show a growing filter, since the soft clipper keeps it within -1 to 1.
        // The states are therefore bounded directly, in every voice.
        for (const Voice& v : engine->voices)
            for (float s : v.filterState)
                EXPECT_LT(std::fabs(s), 100.0f);
    }
}

// ---- Voice gain ------------------------------------------------------------------------

TEST(EngineRender, VoiceGainFollowsModeAndVelocity)
{
    // At -30 dB the soft clipper is all but linear, so output levels compare
    // like the voice gains: 0.45 poly, 0.8 mono, times 0.6 + 0.4 * velocity.
    struct Case
    {
        float vmode;
        float velocity;
        double expectedRatio;
    };
    // Ratios are relative to the first row, so that row must stay poly at full velocity. The last
    // one is 0.8 / 0.45 for mono times 0.6 + 0.4 * 0.5 = 0.8 for velocity, about 1.42. Velocity 0
    // still has to sound, at 0.6 of the reference.
    const Case cases[] = { { 0.0f, 1.0f, 1.0 }, { 1.0f, 1.0f, 0.8 / 0.45 }, { 0.0f, 0.0f, 0.6 }, { 1.0f, 0.5f, 0.8 / 0.45 * 0.8 } };
    double reference = 0.0;
    for (const Case& c : cases)
    {
        auto engine = makeEngine();
        engine->settings[param::volume] = -30.0f;
        engine->settings[param::rmix] = 0.0f;
        engine->settings[param::vmode] = c.vmode;
        engine->noteOn(60, c.velocity);
        const double level = rms(render(*engine, 24000).left);
        // Zero marks the reference as not yet taken, so the first case is compared with itself and
        // gives a ratio of 1.
        if (reference == 0.0)
            reference = level;
        // The tolerance scales with the expected ratio, which allows every case the same relative
        // error of 0.5 percent.
        EXPECT_NEAR(level / reference, c.expectedRatio, 5e-3 * c.expectedRatio) << "vmode " << c.vmode << " velocity " << c.velocity;
    }
}

// ---- LFO --------------------------------------------------------------------------------

TEST(EngineLfo, SquareEdgesAreSoftenedOverAboutFiftySamples)
{
    auto engine = makeEngine();
    engine->settings[param::lshape] = 2.0f;
    engine->settings[param::lrate] = 1.0f;
    // At 1 Hz the phase moves 1/48000 per sample, so from zero it stands at 23999/48000 after the
    // first skip and crosses 0.5 on the next sample.
    engine->lfo.phase = 0.0f;
    skip(*engine, 23999);  // phase just below 0.5: the raw value is still +1
    ASSERT_NEAR(engine->lfo.value, 1.0f, 1e-4f);
    skip(*engine, 50);
    // Fifty samples after the edge: 1 - 2 (1 - 0.98^50) of the way to -1.
    EXPECT_NEAR(engine->lfo.value, 1.0f - 2.0f * (1.0f - std::pow(0.98f, 50.0f)), 0.05f);
    // 550 samples past the edge the remaining distance is 2 * 0.98^550, about 3e-5, which is
    // inside the tolerance below.
    skip(*engine, 500);
    EXPECT_NEAR(engine->lfo.value, -1.0f, 1e-4f);
}

// Counts the changes of the held value, then replays the generator from the saved state by the
// same number of steps. Equal end states show that each change took one draw and that no draw went
// by without a visible change.
TEST(EngineLfo, SampleAndHoldDrawsOncePerCycle)
{
    auto engine = makeEngine();
    engine->settings[param::lshape] = 3.0f;
    engine->settings[param::lrate] = 10.0f;
    engine->lfo.phase = 0.0f;
    const uint32_t seed = engine->lfo.random;
    int changes = 0;
    float held = engine->lfo.sampleHold;
    for (int i = 0; i < 48000; ++i)
    {
        // Single-sample steps keep two draws from falling between two looks at the held value.
        skip(*engine, 1);
        if (engine->lfo.sampleHold != held)
        {
            ++changes;
            held = engine->lfo.sampleHold;
        }
    }
    // 48000 samples at 10 Hz make ten cycles; the margin of one allows for rounding in the
    // accumulated phase, which can move a wrap across the end of the run.
    EXPECT_NEAR(changes, 10, 1);
    uint32_t expected = seed;
    for (int i = 0; i < changes; ++i)
        expected = dsp::xorshiftStep(expected);
    EXPECT_EQ(engine->lfo.random, expected);
}

TEST(EngineLfo, TriangleAndSineShapes)
{
    struct Case
    {
        float shape;
        float phase;  // after the step
        float expected;
    };
    // The triangle starts at -1, crosses zero at a quarter, peaks at half and crosses zero again
    // at three quarters. The sine has its extremes at the quarters.
    const Case cases[] = { { 1.0f, 0.5f, 1.0f }, { 1.0f, 0.25f, 0.0f }, { 1.0f, 0.75f, 0.0f },
                           { 0.0f, 0.25f, 1.0f }, { 0.0f, 0.75f, -1.0f } };
    for (const Case& c : cases)
    {
        auto engine = makeEngine();
        engine->settings[param::lshape] = c.shape;
        engine->settings[param::lrate] = 1.0f;
        // The LFO advances its phase before it computes the value, so the start lies one step of
        // 1/48000 earlier and the single rendered sample lands on the listed phase.
        engine->lfo.phase = c.phase - 1.0f / 48000.0f;
        skip(*engine, 1);
        EXPECT_NEAR(engine->lfo.value, c.expected, 1e-3f) << "shape " << c.shape << " phase " << c.phase;
    }
}

// ---- Output stage ----------------------------------------------------------------------

TEST(EngineOutput, SoftClipperValues)
{
    // The values fit x * (27 + x^2) / (27 + 9 * x^2): for 1 that is 28 / 36 = 0.7778, for 2 it is
    // 62 / 63 = 0.9841. The curve reaches 1 at an input of 3 and has to stay flat beyond, where
    // the bare formula would rise again.
    const std::pair<float, float> cases[] = { { 0.0f, 0.0f },  { 0.5f, 0.4658f },  { 1.0f, 0.7778f },  { 2.0f, 0.9841f },
                                              { 3.0f, 1.0f },  { 10.0f, 1.0f },    { -2.0f, -0.9841f }, { -10.0f, -1.0f } };
    for (const auto& [in, out] : cases)
        EXPECT_NEAR(softClip(in), out, 5e-5f) << in;
}

// Smoothed values must not glide up from their idle state on the first call. The gain goes from 0
// straight to 10^(-6/20) = 0.501187, the default volume of -6 dB.
TEST(EngineOutput, FirstCallAfterPrepareStartsAtTheTargets)
{
    auto engine = makeEngine();
    EXPECT_EQ(engine->outputGain, 0.0f);
    EXPECT_EQ(engine->cutoffLog2, 13.0f);
    skip(*engine, 1);
    EXPECT_NEAR(engine->outputGain, 0.501187f, 1e-6f);
    EXPECT_NEAR(engine->cutoffLog2, std::log2(9000.0f), 1e-5f);
}

TEST(EngineOutput, GainGlidesToTheNewVolume)
{
    auto engine = makeEngine();
    // Set before the first call, so the gain starts at 1 without a glide and the later change to
    // -6 dB is the only movement measured.
    engine->settings[param::volume] = 0.0f;
    skip(*engine, 64);
    ASSERT_NEAR(engine->outputGain, 1.0f, 1e-6f);
    engine->settings[param::volume] = -6.0f;
    // 0.004 * 48000 = 192 samples, after which 1/e of the distance is left: 0.501187 + 0.498813 *
    // 0.3679, about 0.685.
    skip(*engine, 192);  // one 4 ms time constant
    EXPECT_NEAR(engine->outputGain, 0.501187f + (1.0f - 0.501187f) * std::exp(-1.0f), 2e-3f);
    skip(*engine, 4800);
    // A single-precision one-pole stops moving once factor * distance falls
    // below half an ULP, here about 6e-6 short of the target.
    EXPECT_NEAR(engine->outputGain, 0.501187f, 1e-5f);
}

TEST(EngineOutput, EmptyCallDecaysThePeakMeter)
{
    auto engine = makeEngine();
    engine->peakLevel = 0.5f;
    float dummy = 0.0f;
    // With a length of zero no sample is touched, so one variable can serve as both channels. The
    // meter still takes its step per call: 0.5 * 0.9 = 0.45.
    engine->process(&dummy, &dummy, 0);
    EXPECT_FLOAT_EQ(engine->peakLevel, 0.45f);
}

TEST(EngineOutput, SilenceIsExactZerosAndThePeakDecays)
{
    auto engine = makeEngine();
    engine->peakLevel = 1.0f;
    for (int call = 0; call < 20; ++call)
    {
        // Block size and length are equal, so each render is one process call and the meter decays
        // exactly 20 times, to about 0.12. Smaller blocks would add decay steps.
        const Stereo out = render(*engine, 256, 256);
        EXPECT_FALSE(anyNonZero(out));
    }
    EXPECT_NEAR(engine->peakLevel, std::pow(0.9f, 20.0f), 1e-6f);
}

TEST(EngineOutput, PeakMeterHoldsTheLargestOutputSample)
{
    auto engine = makeEngine();
    engine->noteOn(60, 1.0f);
    skip(*engine, 24000);
    const float before = engine->peakLevel;
    // Has to be a single process call as well, since the expected value applies the 0.9 decay once
    // to the earlier peak.
    const Stereo out = render(*engine, 512, 512);
    EXPECT_FLOAT_EQ(engine->peakLevel, std::max(0.9f * before, peakOf(out)));
    EXPECT_GT(peakOf(out), 0.0f);
    EXPECT_LE(peakOf(out), 1.0f);
}

// ---- Non-finite values --------------------------------------------------------------------

TEST(EngineGuard, NonFiniteMixSilencesThatSampleAndLaterNotesSoundAgain)
{
    auto engine = makeEngine();
    // Effects off and the output passes dry, so silence in the voices is exact silence.
    engine->settings[param::rmix] = 0.0f;
    engine->settings[param::dmix] = 0.0f;
    engine->noteOn(60, 1.0f);
    // Proves the note is audible first; otherwise the silence expected after the NaN would mean
    // nothing.
    ASSERT_TRUE(anyNonZero(render(*engine, 4800)));

    // The first note sits in voice 0, so this puts the NaN into a sounding voice and it reaches
    // the mix with the very next sample.
    engine->voices[0].filterState[1] = kNaN;
    const Stereo hit = render(*engine, 256);
    EXPECT_TRUE(allFinite(hit));
    EXPECT_EQ(hit.left[0], 0.0f);
    EXPECT_EQ(hit.right[0], 0.0f);
    EXPECT_FALSE(anyNonZero(hit));  // the hard stop silenced everything
    EXPECT_FALSE(engine->voices[0].active);

    // The next note lands on the same voice; its filter must not carry the NaN.
    engine->noteOn(62, 1.0f);
    ASSERT_EQ(engine->voices[0].note, 62);
    const Stereo after = render(*engine, 4800);
    EXPECT_TRUE(allFinite(after));
    EXPECT_TRUE(anyNonZero(after));
    EXPECT_TRUE(engine->voices[0].active);
}

TEST(EngineGuard, NonFiniteVelocityIsContained)
{
    auto engine = makeEngine();
    // The note is accepted, but its voice must be stopped during the render below, and a normal
    // note must then be able to use voice 0 again.
    engine->noteOn(60, kNaN);
    const Stereo out = render(*engine, 1024);
    EXPECT_TRUE(allFinite(out));
    EXPECT_FALSE(engine->voices[0].active);
    engine->noteOn(60, 1.0f);
    EXPECT_TRUE(allFinite(render(*engine, 4800)));
    EXPECT_TRUE(engine->voices[0].active);
}

// Each case renders two engines with the same notes, one with a single non-finite setting and one
// with that setting at its default. The outputs must match bit for bit, so a replacement that is
// merely finite isn't enough.
TEST(EngineGuard, NonFiniteSettingsActLikeTheirDefaults)
{
    struct Case
    {
        int index;
        float value;
    };
    const Case cases[] = {
        { param::src, kNaN },     { param::pos, kInf },     { param::spray, -kInf }, { param::size, kNaN },
        { param::density, kInf }, { param::window, kNaN },  { param::reverse, kNaN }, { param::pscat, kInf },
        { param::width, kNaN },   { param::oct, -kInf },    { param::fine, kNaN },   { param::glide, kInf },
        { param::cutoff, kNaN },  { param::reso, kInf },    { param::fenv, kNaN },   { param::aa, kNaN },
        { param::as, kInf },      { param::ar, kNaN },      { param::lshape, kInf }, { param::lrate, kNaN },
        { param::lsize, kInf },   { param::vmode, kNaN },   { param::dmix, kNaN },   { param::rmix, kInf },
        { param::rsize, kNaN },   { param::volume, kInf },
    };
    const auto defaults = defaultSettings();
    for (const Case& c : cases)
    {
        auto poisoned = makeEngine();
        auto reference = makeEngine();
        poisoned->settings[c.index] = c.value;
        reference->settings[c.index] = defaults[static_cast<size_t>(c.index)];
        for (auto* e : { poisoned.get(), reference.get() })
        {
            e->noteOn(60, 1.0f);
            e->noteOn(67, 0.8f);
        }
        const Stereo a = render(*poisoned, 9600);
        const Stereo b = render(*reference, 9600);
        EXPECT_TRUE(allFinite(a)) << paramTable()[static_cast<size_t>(c.index)].id;
        EXPECT_TRUE(a.left == b.left && a.right == b.right) << paramTable()[static_cast<size_t>(c.index)].id;
        // Two silent engines would also compare equal, so the output has to contain sound.
        EXPECT_TRUE(anyNonZero(a)) << paramTable()[static_cast<size_t>(c.index)].id;
    }
}

TEST(EngineGuard, EverySettingNonFiniteAtOnceStillSounds)
{
    auto engine = makeEngine();
    for (float& s : engine->settings)
        s = kNaN;
    engine->noteOn(60, 1.0f);
    const Stereo out = render(*engine, 9600);
    EXPECT_TRUE(allFinite(out));
    EXPECT_TRUE(anyNonZero(out));
}

// ---- Calls of any length, determinism ------------------------------------------------------

TEST(EngineRender, OneLongCallMatchesManyShortOnes)
{
    // Prepared for 64-sample blocks; a 3000-sample call must go to the reverb
    // in pieces its scratch buffer can hold.
    auto whole = makeEngine(48000.0, 64);
    auto pieces = makeEngine(48000.0, 64);
    for (auto* e : { whole.get(), pieces.get() })
    {
        e->settings[param::rmix] = 1.0f;
        e->settings[param::dmix] = 1.0f;
        e->noteOn(60, 1.0f);
    }
    // One call of 3000 samples against 60 calls of 50. Neither 3000 nor 50 is a multiple of 64, so
    // the internal pieces fall at different places in the two engines, and exact equality means no
    // audible state may depend on where a call ends.
    const Stereo a = render(*whole, 3000, 3000);
    const Stereo b = render(*pieces, 3000, 50);
    EXPECT_TRUE(a.left == b.left && a.right == b.right);
    EXPECT_TRUE(anyNonZero(a));
}

// The settings bring in random choices, such as the sample-and-hold LFO. The engines render in
// turn, so a generator shared between them would make the outputs drift apart; each needs its own
// state with the same start.
TEST(EngineRender, SameNotesGiveIdenticalOutput)
{
    auto a = makeEngine();
    auto b = makeEngine();
    for (auto* e : { a.get(), b.get() })
    {
        e->settings[param::pscat] = 7.0f;
        e->settings[param::quant] = 2.0f;
        e->settings[param::reverse] = 0.5f;
        e->settings[param::lshape] = 3.0f;
        e->settings[param::lrate] = 5.0f;
        e->settings[param::lpos] = 0.5f;
        e->settings[param::dmix] = 0.7f;
    }
    Stereo outA, outB;
    for (int step = 0; step < 6; ++step)
    {
        for (auto* e : { a.get(), b.get() })
        {
            e->noteOn(55 + 3 * step, 0.2f + 0.1f * static_cast<float>(step));
            // From the third step on, the note started two steps earlier is released: step 2 plays
            // 61 and releases 55. Held and releasing notes therefore overlap.
            if (step > 1)
                e->noteOff(55 + 3 * (step - 2));
        }
        // 3000 samples in blocks of 333 give nine full calls and one of 3 samples, so a very short
        // call is covered in each step.
        const Stereo pa = render(*a, 3000, 333);
        const Stereo pb = render(*b, 3000, 333);
        outA.left.insert(outA.left.end(), pa.left.begin(), pa.left.end());
        outB.left.insert(outB.left.end(), pb.left.begin(), pb.left.end());
        outA.right.insert(outA.right.end(), pa.right.begin(), pa.right.end());
        outB.right.insert(outB.right.end(), pb.right.begin(), pb.right.end());
    }
    EXPECT_TRUE(outA.left == outB.left && outA.right == outB.right);
    EXPECT_TRUE(anyNonZero(outA));
}
