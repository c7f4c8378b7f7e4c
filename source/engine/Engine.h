#pragma once
// velour::Engine: eight granular voices, each with an amplitude envelope and a
// resonant filter, under one free-running LFO; the voices' mix runs through the
// ping-pong echo, the reverb and an output stage (gain, soft clipper, peak
// meter). Single-threaded: the processor calls everything from its audio
// callback, and nothing allocates after prepare().

#include "ParamTable.h"
#include "dsp/Svf.h"
#include "engine/GrainPlayback.h"
#include "engine/GrainWindow.h"
#include "engine/Lfo.h"
#include "engine/OutputStage.h"
#include "engine/RenderScratch.h"
#include "engine/Voice.h"
#include "engine/VoiceAllocator.h"
#include "fx/Echo.h"
#include "fx/Reverb.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velour
{

namespace dsp = fernwood::dsp;
namespace fastmath = fernwood::fastmath;

constexpr int kDisplayGrains = 64;

// How long the output may go on sounding once the input has stopped (the
// echo's repeats and the reverb's tail), as hosts are told.
constexpr double kTailSeconds = 12.0;

class Engine
{
public:
    Engine();

    // A rate outside kLowestRate..kHighestRate (or a NaN) plays at the nearest
    // one inside (48 kHz for a NaN).
    void prepare(double sampleRate, int maxBlock);
    static constexpr double kLowestRate = 8000.0;
    static constexpr double kHighestRate = 768000.0;
    static double supportedRate(double rate);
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

    // Puts what runs whatever plays where it would stand at `timelineSample`
    // had it started at the timeline's zero from power-on with the settings
    // now in the record: every voice's random generator back at its seed, the
    // LFO (Lfo::placeAt), the echo's and the reverb's modulation; an effect
    // with nothing audible left in it is cleared and restarted there
    // (Echo/Reverb placeAt()); and with nothing sounding at all, the output
    // gain and the cutoff take their settings at once, as after prepare(). A
    // position before zero counts as zero; there an engine with nothing
    // audible in it is exactly as a freshly prepared one. What still sounds
    // (voices, grains, the echo's and the reverb's tails) is left alone. The
    // same small cost at any position, but for the clearing of an effect's
    // lines; nothing allocates. The processor calls it where a host's
    // transport starts or jumps.
    void placeAt(int64_t timelineSample);

    // ---- Settings record: the 32 parameter values in table order. Written by
    // the processor before every block; the engine never writes it.
    float settings[kNumParams] = {};

    // ---- State (public so the processor's tests and our own can observe it)
    Voice voices[kNumVoices];
    VoiceAllocator notes { voices };  // held notes, the pedal, the voice mode
    bool resetSmoothing = true;
    float sampleRate = 48000.0f;
    // The one-pole time constant of outputGain and cutoffLog2.
    static constexpr float kSmoothingSeconds = 0.004f;
    // Grains last from 4 ms to a second.
    static constexpr float kShortestGrainSeconds = 0.004f;
    static constexpr float kLongestGrainSeconds = 1.0f;
    float smoothingCoef = 0.01f;  // the kSmoothingSeconds one-pole at sampleRate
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

    // ---- A player's own sound (OwnSoundSource::source()), or null. While one
    // is set, new grains read it instead of the built-in source `src` names;
    // grains already sounding go on with the source they started with
    // (Grain::source), so a switch never clicks. Set between render calls; the
    // copy must stay readable until oldestOwnSoundInUse() has passed its
    // serial (OwnSoundHandOver keeps it so).
    void useOwnSound(const GrainSource* source) { ownSound = source; }
    const GrainSource* ownSoundInUse() const { return ownSound; }

    // The smallest serial of an own sound's copy the engine may still read:
    // the one useOwnSound() set and every sounding grain's. kNoOwnSound when
    // it reads none.
    static constexpr uint64_t kNoOwnSound = UINT64_MAX;
    uint64_t oldestOwnSoundInUse() const;

    // settings[index], or the table default when that value is not finite, so
    // a NaN or infinity that slipped into the record cannot reach the sound.
    float setting(int index) const
    {
        const float value = settings[index];
        return std::isfinite(value) ? value : defaults[static_cast<size_t>(index)];
    }

private:
    struct CallValues;  // the working values of one render call (RenderCall.h)

    void renderChunk(const CallValues& c, float* left, float* right, int n, bool snapshot, int& displayCount);
    // The grain length and the overlap normalisation for a size scaled by sizeFactor.
    void grainShape(const CallValues& c, float sizeFactor, float& norm, int32_t& length) const;
    // Voice `index` over the chunk: envelope, grain starts, grains into its
    // sum, and the gain and cutoff its filter will need.
    void renderVoice(int index, const CallValues& c, int n, bool snapshot, int& displayCount);
    // Its parts: the envelope over the chunk (returns where the voice ends,
    // n if it does not), the grain starts with the glide and scan run forward
    // to each, the grains into the voice's sum, the filter's gain and cutoff.
    int envelopeOver(int index, int n);
    void scheduleGrains(int index, const CallValues& c, int end, bool snapshot, int& displayCount);
    void playGrains(int index, int n, int end, bool wide);
    // Playing ahead (RenderScratch::ahead): the voice's sum over the chunk
    // from its row, played on where the row runs out or a grain started.
    void playGrainsAhead(int index, int n, int end, bool wide);
    void filterInputs(int index, const CallValues& c, int n, int end);
    // A grain start due on `sample`: the next interval and the seeded draws,
    // the first free slot (none free: no grain), the slot's runs in the scratch.
    void startGrain(int index, int sample, const CallValues& c, float pitch, float scanOffset, float& countdown);
    // Every voice's filter and gain, the voices side by side, into the mix.
    void filterVoices(const CallValues& c, float* left, float* right, int n, const bool* rendered);
    // The exact coefficients for an exponent, through the voice's memo and the chunk's per-sample memo.
    const dsp::SvfCoefficients& filterCoefficients(RenderScratch::FilterMemo& memo, int sample, float exponent, float damping);
    // Silences everything after `sample`, undoing the draws the voices made past it.
    void hardStopAt(int sample, int n, float* left, float* right, const bool* rendered);

    std::array<float, kNumParams> defaults{};

    // What renderVoices() derived from a setting, and from which value (NaN:
    // nothing yet). prepare() forgets it, as it depends on the rate.
    struct Derived
    {
        float volume, gain;
        float cutoff, cutoffLog2;
        float glide, glideFactor;
    };
    static constexpr float kUnset = std::numeric_limits<float>::quiet_NaN();
    static constexpr Derived kNothingDerived { kUnset, 0.0f, kUnset, 0.0f, kUnset, 0.0f };
    Derived derived = kNothingDerived;

    // The grain snapshot is taken at most this often (kSnapshotSeconds at the rate).
    static constexpr float kSnapshotSeconds = 1.0f / 240.0f;
    int32_t snapshotInterval = 200;
    int32_t samplesSinceSnapshot = 200;

    // The bank with its ends wrapped around each source, fetched by prepare().
    const WrappedSources* wrappedSources = nullptr;
    const GrainSource* ownSound = nullptr;
    // The window of the grain length in use, written out (sized by prepare()).
    WindowTable windowTable;

    // Per-chunk working memory of the render call (RenderScratch.h).
    RenderScratch scratch;
};

}  // namespace velour
