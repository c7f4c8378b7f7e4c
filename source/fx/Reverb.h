#pragma once
// Stereo feedback-delay-network reverb: pre-delay, low cut, all-pass
// diffusion and an eight-line Hadamard tank with a soft limiter in the loop.

#include "dsp/DelayLine.h"

#include <cstdint>
#include <limits>

namespace fernwood::reverb
{

// All settings of one call; out-of-range values are clamped inside the reverb.
struct Params
{
    float decay = 4.0f;        // RT60, seconds, 0.2 .. 20
    float predelayMs = 25.0f;  // 0 .. 250
    float brightness = 0.55f;  // in-loop low-pass corner 1500 * 10^brightness Hz
    float modDepth = 0.4f;     // tank modulation depth, in units of 0.9 ms
    float lowCutHz = 100.0f;   // 20 .. 600
    float width = 1.3f;        // 0 .. 1.5, mid/side width of the wet signal
    float mix = 0.15f;         // 0 .. 1, wet/dry balance
    float outputDb = 0.0f;     // -36 .. 12, applied to dry and wet
    bool freeze = false;
    bool enabled = true;
};

class Engine
{
public:
    static constexpr int kLines = 8;
    static constexpr int kDiffuserStages = 4;

    static constexpr float kModHz[kLines] = { 0.31f, 0.43f, 0.57f, 0.67f, 0.79f, 0.89f, 1.03f, 1.13f };
    // The modulation's phases at power-on, in cycles: staggered so the lines
    // never move together.
    static constexpr float kModStartPhase[kLines] = { 0.0f, 0.13f, 0.27f, 0.41f, 0.55f, 0.66f, 0.79f, 0.91f };
    // Tank line lengths L_j in seconds.
    static constexpr float kLineSeconds[kLines] = { 0.0293f, 0.0371f, 0.0419f, 0.0533f,
                                                    0.0617f, 0.0719f, 0.0831f, 0.0973f };
    static constexpr float kDiffuserMs[kDiffuserStages] = { 3.1f, 4.7f, 7.9f, 11.3f };
    static constexpr float kRightDiffuserScale = 1.07f;  // decorrelates the right channel
    static constexpr float kDiffusion = 0.55f;           // all-pass coefficient g
    // Tank input: line j receives +-0.5 times the left (even j) or right (odd j) diffused signal.
    static constexpr float kInjectionSign[kLines] = { 1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f, -1.0f };
    static constexpr float kInjectionGain = 0.5f;
    static constexpr float kWetTap = 0.42f;
    static constexpr double kPredelayLineSeconds = 0.27;  // room for 250 ms plus the read margin
    static constexpr double kTankLineSeconds = 0.13;     // longest line plus modulation margin
    static constexpr float kModDepthSeconds = 0.0009f;    // per unit of Params::modDepth

    // Sizes and clears every buffer; the only place the reverb allocates.
    void prepare(double sampleRate, int maxBlock);
    // Processes n samples in place; `right` may be null (mono in, left out).
    void run(float* left, float* right, int n, const Params& p);
    // The reverb as it would stand `samples` samples (at least 0) after
    // power-on at this sample rate with the settings of the next call: the
    // tank's modulation placed (dsp::cyclePosition); and when nothing audible
    // is left in it (holdsNothingAudible()), every buffer and filter cleared,
    // every write position placed and the smoothing taking the next call's
    // settings at once, as after prepare(). A tail still sounding, and its
    // smoothing, are left as they are.
    void placeAt(int64_t samples);
    // Nothing but zeros in every buffer and the filters at rest.
    bool holdsNothing() const;
    // Nothing at or above dsp::kInaudibleBits in any buffer or filter.
    bool holdsNothingAudible() const;
    // Every buffer and filter holds +0 and nothing else (as after prepare()):
    // fed +0, the staged path would write +0 everywhere and give +0 out,
    // whatever the gains, so a call fed +0 only steps the modulation and
    // the smoothing.
    bool holdsOnlyPositiveZeros() const;

    int getScratchLength() const { return scratchLength; }

    // False sends every call through the staged path: for the tests that
    // hold the resting way through silence to it, sample for sample.
    bool restingAllowed = true;

    // Feedback gain of tank line j for a reverberation time `decay` (clamped to
    // 0.2 .. 20 s): -60 dB after `decay` seconds of round trips.
    static float loopGain(int j, float decay);
    // Length in samples of all-pass `stage` (0..3) of the left or right set.
    static int32_t diffuserLength(int stage, bool rightChannel, float sampleRate);
    // Soft limiter inside the loop: linear below 1.5, never beyond 2 in
    // magnitude (the tank loop's own arithmetic, one value at a time).
    static float sat(float v);
    // The tank's mixing matrix: the 8 x 8 Sylvester Hadamard matrix in natural
    // order, H[r][c] = (-1)^popcount(r & c), divided by sqrt(8) so it keeps
    // energy (the tank loop's own butterflies).
    static void mixLines(float* values);

    // State, public so tests can observe the buffers and the smoothing.
    float sampleRate = 48000.0f;
    // Each pair of lines, and the eight of the tank, are written together and
    // share their write position. An all-pass is a line exactly as long as
    // its delay: the sample at the write position is the one it reads.
    dsp::DelayLine predelayLine[2];
    dsp::DelayLine diffuser[2][kDiffuserStages];
    dsp::DelayLine tankLine[kLines];
    float dampState[kLines] = {};
    float lowCutState[4] = {};  // left stage 1, left stage 2, right stage 1, right stage 2
    // Modulation phases in cycles, never reset, so preparations do not
    // restart the modulation.
    float lfoPhase[kLines] = { kModStartPhase[0], kModStartPhase[1], kModStartPhase[2], kModStartPhase[3],
                               kModStartPhase[4], kModStartPhase[5], kModStartPhase[6], kModStartPhase[7] };
    // max(64, largest announced block): the synth never passes more per call.
    // A call of any length is taken in blocks, so longer calls work too.
    int scratchLength = 64;

    float inGain = 0.0f;
    float freezeAmt = 0.0f;
    float outGain = 1.0f;
    float mixAmt = 0.0f;
    float widthAmt = 0.0f;
    float enabledAmt = 0.0f;
    float predelaySamples = 1.0f;
    bool firstRun = true;
    // How many of the latest samples wrote nothing but zeros anywhere (and
    // left the filters at zero); once it exceeds the longest buffer, the
    // reverb holds nothing at all.
    int64_t silentSamples = 0;
    // The same for writes below dsp::kInaudibleBits.
    int64_t inaudibleSamples = 0;
    // The same for writes of +0 alone, the sign bit clear too.
    int64_t zeroSamples = 0;

private:
    // Samples per staged block, at most (it is also kept below the shortest all-pass).
    static constexpr int kBlock = 128;

    struct CallValues;  // what one call derives from its Params (Reverb.cpp)
    // The most samples any buffer holds.
    int32_t longestBuffer() const;

    // What calls derived from the rate and from single settings, and from
    // which values (NaN: nothing yet; a new rate starts afresh).
    static constexpr float kUnset = std::numeric_limits<float>::quiet_NaN();
    struct Derived
    {
        float rate = kUnset;
        float nominalDelay[kLines] = {};
        float lfoIncrement[kLines] = {};
        float k20 = 0.0f, k100 = 0.0f;
        float outputDb = kUnset, outTarget = 0.0f;
        float decay = kUnset, gain[kLines] = {};
        float brightness = kUnset, kDamp = 0.0f;
        float lowCutHz = kUnset, kCut = 0.0f;
    };
    Derived derived;
    // A block at most as long as the shortest all-pass, stage by stage.
    void runBlock(float* left, float* right, int n, const CallValues& c);
    // Nothing stored and nothing coming in: only modulation and smoothing move.
    void runSilent(float* left, float* right, int n, const CallValues& c);
    // The same while some smoothing still moves: every step, sample by sample.
    void runSilentSampleBySample(float* left, float* right, int n, const CallValues& c);

    // One sample's output: the output smoothing steps, then the wet taps
    // (eL, eR) widened and mixed with the dry sample i, in place.
    void mixOutput(float* left, float* right, int i, float eL, float eR, const CallValues& c);
    // The input's smoothing (gain, pre-delay, freeze) and the output's (gain,
    // mix, width, switch) at rest: a step would move none of them.
    bool inputSettled(const CallValues& c) const;
    bool outputSettled(const CallValues& c) const;

    // A block's intermediate signals: the two channels on their way to the
    // tank, per-sample freeze and pre-delay, and the wet taps.
    float blockLeft[kBlock] = {};
    float blockRight[kBlock] = {};
    float blockPredelay[kBlock] = {};
    float blockFreeze[kBlock] = {};
    float blockWetL[kBlock] = {};
    float blockWetR[kBlock] = {};
    // The tank per sample and line (read distance, then the line output,
    // then the value the loop writes back), and the same turned per line and
    // sample. Rows and columns of slack take the last, partial group of four
    // or eight.
    alignas(32) float blockTaps[kBlock + 8][kLines] = {};
    alignas(32) float lineValues[kLines][kBlock + 8] = {};
};

}  // namespace fernwood::reverb
