#pragma once
// velour::Engine: eight granular voices, each with an amplitude envelope and a
// resonant filter, under one free-running LFO; the voices' mix runs through the
// ping-pong echo, the reverb and an output stage (gain, soft clipper, peak
// meter). Single-threaded: the processor calls everything from its audio
// callback, and nothing allocates after prepare().

#include "ParamTable.h"
#include "dsp/Svf.h"
#include "engine/GrainPlayback.h"
#include "engine/Lfo.h"
#include "engine/OutputStage.h"
#include "engine/Voice.h"
#include "engine/VoiceAllocator.h"
#include "fx/Echo.h"
#include "fx/Reverb.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velour
{

namespace dsp = fernwood::dsp;
namespace fastmath = fernwood::fastmath;

constexpr int kDisplayGrains = 64;

// Grain window value at t in [0, 1]; an unknown shape plays SMOOTH.
float grainWindow(WindowShape shape, float t);

class Engine
{
public:
    Engine();

    void prepare(double sampleRate, int maxBlock);
    // Overwrites left[0..numSamples) and right[0..numSamples) with the next slice.
    void process(float* left, float* right, int numSamples);
    // Steps 1 to 3 of a render call: the voices' mix, before the echo, the
    // reverb and the output stage, into left and right. process() runs it
    // first; on its own it lets a test look at the voices alone.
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
    VoiceAllocator notes { voices };  // held notes, the pedal, the voice mode
    bool resetSmoothing = true;
    float sampleRate = 48000.0f;
    float smoothingCoef = 0.01f;  // 4 ms one-pole for outputGain and cutoffLog2
    float tempoBpm = 120.0f;
    float pitchBend = 0.0f;       // -1..+1
    float outputGain = 0.0f;
    float cutoffLog2 = 13.0f;
    Lfo lfo;

    // ---- Outputs for the processor to publish after a block
    float peakLevel = 0.0f;
    float grainDisplayPositions[kDisplayGrains] = {};
    float grainDisplayLevels[kDisplayGrains] = {};
    int32_t grainDisplayCount = 0;
    float playheadPosition = 0.3f;

    fernwood::echo::Engine echo;
    fernwood::reverb::Engine reverb;

    // The shared source bank, fetched by prepare(); null until then.
    const float* sourceBank = nullptr;

    // settings[index], or the table default when that value is not finite, so
    // a NaN or infinity that slipped into the record cannot reach the sound.
    float setting(int index) const;

private:
    // The render call works in chunks of at most this many samples, so that
    // its per-sample scratch lives in fixed arrays of the engine.
    static constexpr int kChunk = 256;

    struct CallValues;  // the working values of one render call (Render.cpp)

    // The filter coefficients last used and what they were computed from.
    struct FilterMemo
    {
        float exponent;  // log2 of the cutoff before clamping
        float damping;
        dsp::SvfCoefficients coefficients;
    };

    // A grain start: the chunk sample it happened on and the voice's
    // generator state after its draws, for undoing draws after a hard stop.
    struct StartMark
    {
        int32_t sample;
        uint32_t random;
    };

    void renderChunk(const CallValues& c, float* left, float* right, int n, bool snapshot, int& displayCount);
    // The grain length and the overlap normalisation for a size scaled by sizeFactor.
    void grainShape(const CallValues& c, float sizeFactor, float& norm, int32_t& length) const;
    // Voice `index` over the chunk: envelope, grain starts, grains into its
    // sum, and the gain and cutoff its filter will need.
    void renderVoice(int index, const CallValues& c, int n, bool snapshot, int& displayCount);
    void startGrain(int index, int sample, const CallValues& c, float pitch, float scanOffset, float& countdown,
                    int32_t* runStart, int32_t* freeFrom, bool* running);
    // Every voice's filter and gain, the voices side by side, into the mix.
    void filterVoices(const CallValues& c, float* left, float* right, int n, const bool* rendered);
    // The exact coefficients for an exponent, through the voice's memo and the chunk's per-sample memo.
    const dsp::SvfCoefficients& filterCoefficients(FilterMemo& memo, int sample, float exponent, float damping);
    // Silences everything after `sample`, undoing the draws the voices made past it.
    void hardStopAt(int sample, int n, float* left, float* right, const bool* rendered);

    std::array<float, kNumParams> defaults{};

    // The bank with its ends wrapped around each source, fetched by prepare().
    const WrappedSources* wrappedSources = nullptr;
    // The window of the grain length in use, written out (sized by prepare()).
    WindowTable windowTable;

    // ---- Render scratch, per chunk
    // Shared by the voices, per sample: smoothed cutoff, LFO, grain length
    // (without an LFO on the size; otherwise each start takes its own) and
    // the overlap normalisation.
    float cutoffTrack[kChunk] = {};
    float lfoTrack[kChunk] = {};
    int32_t lengthTrack[kChunk] = {};
    float normTrack[kChunk] = {};
    // The envelope level of the voice being rendered.
    float levelTrack[kChunk] = {};
    // Per voice: the stereo grain sum and the voice gain, as (left, right)
    // pairs per sample, and the filter's cutoff exponent; where the voice
    // ended in the chunk, and whether its exponent held still throughout.
    alignas(16) float voiceSum[kNumVoices][2 * (kChunk + kRunSlack)] = {};
    alignas(16) float voiceGain[kNumVoices][2 * kChunk] = {};
    const float* voiceExponent[kNumVoices] = {};  // cutoffTrack itself, or the voice's own row below
    float voiceExponentStore[kNumVoices][kChunk] = {};
    bool cutoffSteady = false;
    int voiceEnd[kNumVoices] = {};
    bool voiceFinished[kNumVoices] = {};
    bool exponentSteady[kNumVoices] = {};
    // Read in place of the sum and gain of a voice that is not sounding.
    alignas(16) float silentPairs[2 * (kChunk + kRunSlack)] = {};
    // Runs of grains whose slot was taken by a new grain within the chunk;
    // they are played in slot order with the rest, so every sample sums its
    // grains in the reference engine's order.
    struct SlotRun
    {
        int32_t slot;
        GrainRun run;
    };
    SlotRun endedRuns[kChunk] = {};
    int endedRunCount = 0;
    StartMark startMarks[kNumVoices][kChunk] = {};
    int startMarkCount[kNumVoices] = {};
    uint32_t chunkStartRandom[kNumVoices] = {};
    // The exact coefficients each voice used last.
    FilterMemo voiceFilter[kNumVoices] = {};
    // The exponent all voices share when the envelope does not sweep the
    // cutoff (cutoffTrack itself, or this store with the LFO added), and the
    // coefficients it gives, per sample.
    const float* sharedExponent = cutoffTrack;
    bool sharedSteady = false;
    float sharedExponentStore[kChunk] = {};
    FilterMemo sharedFilter = {};
    float sharedA1[kChunk] = {};
    float sharedA2[kChunk] = {};
    float sharedA3[kChunk] = {};
    // The exponent each voice's filter had on the sample before (NaN for a
    // voice that was not sounding), and the same for the shared exponent.
    float lastExponent[kNumVoices] = {};
    float lastSharedExponent = 0.0f;
    // Exact coefficients per sample of the chunk, shared by voices whose
    // own exponents meet on that sample.
    float sampleExponent[kChunk] = {};
    dsp::SvfCoefficients sampleCoefficients[kChunk] = {};
};

}  // namespace velour
