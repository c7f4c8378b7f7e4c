// Ping-pong echo: delay time and glide, alternation, band limiting of the
// repeats, saturation, silence at dmix 0 and robustness.

#include "fx/Echo.h"

#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace
{

using velour::test::Noise;
using velour::test::Stereo;
constexpr uint32_t kNoiseSeed = 22222;
using fernwood::echo::Engine;
using fernwood::echo::Settings;

constexpr double kPi = 3.14159265358979323846;

// The record the synth builds from its tempo and dmix.
Settings settingsFor(float bpm, float dmix)
{
    Settings s;
    s.delaySeconds = fernwood::echo::delaySecondsForTempo(bpm);
    s.feedback = 0.45f;
    s.mix = std::clamp(0.5f * dmix, 0.0f, 1.0f);
    s.width = 1.2f;
    s.on = dmix > 0.001f ? 1.0f : 0.0f;
    return s;
}

// Runs [from, to) through the echo in blocks, as the synth would.
void processRange(Engine& echo, Stereo& audio, size_t from, size_t to, const Settings& s, int block = 512)
{
    for (size_t start = from; start < to; start += static_cast<size_t>(block))
    {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), to - start));
        echo.process(audio.left.data() + start, audio.right.data() + start, n, s);
    }
}

void processAll(Engine& echo, Stereo& audio, const Settings& s) { processRange(echo, audio, 0, audio.size(), s); }

// The starting phase that makes an oscillator reach `phase` at output sample
// `sample` (phases advance before use: sample i sees phase0 + (i + 1) * hz / rate).
float phaseReaching(float phase, int sample, float hz, float rate)
{
    const double cycles = (sample + 1) * static_cast<double>(hz / rate);
    const double start = phase - (cycles - std::floor(cycles));
    return static_cast<float>(start < 0.0 ? start + 1.0 : start);
}

void parkModulation(Engine& echo, float wowPhase, float flutterPhase, int sample)
{
    echo.modPhase[0] = phaseReaching(wowPhase, sample, Engine::kWowHz, echo.sampleRate);
    echo.modPhase[1] = phaseReaching(flutterPhase, sample, Engine::kFlutterHz, echo.sampleRate);
}

// Reference Catmull-Rom read of `line` at fractional index `pos`.
float catmullRom(const std::vector<float>& line, double pos)
{
    const auto size = static_cast<long>(line.size());
    const long j = static_cast<long>(std::floor(pos));
    const auto at = [&](long k) { return static_cast<double>(line[static_cast<size_t>(((k % size) + size) % size)]); };
    const double f = pos - static_cast<double>(j);
    const double ym = at(j - 1), y0 = at(j), y1 = at(j + 1), y2 = at(j + 2);
    return static_cast<float>(y0 + f * (0.5 * (y1 - ym) + f * ((ym - 2.5 * y0 + 2.0 * y1 - 0.5 * y2) + f * (0.5 * (y2 - ym) + 1.5 * (y0 - y1)))));
}

// A tone burst (hz = 0: a DC step) with short raised-cosine edges.
void writeBurst(Stereo& audio, float hz, float amplitude, int length, float rate)
{
    const int edge = 240;
    for (int i = 0; i < length; ++i)
    {
        float envelope = 1.0f;
        if (i < edge) envelope = 0.5f - 0.5f * std::cos(static_cast<float>(kPi) * i / edge);
        if (i >= length - edge) envelope = 0.5f - 0.5f * std::cos(static_cast<float>(kPi) * (length - 1 - i) / edge);
        const float tone = hz > 0.0f ? std::sin(2.0f * static_cast<float>(kPi) * hz * i / rate) : 1.0f;
        audio.left[static_cast<size_t>(i)] = audio.right[static_cast<size_t>(i)] = amplitude * envelope * tone;
    }
}

float rms(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(to - from)));
}

// Closed-form magnitude of the recirculation band (3.5 kHz one-pole low-pass,
// minus its 80 Hz one-pole low-passed copy) at `hz`.
double bandGain(double hz, double rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * hz / rate);
    const double aTone = 1.0 - std::exp(-2.0 * kPi * std::min(0.45 * rate, 3530.142) / rate);
    const double aLow = 1.0 - std::exp(-2.0 * kPi * 80.0 / rate);
    const std::complex<double> tone = aTone / (1.0 - (1.0 - aTone) * z1);
    const std::complex<double> low = aLow / (1.0 - (1.0 - aLow) * z1);
    return std::abs(tone * (1.0 - low));
}

constexpr float kRate = 48000.0f;

// ---------------------------------------------------------------------------

struct TempoCase
{
    float bpm;
    float seconds;
};

TEST(EchoTempo, DelayIsThreeQuartersOfABeatWithinLimits)
{
    const TempoCase cases[] = {
        { 120.0f, 0.375f }, { 90.0f, 0.5f }, { 18.75f, 2.4f }, { 10.0f, 2.4f },  // 4.5 s capped at 2.4
        { 0.0f, 2.4f },                                                            // no tempo: longest
        { 6000.0f, 0.0075f }, { 9000.0f, 0.005f }, { 12000.0f, 0.005f },           // under 5 ms: 5 ms
    };
    for (const auto& c : cases)
        EXPECT_NEAR(fernwood::echo::delaySecondsForTempo(c.bpm), c.seconds, 1e-6f) << "bpm " << c.bpm;
}

struct ImpulseCase
{
    float rate;
    float bpm;
    float priorBpm;  // > 0: run at this tempo, then prepare again before the impulse
    int delay;       // settled delay in samples
};

// The first echo of an impulse is read delay + 2 samples later. The modulation
// is parked at zero phase where the echo is read so the read lands on a whole
// sample; a preparation must reset both the glide and the lines.
TEST(EchoDelay, FirstEchoOfAnImpulseArrivesAtTheDelayPlusTwo)
{
    const ImpulseCase cases[] = {
        { 48000.0f, 120.0f, 0.0f, 18000 },
        { 48000.0f, 90.0f, 0.0f, 24000 },
        { 44100.0f, 100.0f, 0.0f, 19845 },
        { 48000.0f, 120.0f, 60.0f, 18000 },  // no glide from the earlier 36000 after prepare
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bpm << " bpm, prior " << c.priorBpm);
        Engine echo;
        if (c.priorBpm > 0.0f)
        {
            echo.prepare(c.rate);
            Stereo earlier(static_cast<size_t>(c.rate * 3.0f));  // fills the whole line
            Noise noise(kNoiseSeed);
            for (size_t i = 0; i < earlier.size(); ++i)
                earlier.left[i] = earlier.right[i] = noise.next();
            processAll(echo, earlier, settingsFor(c.priorBpm, 1.0f));
        }
        echo.prepare(c.rate);
        const int expected = c.delay + 2;
        parkModulation(echo, 0.0f, 0.0f, expected);

        Stereo audio(static_cast<size_t>(expected + 200));
        audio.left[0] = audio.right[0] = 1.0f;
        processAll(echo, audio, settingsFor(c.bpm, 1.0f));

        EXPECT_NEAR(echo.delaySamples, static_cast<float>(c.delay), 0.01f);
        size_t peak = 1;
        for (size_t i = 1; i < audio.size(); ++i)
            if (std::fabs(audio.left[i]) > std::fabs(audio.left[peak])) peak = i;
        EXPECT_EQ(peak, static_cast<size_t>(expected));
        // At width 1.2 the first echo is 1.1 times the tap on the left and -0.1 on the right.
        EXPECT_NEAR(audio.left[peak], 1.1f, 0.02f);
        EXPECT_NEAR(audio.right[peak], -0.1f, 0.005f);
        // Nothing before the echo (the interpolator reaches at most two samples ahead).
        float early = 0.0f;
        for (size_t i = 1; i + 2 < static_cast<size_t>(expected); ++i)
            early = std::max({ early, std::fabs(audio.left[i]), std::fabs(audio.right[i]) });
        EXPECT_EQ(early, 0.0f);
    }
}

TEST(EchoDelay, TempoChangeGlidesWithA120msTimeConstant)
{
    Engine echo;
    echo.prepare(kRate);
    Stereo audio(5760);  // 0.12 s at 48 kHz
    processAll(echo, audio, settingsFor(120.0f, 1.0f));
    ASSERT_FLOAT_EQ(echo.delaySamples, 18000.0f);

    processRange(echo, audio, 0, 1, settingsFor(90.0f, 1.0f));
    EXPECT_GT(echo.delaySamples, 18000.5f);  // one sample moves it only slightly
    EXPECT_LT(echo.delaySamples, 18002.0f);
    processRange(echo, audio, 1, audio.size(), settingsFor(90.0f, 1.0f));
    // After one time constant, 1 - 1/e of the 6000-sample step is covered.
    EXPECT_NEAR(echo.delaySamples, 24000.0f - 6000.0f * std::exp(-1.0f), 1.0f);
}

struct WowCase
{
    float wowPhase, flutterPhase;
    float offset;  // expected shift of the first echo, in units of the wow depth
};

// Wow and flutter bend the read position: with both oscillators parked at a
// crest or trough when the first echo is read, the echo's centre of gravity
// (exact for the cubic read, which reproduces straight lines) moves by
// +-1 wow depth +-0.1 of it (0.12 ms plus a tenth of that).
TEST(EchoModulation, WowAndFlutterMoveTheEchoByTheirDepths)
{
    const WowCase cases[] = {
        { 0.0f, 0.0f, 0.0f }, { 0.25f, 0.25f, 1.1f }, { 0.75f, 0.75f, -1.1f },
        { 0.75f, 0.25f, -0.9f }, { 0.25f, 0.75f, 0.9f },
    };
    const int echoAt = 18002;
    const float wowDepth = 0.00012f * kRate;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "wow " << c.wowPhase << ", flutter " << c.flutterPhase);
        Engine echo;
        echo.prepare(kRate);
        parkModulation(echo, c.wowPhase, c.flutterPhase, echoAt);
        Stereo audio(static_cast<size_t>(echoAt + 40));
        audio.left[0] = audio.right[0] = 1.0f;
        processAll(echo, audio, settingsFor(120.0f, 1.0f));

        double moment = 0.0, mass = 0.0;
        for (size_t i = static_cast<size_t>(echoAt - 20); i < audio.size(); ++i)
        {
            moment += static_cast<double>(i) * audio.left[i];
            mass += audio.left[i];
        }
        EXPECT_NEAR(mass, 1.1, 2e-3);  // not exact where the modulation stretches the read
        EXPECT_NEAR(moment / mass, echoAt + c.offset * wowDepth, 0.05);
        EXPECT_GE(echo.modPhase[1], 0.0f);  // the phases stay within one cycle
        EXPECT_LT(echo.modPhase[1], 1.0f);
        EXPECT_GE(echo.modPhase[0], 0.0f);
        EXPECT_LT(echo.modPhase[0], 1.0f);
    }
}

struct WidthCase
{
    float width;
    float rightShare;  // the right line's modulation relative to the left's: 1 - 1.4 min(1, width)
};

// The right line reads with its own share of the modulation. With the
// oscillators at their crests when the second echo (the right line's first
// read) is heard, that echo must equal the right line's contents read
// delay + 2 + share * 1.1 wow depth samples back.
TEST(EchoModulation, RightLineModulationScalesWithWidth)
{
    const WidthCase cases[] = { { 1.2f, -0.4f }, { 0.5f, 0.3f }, { 0.0f, 1.0f } };
    const int secondEcho = 2 * 18002;
    const float wowDepth = 0.00012f * kRate;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "width " << c.width);
        Engine echo;
        echo.prepare(kRate);
        parkModulation(echo, 0.25f, 0.25f, secondEcho);
        Stereo audio(static_cast<size_t>(secondEcho + 400));
        audio.left[0] = audio.right[0] = 1.0f;
        Settings s = settingsFor(120.0f, 1.0f);
        s.width = c.width;
        processAll(echo, audio, s);

        // While only the right line sounds, the right output is 0.5 (1 + width) times its tap.
        const double readLength = 18002.0 + c.rightShare * 1.1 * wowDepth;
        float worst = 0.0f, peak = 0.0f;
        for (size_t i = static_cast<size_t>(secondEcho - 100); i < audio.size(); ++i)
        {
            const float tap = catmullRom(echo.lineRight.samples(), static_cast<double>(i) - readLength);
            worst = std::max(worst, std::fabs(audio.right[i] - 0.5f * (1.0f + c.width) * tap));
            peak = std::max(peak, std::fabs(tap));
        }
        EXPECT_GT(peak, 0.05f);
        EXPECT_LT(worst, 0.01f * peak);
    }
}

// ---------------------------------------------------------------------------

struct RepeatCase
{
    int repeat;       // 1 = first echo
    bool mainIsLeft;
};

// A 1 kHz burst (inside the band, quiet enough for the saturation to be
// linear): repeats alternate sides, each main side carrying 1.1 times its tap
// and the other side -0.1 times it, and each repeat is 0.45 times the band
// gain of the one before.
TEST(EchoPingPong, RepeatsAlternateSidesAtAboutHalfTheLevel)
{
    Engine echo;
    echo.prepare(kRate);
    const int burst = 4800;
    const int period = 18002;
    Stereo audio(static_cast<size_t>(4 * period + burst));
    writeBurst(audio, 1000.0f, 0.1f, burst, kRate);
    const float inputLevel = rms(audio.left, 400, static_cast<size_t>(burst - 400));
    processAll(echo, audio, settingsFor(120.0f, 1.0f));

    const double perRepeat = 0.45 * bandGain(1000.0, kRate);
    const RepeatCase cases[] = { { 1, true }, { 2, false }, { 3, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "repeat " << c.repeat);
        const size_t from = static_cast<size_t>(c.repeat * period + 400);
        const size_t to = static_cast<size_t>(c.repeat * period + burst - 400);
        const auto& main = c.mainIsLeft ? audio.left : audio.right;
        const auto& other = c.mainIsLeft ? audio.right : audio.left;

        const double expected = 1.1 * inputLevel * std::pow(perRepeat, c.repeat - 1);
        EXPECT_NEAR(rms(main, from, to), expected, 0.03 * expected);
        // The opposite line is silent during this repeat, so the other side is
        // exactly -1/11 of the main side, sample by sample.
        float worst = 0.0f;
        for (size_t i = from; i < to; ++i)
            worst = std::max(worst, std::fabs(other[i] + main[i] / 11.0f));
        EXPECT_LT(worst, 1e-6f);
    }
    EXPECT_NEAR(perRepeat, 0.43, 0.01);  // "about 0.45 of the level" in the band
}

struct BandCase
{
    float hz;  // 0: a DC step
    bool transparentRead;  // low enough that the cubic read passes it unchanged
};

// The heard first echo is the unfiltered tap; the second has passed the 80 Hz
// .. 3.5 kHz band once (the third twice), so its level relative to the input follows the band's
// response and lows, DC and highs come back much weaker than 1 kHz. High
// tones also lose a little in the fractional reads, so for them the band
// response is only an upper bound.
TEST(EchoPingPong, RecirculatedRepeatsAreBandLimited)
{
    const BandCase cases[] = { { 1000.0f, true }, { 0.0f, true }, { 30.0f, true }, { 12000.0f, false }, { 16000.0f, false } };
    const int burst = 9600;
    const int period = 18002;
    const size_t from = 1600, to = 8000;  // whole cycles of 30 Hz, clear of the edges
    float reference = 0.0f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz");
        Engine echo;
        echo.prepare(kRate);
        Stereo audio(static_cast<size_t>(3 * period + burst));
        writeBurst(audio, c.hz, 0.1f, burst, kRate);
        const float inputLevel = rms(audio.left, from, to);
        processAll(echo, audio, settingsFor(120.0f, 1.0f));

        const float first = rms(audio.left, period + from, period + to);
        const float second = rms(audio.right, 2 * period + from, 2 * period + to);
        const float ratio = second / (1.1f * inputLevel);
        const double expected = 0.45 * bandGain(c.hz, kRate);
        if (c.transparentRead)
        {
            EXPECT_NEAR(first, 1.1f * inputLevel, 0.03f * inputLevel);
            EXPECT_NEAR(ratio, expected, 0.08 * expected + 0.005);
            // The third repeat has also passed the right line's band.
            const float third = rms(audio.left, 3 * period + from, 3 * period + to);
            EXPECT_NEAR(third / (1.1f * inputLevel), expected * expected, 0.15 * expected * expected + 0.002);
        }
        else
        {
            EXPECT_LE(ratio, 1.08 * expected);
        }
        if (c.hz == 1000.0f)
            reference = ratio;
        else
            EXPECT_LT(ratio, 0.5f * reference);
    }
}

// ---------------------------------------------------------------------------

struct MixCase
{
    float mix, on;
    float dryGain, wetGain;
};

// Until the first echo arrives the lines read silence, so the output is the
// dry signal alone; the first echo of the opening impulse then shows the wet
// gain. The synth's mix (0 .. 0.5) keeps the dry gain at 1 and makes the wet
// gain 2 * mix; larger mixes, which only a direct caller can ask for, turn the
// dry signal down and hold the wet gain at 1.
TEST(EchoMix, DryAndWetGainsFollowMixAndSwitch)
{
    const MixCase cases[] = {
        { 0.0f, 0.0f, 1.0f, 0.0f }, { 0.15f, 1.0f, 1.0f, 0.3f }, { 0.5f, 1.0f, 1.0f, 1.0f },
        { 0.75f, 1.0f, 0.5f, 1.0f }, { 1.0f, 1.0f, 0.0f, 1.0f }, { 0.75f, 0.0f, 1.0f, 1.0f },
    };
    const int echoAt = 18002;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mix " << c.mix << ", on " << c.on);
        Engine echo;
        echo.prepare(kRate);
        parkModulation(echo, 0.0f, 0.0f, echoAt);
        Stereo audio(static_cast<size_t>(echoAt + 1));
        Noise noise(kNoiseSeed);
        audio.left[0] = audio.right[0] = 1.0f;
        for (size_t i = 1; i < 15000; ++i)
        {
            audio.left[i] = noise.next();
            audio.right[i] = noise.next();
        }
        const Stereo input = audio;
        Settings s = settingsFor(120.0f, 1.0f);
        s.mix = c.mix;
        s.on = c.on;
        processAll(echo, audio, s);
        float worst = 0.0f;
        for (size_t i = 0; i < static_cast<size_t>(echoAt - 2); ++i)
            worst = std::max({ worst, std::fabs(audio.left[i] - c.dryGain * input.left[i]),
                               std::fabs(audio.right[i] - c.dryGain * input.right[i]) });
        EXPECT_EQ(worst, 0.0f);
        // Switched off from the start, nothing enters the lines: no echo at all.
        const float echoLevel = c.on > 0.0f ? 1.1f * c.wetGain : 0.0f;
        EXPECT_NEAR(audio.left[static_cast<size_t>(echoAt)], echoLevel, 0.01f);
    }
}

TEST(EchoMix, DmixZeroNeverOnLeavesTheSignalUntouched)
{
    Engine echo;
    echo.prepare(kRate);
    Stereo audio(48000);
    Noise noise(kNoiseSeed);
    for (size_t i = 0; i < audio.size(); ++i)
    {
        audio.left[i] = noise.next();
        audio.right[i] = noise.next();
    }
    const Stereo input = audio;
    processAll(echo, audio, settingsFor(120.0f, 0.0f));
    EXPECT_EQ(audio.left, input.left);
    EXPECT_EQ(audio.right, input.right);
    // Off from the first block on: not even a fade lets input into the lines.
    const std::vector<float>& line = echo.lineLeft.samples();
    EXPECT_EQ(*std::max_element(line.begin(), line.end()), 0.0f);
    EXPECT_EQ(*std::min_element(line.begin(), line.end()), 0.0f);
}

// After dmix drops to 0 the wet gain fades out in about 20 ms; the lines keep
// their echoes recirculating but nothing is heard and no new input enters.
TEST(EchoMix, DmixZeroAfterUseAddsNothingOnceFaded)
{
    Engine echo;
    echo.prepare(kRate);
    Stereo audio(96000);
    Noise noise(kNoiseSeed);
    for (size_t i = 0; i < audio.size(); ++i)
    {
        // Much louder once the switch has faded, so input leaking into the
        // lines would stand out.
        const float level = i < 24000 + 9600 ? 0.5f : 10.0f;
        audio.left[i] = level * noise.next();
        audio.right[i] = level * noise.next();
    }
    const Stereo input = audio;
    processRange(echo, audio, 0, 24000, settingsFor(120.0f, 1.0f));
    processRange(echo, audio, 24000, audio.size(), settingsFor(120.0f, 0.0f));

    float worst = 0.0f;
    for (size_t i = 48000; i < audio.size(); ++i)
        worst = std::max({ worst, std::fabs(audio.left[i] - input.left[i]), std::fabs(audio.right[i] - input.right[i]) });
    EXPECT_LT(worst, 1e-5f);  // relative to a signal of 10
    EXPECT_LT(echo.engaged, 1e-6f);
    // Everything written since the fade is saturated recirculation (at most
    // 0.87), never the loud input; and the echoes are still circulating.
    float heldLeft = 0.0f, heldRight = 0.0f;
    for (float v : echo.lineLeft.samples())
        heldLeft = std::max(heldLeft, std::fabs(v));
    for (float v : echo.lineRight.samples())
        heldRight = std::max(heldRight, std::fabs(v));
    EXPECT_LT(heldLeft, 2.0f);
    EXPECT_GT(heldRight, 1e-3f);
}

// ---------------------------------------------------------------------------

TEST(EchoSaturation, SatAnalogIsUnitySlopeNearZeroAndLimitsNear087)
{
    struct Case { float x, expected, tolerance; };
    const Case cases[] = {
        { 0.0f, 0.0f, 0.0f },
        { 0.001f, 0.001f, 1e-9f },
        { -0.02f, -0.02f + 0.4408f * 8e-6f, 2e-7f },  // tanh's cubic term: -(1.15^2 / 3) x^3
        { 10.0f, 0.8696f, 1e-4f },
        { -10.0f, -0.8696f, 1e-4f },
        { 1e6f, 1.0f / 1.15f, 1e-6f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Engine::satAnalog(c.x), c.expected, c.tolerance) << "x = " << c.x;
}

// A huge burst passes once as the first echo, but every repeat after it has
// been through the saturator: no more than 0.87 per line, and the output at
// most 1.2 times the interpolator's 1.25 overshoot of that.
TEST(EchoSaturation, HugeInputCannotRunAway)
{
    Engine echo;
    echo.prepare(kRate);
    const int period = 18002, burst = 4800;
    Stereo audio(static_cast<size_t>(kRate * 5));
    Noise noise(kNoiseSeed);
    for (int i = 0; i < burst; ++i)
        audio.left[static_cast<size_t>(i)] = audio.right[static_cast<size_t>(i)] = 1e4f * noise.next();
    processAll(echo, audio, settingsFor(120.0f, 1.0f));

    float after = 0.0f;
    bool finite = true;
    for (size_t i = 0; i < audio.size(); ++i)
    {
        finite = finite && std::isfinite(audio.left[i]) && std::isfinite(audio.right[i]);
        if (i >= static_cast<size_t>(period + burst + 20))
            after = std::max({ after, std::fabs(audio.left[i]), std::fabs(audio.right[i]) });
    }
    EXPECT_TRUE(finite);
    EXPECT_GT(after, 0.3f);  // the saturated repeats are there...
    EXPECT_LE(after, 1.2f * 1.25f / 1.15f);  // ...and bounded
    float lineMax = 0.0f;
    for (float v : echo.lineRight.samples())
        lineMax = std::max(lineMax, std::fabs(v));
    EXPECT_LE(lineMax, 1.0f / 1.15f);
}

// ---------------------------------------------------------------------------

TEST(EchoBlocks, EmptyBlockOnlySetsPendingTargets)
{
    for (int n : { 0, -3 })
    {
        SCOPED_TRACE(n);
        Engine echo;
        echo.prepare(kRate);
        const float phase0 = echo.modPhase[0], phase1 = echo.modPhase[1];
        echo.process(nullptr, nullptr, n, settingsFor(120.0f, 1.0f));
        // The first call takes its targets even when it carries no samples.
        EXPECT_FLOAT_EQ(echo.delaySamples, 18000.0f);
        EXPECT_FLOAT_EQ(echo.feedback, 0.45f);
        EXPECT_FLOAT_EQ(echo.mix, 0.5f);
        EXPECT_FLOAT_EQ(echo.width, 1.2f);
        EXPECT_FLOAT_EQ(echo.engaged, 1.0f);

        echo.process(nullptr, nullptr, n, settingsFor(90.0f, 0.0f));
        EXPECT_FLOAT_EQ(echo.delaySamples, 18000.0f);
        EXPECT_FLOAT_EQ(echo.mix, 0.5f);
        EXPECT_FLOAT_EQ(echo.engaged, 1.0f);
        EXPECT_EQ(echo.modPhase[0], phase0);
        EXPECT_EQ(echo.modPhase[1], phase1);
        EXPECT_EQ(echo.lineLeft.writeIndex(), 0);
        EXPECT_EQ(echo.lineRight.writeIndex(), 0);
    }
}

TEST(EchoBlocks, PrepareSizesTheLinesForTheLongestDelay)
{
    Engine echo;
    echo.prepare(48000.0);
    EXPECT_EQ(echo.lineLeft.size(), 129604);
    EXPECT_EQ(echo.lineRight.size(), 129604);
    echo.prepare(44100.0);
    EXPECT_EQ(echo.lineLeft.size(), 119074);
}

}  // namespace
