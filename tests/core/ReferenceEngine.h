#pragma once
// velourref: the engine in its straightforward form, kept as the oracle for
// the optimised velour::Engine. Every formula here is the plain per-sample
// statement of each formula (a double-precision remainder per grain read, a
// cosine per window value, a tangent per filter sample), so a difference
// between the two engines points at the optimisation, not at this code.
// The echo and the reverb come along in their straightforward forms too.
// Only the parameter table, the shared source bank and the GrainSource
// record (a pointer and a length) are taken from the product code, and they
// are plain data.

#include "ParamTable.h"
#include "engine/GrainPlayback.h"
#include "engine/Voice.h"
#include "engine/VoiceAllocator.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velourref
{

using velour::kNumParams;
namespace param = velour::param;

// ==== The ping-pong echo ========================================================

namespace echo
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

    // tanh(1.15 x) / 1.15: slope 1 at zero, approaching +-0.87 for loud repeats.
    static float satAnalog(float x);

    static constexpr double kLineSeconds = 2.7;      // longer than the 2.4 s maximum delay
    static constexpr float kToneHz = 3530.142f;
    static constexpr float kLowCutHz = 80.0f;
    static constexpr float kWowHz = 0.55f;
    static constexpr float kFlutterHz = 6.3f;
    static constexpr float kWowDepthSeconds = 0.00012f;
    static constexpr float kFlutterShare = 0.1f;      // flutter depth relative to the wow
    static constexpr float kTimeSmoothingSeconds = 0.12f;
    static constexpr float kSettingSmoothingSeconds = 0.02f;

    // State, public so tests can observe the glide and the smoothing.
    float sampleRate = 48000.0f;
    float delaySamples = -1.0f;                 // negative: not yet set
    float modPhase[2] = { 0.0f, 0.25f };        // wow, flutter; run on across preparations
    float feedback = -1.0f, mix = -1.0f, width = -1.0f;  // negative feedback: not yet set
    float engaged = 1.0f;
    std::vector<float> lineLeft, lineRight;
    int32_t writeLeft = 0, writeRight = 0;
    float toneState[2] = { 0.0f, 0.0f };
    float lowState[2] = { 0.0f, 0.0f };

private:
    // Catmull-Rom read `length` samples behind `writeIndex`.
    static float readLine(const float* line, int32_t size, int32_t writeIndex, float length);
};

}  // namespace echo

// ==== The reverb ================================================================

namespace reverb
{

// All settings of one call; out-of-range values are clamped inside the reverb.
struct Params
{
    int32_t mode = 2;          // voicing selector; the synth passes 2, and every mode runs that voicing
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

    // A float buffer with its running index (write index, or all-pass position).
    struct DelayBuffer
    {
        std::vector<float> data;
        int32_t index = 0;
    };

    // Sizes and clears every buffer; the only place the reverb allocates.
    void prepare(double sampleRate, int maxBlock);
    // Processes n samples in place; `right` may be null (mono in, left out).
    void run(float* left, float* right, int n, const Params& p);

    int getScratchLength() const { return scratchLength; }

    // Feedback gain of tank line j for a reverberation time `decay` (clamped to
    // 0.2 .. 20 s): -60 dB after `decay` seconds of round trips.
    static float loopGain(int j, float decay);
    // Length in samples of all-pass `stage` (0..3) of the left or right set.
    static int32_t diffuserLength(int stage, bool rightChannel, float sampleRate);
    // Soft limiter inside the loop: linear below 1.5, never beyond 2 in magnitude.
    static float sat(float v);
    // The tank's mixing matrix: the 8 x 8 Sylvester Hadamard matrix in natural
    // order, H[r][c] = (-1)^popcount(r & c), divided by sqrt(8) so it keeps energy.
    static void mixLines(float* values);
    // Four-point Hermite read at fractional position `pos`, wrapped into the buffer.
    static float readHermite(const float* data, int32_t size, float pos);

    // State, public so tests can observe the buffers and the smoothing.
    float sampleRate = 48000.0f;
    DelayBuffer predelayLine[2];
    DelayBuffer diffuser[2][kDiffuserStages];
    DelayBuffer tankLine[kLines];
    float dampState[kLines] = {};
    float lowCutState[4] = {};  // left stage 1, left stage 2, right stage 1, right stage 2
    // Modulation phases in cycles; staggered so the lines never move together,
    // and never reset, so preparations do not restart the modulation.
    float lfoPhase[kLines] = { 0.0f, 0.13f, 0.27f, 0.41f, 0.55f, 0.66f, 0.79f, 0.91f };
    // max(64, largest announced block): the synth never passes more per call.
    // This voicing works sample by sample and keeps no per-call scratch
    // memory, so it would also accept longer calls.
    int scratchLength = 64;

    float inGain = 0.0f;
    float freezeAmt = 0.0f;
    float outGain = 1.0f;
    float mixAmt = 0.0f;
    float widthAmt = 0.0f;
    float enabledAmt = 0.0f;
    float predelaySamples = 1.0f;
    bool firstRun = true;
};

}  // namespace reverb

// ==== Voices, grains, envelope ==================================================
// The records and the note handling are the product's own: the comparison is
// about what the voices sound like.

using velour::Envelope;
using velour::Grain;
using velour::kGrainsPerVoice;
using velour::kNumVoices;
using velour::Voice;
using velour::WindowShape;
using fernwood::dsp::drawBipolar;
using fernwood::dsp::drawUniform;

// ==== The engine ================================================================

constexpr int kDisplayGrains = 64;

// Coefficients of the trapezoidal state-variable filter for one sample.
struct SvfCoefficients
{
    float cutoff;  // the cutoff actually used, after clamping, Hz
    float g;
    float k;
    float a1;
    float a2;
    float a3;
};

// Damping k from the resonance setting: the quality 1/k runs from 0.5 to 10.
float svfDamping(float reso);

// Clamps the cutoff into [16 Hz, 0.45 * sampleRate] (tan stays finite and the
// filter stable) and derives the coefficients.
SvfCoefficients svfCoefficients(float cutoffHz, float k, float sampleRate);

// Output soft clipper: a rational tanh-like curve, exactly +-1 from |y| = 3 on.
float softClip(float y);

// Grain window value at t in [0, 1]; an unknown shape plays SMOOTH.
float grainWindow(WindowShape shape, float t);

// Reads a source at a position in source samples: wrapped into the source by
// a remainder over its length, linearly interpolated, the last sample
// blending into the first. Only samples[0 .. length) are read, never padding.
float readSource(const velour::GrainSource& source, double position);

// A record of plain samples, as useOwnSound() takes it.
velour::GrainSource plainSource(const std::vector<float>& samples);

// Recomputes the envelope coefficients whose time setting changed since the
// last call and takes the sustain level.
void refreshEnvelope(Envelope& envelope, float attackTime, float decayTime, float sustainLevel, float releaseTime);

// One sample of the envelope; returns true when the voice has finished.
bool stepEnvelope(Envelope& envelope);

class Engine
{
public:
    Engine();

    void prepare(double sampleRate, int maxBlock);
    // Overwrites left[0..numSamples) and right[0..numSamples) with the next slice.
    void process(float* left, float* right, int numSamples);
    // Steps 1 to 3 of a render call: the voices' mix before the effects and
    // the output stage. process() runs it first.
    void renderVoices(float* left, float* right, int numSamples);

    void noteOn(int note, float velocity);
    void noteOff(int note);
    void setSustainPedal(bool down);
    void setPitchBend(int value);  // 0..16383, 8192 = centre
    void setTempo(double bpm);
    void allNotesOff(bool hard);

    // ---- Settings record: the 32 parameter values in table order. Written by
    // the processor before every block; the engine never writes it.
    float settings[kNumParams] = {};

    // ---- State (public so the processor's tests and our own can observe it)
    Voice voices[kNumVoices];
    velour::VoiceAllocator notes { voices };
    bool resetSmoothing = true;
    float sampleRate = 48000.0f;
    float smoothingCoef = 0.01f;  // 4 ms one-pole for outputGain and cutoffLog2
    float tempoBpm = 120.0f;
    float pitchBend = 0.0f;       // -1..+1
    float outputGain = 0.0f;
    float cutoffLog2 = 13.0f;
    float lfoPhase = 0.0f;
    float lfoValue = 0.0f;
    float sampleHoldValue = 0.0f;
    uint32_t lfoRandom = 19088743u;

    // ---- Outputs for the processor to publish after a block
    float peakLevel = 0.0f;
    float grainDisplayPositions[kDisplayGrains] = {};
    float grainDisplayLevels[kDisplayGrains] = {};
    int32_t grainDisplayCount = 0;
    float playheadPosition = 0.3f;

    echo::Engine echo;
    reverb::Engine reverb;

    // The shared source bank, fetched by prepare(); null until then.
    const float* sourceBank = nullptr;

    // A player's own sound (plainSource()), or null for the built-in source.
    // New grains read it; a grain keeps the source it started with. The
    // record and its samples must outlive every grain that reads them.
    void useOwnSound(const velour::GrainSource* source) { ownSound = source; }

    // settings[index], or the table default when that value is not finite, so
    // a NaN or infinity that slipped into the record cannot reach the sound.
    float setting(int index) const;

private:
    std::array<float, kNumParams> defaults{};
    velour::GrainSource bankSources[grain::Sources::kSourceCount] {};
    const velour::GrainSource* ownSound = nullptr;
};

}  // namespace velourref
