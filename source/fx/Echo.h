#pragma once
// Tempo-synced stereo ping-pong echo in the manner of a tape unit: gliding
// delay time, wow and flutter, band-limited and softly saturated repeats.
// The mono input enters the left line only; the left line feeds the right and
// the right feeds back into the left, so repeats alternate between the sides.

#include "dsp/DelayLine.h"

#include <cstdint>
#include <limits>

namespace fernwood::echo
{

// What the synth hands over once per render call.
struct Settings
{
    float delaySeconds = 0.375f;
    float feedback = 0.45f;
    float mix = 0.0f;     // 0..1; the synth passes 0.5 * dmix
    float width = 1.2f;
    float on = 0.0f;      // 1 feeds new input into the lines, 0 lets them fade
};

// Three quarters of a beat at `bpm`, in seconds, limited to 2.4 s and never
// shorter than 5 ms. Shared by the synth and the tests so both use one rule.
float delaySecondsForTempo(float bpm);

class Engine
{
public:
    void prepare(double sampleRate);
    // Processes both buffers in place. Both are required when numSamples > 0.
    void process(float* left, float* right, int numSamples, const Settings& settings);
    // The echo as it would stand `samples` samples (at least 0) after
    // power-on at this sample rate with the settings of the next call: the
    // wow and the flutter placed (dsp::cyclePosition); and when nothing
    // audible is left in it (holdsNothingAudible()), the lines and filters
    // cleared, their write position placed and the glides taking the next
    // call's settings at once, as after prepare(). Repeats still sounding,
    // and their glides, are left as they are.
    void placeAt(int64_t samples);
    // Nothing but zeros in the lines and the filters at rest.
    bool holdsNothing() const;
    // Nothing at or above dsp::kInaudibleBits in the lines or the filters.
    bool holdsNothingAudible() const;

    // tanh(1.15 x) / 1.15: slope 1 at zero, approaching +-0.87 for loud
    // repeats. Evaluated with polynomials, within 2e-7 of the exact curve.
    static float satAnalog(float x);

    static constexpr double kLineSeconds = 2.7;      // longer than the 2.4 s maximum delay
    // Every repeat is narrowed to a band: a one-pole low-pass at kToneHz
    // (at most kHighestToneShare of the sample rate), less its one-pole
    // low-passed copy at kLowCutHz.
    static constexpr float kToneHz = 3530.142f;
    static constexpr float kHighestToneShare = 0.45f;
    static constexpr float kLowCutHz = 80.0f;
    static constexpr float kWowHz = 0.55f;
    static constexpr float kFlutterHz = 6.3f;
    // The wow's and the flutter's phases at power-on, in cycles.
    static constexpr float kModStartPhase[2] = { 0.0f, 0.25f };
    static constexpr float kWowDepthSeconds = 0.00012f;
    static constexpr float kFlutterShare = 0.1f;      // flutter depth relative to the wow
    static constexpr float kTimeSmoothingSeconds = 0.12f;
    static constexpr float kSettingSmoothingSeconds = 0.02f;

    // State, public so tests can observe the glide and the smoothing.
    float sampleRate = 48000.0f;
    float delaySamples = -1.0f;                 // negative: not yet set
    float modPhase[2] = { kModStartPhase[0], kModStartPhase[1] };  // wow, flutter; run on across preparations
    float feedback = -1.0f, mix = -1.0f, width = -1.0f;  // negative feedback: not yet set
    float engaged = 1.0f;
    // Written together, so they share one write position.
    dsp::DelayLine lineLeft, lineRight;
    float toneState[2] = { 0.0f, 0.0f };
    float lowState[2] = { 0.0f, 0.0f };
    // How many of the latest writes into both lines were zero, up to the line
    // length: at the length the lines hold nothing but zeros.
    int32_t silentWrites = 0;
    // The same for writes below dsp::kInaudibleBits.
    int32_t inaudibleWrites = 0;

private:
    // Samples per staged block, at most (shorter where the delay is short).
    static constexpr int kBlock = 128;

    struct CallValues
    {
        float targetDelay, timeFactor, settingFactor, toneFactor, lowCutFactor;
        float wowIncrement, flutterIncrement, wowDepth, longestRead;
        int32_t lineSize;
    };

    // The call values that depend on the rate alone, and the rate they are for.
    CallValues rateValues {};
    float rateValuesRate = std::numeric_limits<float>::quiet_NaN();

    // Sample by sample, every step in the reference echo's order.
    void runSamples(float* left, float* right, int n, const Settings& settings, const CallValues& c);
    // A block whose reads all reach back before it: each stage over the
    // whole block in turn, with the same arithmetic per sample.
    void runBlock(float* left, float* right, int n, const Settings& settings, const CallValues& c);

    float blockWow[kBlock + 3] = {};
    float blockFlutter[kBlock + 3] = {};
    float blockDelay[kBlock + 3] = {};
    float blockFeedback[kBlock + 3] = {};
    float blockMix[kBlock + 3] = {};
    float blockWidth[kBlock + 3] = {};
    float blockEngaged[kBlock + 3] = {};
    float blockLengthL[kBlock + 3] = {};
    float blockLengthR[kBlock + 3] = {};
    float blockTapL[kBlock + 3] = {};
    float blockTapR[kBlock + 3] = {};
    float blockFeedL[kBlock + 3] = {};
    float blockFeedR[kBlock + 3] = {};
};

}  // namespace fernwood::echo
