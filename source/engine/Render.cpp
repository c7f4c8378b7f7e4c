// velour::Engine::renderVoices and process: one render call. Working values
// are derived once per call; the LFO and then every active voice (glide,
// envelope, grains, filter, gain) make the voices' mix, which then goes
// through the echo, the reverb and the output stage. A voice's own chunk is
// rendered in RenderVoice.cpp, the filters of all voices in FilterVoices.cpp.

#include "engine/Engine.h"
#include "engine/RenderCall.h"

#include "dsp/FastMath.h"
#include "dsp/WideVectors.h"
#include "grain/Sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <emmintrin.h>

namespace velour
{

namespace
{
// The effects as the synth plays them. The echo: a fixed feedback and
// width, its time from the tempo.
constexpr float kEchoFeedback = 0.45f;
constexpr float kEchoWidth = 1.2f;
// The reverb's voicing; its length comes from rsize.
constexpr float kReverbPredelayMs = 25.0f;
constexpr float kReverbBrightness = 0.55f;  // its in-loop low-pass at 1500 * 10^0.55, about 5.3 kHz
constexpr float kReverbModDepth = 0.4f;
constexpr float kReverbLowCutHz = 100.0f;
constexpr float kReverbWidth = 1.3f;
constexpr float kReverbOutputDb = 0.0f;
// Each effect's mix is half its level setting (dmix, rmix); below
// kEffectOffBelow the effect takes no new input and its tail fades.
constexpr float kEffectMixShare = 0.5f;
constexpr float kEffectOffBelow = 0.001f;
}  // namespace

// ---- The render call ---------------------------------------------------------------
//
// A call is rendered in chunks of RenderScratch::kChunk samples. Within a chunk, the values
// all voices share (smoothing, LFO, grain length, normalisation, the cutoff
// exponent without an envelope sweep) are computed first, sample by sample.
// Then each voice in index order:
//   1. its envelope over the chunk, then its grain starts, found from the
//      countdown without walking to them, each with the glide and scan run
//      forward to its sample and the seeded draws in the reference engine's order;
//   2. its grains, one run of consecutive samples per grain in slot order
//      (GrainPlayback.h), into the voice's stereo sum; a call shorter than
//      RenderScratch::kAheadBelow reads the sum from the voice's span played
//      ahead, and plays a new span where that runs out or a grain starts;
//   3. the gain and cutoff exponent its filter will need.
// Last, the filters of all voices run side by side, two voices' left and
// right in the four lanes of a vector, and add into the mix in voice order.
// Every sample sums its grains and then its voices in the reference engine's order, a
// recursion that stands still (a settled envelope or glide, a steady cutoff)
// is recognised by a step that does not move it, and nothing depends on where
// a chunk or a call begins, so a render split into calls of any length gives
// the same samples. The hard stop on a non-finite mix (reference engine) is kept by
// undoing the random draws made after the stopping sample.


void Engine::renderVoices(float* left, float* right, int numSamples)
{
    const int n = std::max(numSamples, 0);
    if (sourceBank == nullptr || wrappedSources == nullptr)
    {
        // Not prepared: nothing can sound, and the effects have no memory yet.
        std::fill(left, left + n, 0.0f);
        std::fill(right, right + n, 0.0f);
        return;
    }

    // ---- 1. Working values, derived once per call
    float s[kNumParams];
    for (int i = 0; i < kNumParams; ++i)
        s[i] = setting(i);

    CallValues c;
    c.ownSource = ownSound != nullptr;
    c.source = c.ownSource ? ownSound : &wrappedSources->source(std::clamp(choiceIndex(s[param::src]), 0, 7));
    c.sourceLength = static_cast<double>(c.source->length);
    c.wide = fernwood::wideVectors();
    // Only a sounding voice steps its envelope; one that starts later takes
    // the times of the call it starts in.
    for (Voice& v : voices)
        if (v.active)
            v.envelope.refresh(s[param::aa], s[param::ad], s[param::as], s[param::ar]);
    // Settings pass through their exponentials and logarithms only when they
    // change: most calls (thousands a second at small blocks) find them still.
    if (s[param::volume] != derived.volume)
    {
        derived.volume = s[param::volume];
        derived.gain = std::pow(10.0f, s[param::volume] / 20.0f);
    }
    if (s[param::cutoff] != derived.cutoff)
    {
        derived.cutoff = s[param::cutoff];
        derived.cutoffLog2 = std::log2(std::max(s[param::cutoff], 20.0f));
    }
    if (s[param::glide] != derived.glide)
    {
        derived.glide = s[param::glide];
        derived.glideFactor = s[param::glide] > 0.0005f ? std::exp(-1.0f / (s[param::glide] * sampleRate)) : 0.0f;
    }
    c.targetGain = derived.gain;
    c.targetCutoff = derived.cutoffLog2;
    if (resetSmoothing)
    {
        outputGain = c.targetGain;
        cutoffLog2 = c.targetCutoff;
        resetSmoothing = false;
    }
    c.glideFactor = derived.glideFactor;
    c.voiceFactor = notes.monoMode ? kMonoVoiceFactor : kPolyVoiceFactor;
    c.transpose = static_cast<float>(choiceIndex(s[param::oct]) - 2) * 12.0f + s[param::fine] * 0.01f;
    c.bend = 2.0f * pitchBend;
    c.stepScale = kSourceRate / sampleRate;
    c.damping = dsp::svfDamping(s[param::reso]);
    c.windowShape = static_cast<WindowShape>(choiceIndex(s[param::window]));
    c.randomSteps = static_cast<RandomSteps>(choiceIndex(s[param::quant]));
    c.filterType = static_cast<dsp::FilterType>(choiceIndex(s[param::ftype]));
    c.lfoShape = static_cast<LfoShape>(choiceIndex(s[param::lshape]));
    c.lfoIncrement = s[param::lrate] / sampleRate;
    c.scanStep = s[param::scan] * kBuiltInScanShare / sampleRate;
    c.ownScanStep = static_cast<double>(s[param::scan]) * (kSourceRate / c.sourceLength) / sampleRate;
    c.intervalDensity = std::max(s[param::density], 0.5f);  // below 0.5 Hz counts as 0.5
    c.pscat = s[param::pscat];
    c.spray = s[param::spray];
    c.reverseShare = s[param::reverse];
    c.width = s[param::width];
    c.fenv = s[param::fenv];
    c.lcut = s[param::lcut];
    c.lpos = s[param::lpos];
    c.lsize = s[param::lsize];
    c.size = s[param::size];
    c.density = s[param::density];
    c.pos = s[param::pos];
    c.lfoKappa = Lfo::kappaFor(c.lfoShape);

    // ---- 2. Per sample, a chunk at a time. The grain snapshot for the
    // display comes from the call's first sample, at most every
    // snapshotInterval samples: more often than that no screen shows it.
    int displayCount = 0;
    const bool snapshot = n > 0 && samplesSinceSnapshot >= snapshotInterval;
    samplesSinceSnapshot = snapshot ? n : std::min(samplesSinceSnapshot + n, snapshotInterval);
    // A longer call plays its grains straight into the sums and leaves the
    // voices nothing played ahead.
    scratch.ahead = n < RenderScratch::kAheadBelow;
    if (!scratch.ahead)
        std::fill(std::begin(scratch.aheadCount), std::end(scratch.aheadCount), 0);
    for (int offset = 0; offset < n; offset += RenderScratch::kChunk)
    {
        const int chunk = std::min(n - offset, RenderScratch::kChunk);
        renderChunk(c, left + offset, right + offset, chunk, snapshot && offset == 0, displayCount);
    }

    // ---- 3. Display bookkeeping
    bool anyActive = false;
    for (const Voice& v : voices)
        anyActive = anyActive || v.active;
    if (displayCount > 0)
    {
        grainDisplayCount = displayCount;
        if (!anyActive)
            playheadPosition = c.pos;
    }
    else if (!anyActive)
    {
        grainDisplayCount = 0;
        playheadPosition = c.pos;
    }
}

void Engine::grainShape(const CallValues& c, float sizeFactor, float& norm, int32_t& length) const
{
    // Grain length and overlap normalisation. The comparison is written so
    // that a NaN length falls to the floor.
    const float g0 = c.size * sizeFactor;
    const float g = g0 >= kShortestGrainSeconds ? std::min(g0, kLongestGrainSeconds) : kShortestGrainSeconds;
    norm = 1.0f / std::sqrt(std::max(1.0f, c.density * g));
    // Single precision on purpose: 48000 * 0.08f gives 3840 here, 3839 in double.
    length = std::max(static_cast<int32_t>(sampleRate * g), int32_t { 16 });
}

void Engine::renderChunk(const CallValues& c, float* left, float* right, int n, bool snapshot, int& displayCount)
{
    // What all voices share, sample by sample. Smoothed values whose next
    // step would not move them stay put for the whole chunk.
    const bool gainSettled = outputGain + smoothingCoef * (c.targetGain - outputGain) == outputGain;
    const bool cutoffSettled = cutoffLog2 + smoothingCoef * (c.targetCutoff - cutoffLog2) == cutoffLog2;
    if (cutoffSettled)
        std::fill(scratch.cutoffTrack, scratch.cutoffTrack + n, cutoffLog2);
    for (int i = 0; i < n; ++i)
    {
        if (!gainSettled)
            outputGain += smoothingCoef * (c.targetGain - outputGain);
        if (!cutoffSettled)
        {
            cutoffLog2 += smoothingCoef * (c.targetCutoff - cutoffLog2);
            scratch.cutoffTrack[i] = cutoffLog2;
        }

        scratch.lfoTrack[i] = lfo.next(c.lfoShape, c.lfoIncrement, c.lfoKappa);

    }
    if (c.lsize == 0.0f)
    {
        // 2^0 is exactly 1: without an LFO on the size, one length serves the chunk.
        float norm;
        int32_t length;
        grainShape(c, 1.0f, norm, length);
        std::fill(scratch.normTrack, scratch.normTrack + n, norm);
        std::fill(scratch.lengthTrack, scratch.lengthTrack + n, length);
    }
    else
    {
        // The LFO scales the size every sample. A grain's length is taken
        // exactly where one starts (startGrain()); the overlap normalisation,
        // a smooth gain, uses a polynomial 2^x within 1e-7.
        const float lsize2 = 2.0f * c.lsize;
        for (int i = 0; i < n; i += 4)
        {
            const __m128 g0 = _mm_mul_ps(_mm_set1_ps(c.size), fastmath::exp2Clamped(fernwood::lanes::Float4 { _mm_mul_ps(_mm_set1_ps(lsize2), _mm_loadu_ps(scratch.lfoTrack + i)) }).v);
            const __m128 floorSize = _mm_set1_ps(kShortestGrainSeconds);
            const __m128 atLeast = _mm_cmpge_ps(g0, floorSize);
            const __m128 g = _mm_or_ps(_mm_and_ps(atLeast, _mm_min_ps(g0, _mm_set1_ps(kLongestGrainSeconds))), _mm_andnot_ps(atLeast, floorSize));
            _mm_storeu_ps(scratch.normTrack + i, _mm_div_ps(_mm_set1_ps(1.0f),
                                                    _mm_sqrt_ps(_mm_max_ps(_mm_mul_ps(_mm_set1_ps(c.density), g), _mm_set1_ps(1.0f)))));
        }
    }
    scratch.cutoffSteady = true;
    for (int i = 1; i < n && !cutoffSettled; ++i)
        scratch.cutoffSteady = scratch.cutoffSteady && scratch.cutoffTrack[i] == scratch.cutoffTrack[0];

    // Without an envelope sweep every voice's cutoff exponent is the same:
    // the smoothed cutoff plus the LFO's share (the envelope's zero product
    // adds nothing to a positive number).
    if (c.fenv == 0.0f)
    {
        if (c.lcut == 0.0f)
        {
            scratch.sharedExponent = scratch.cutoffTrack;
            scratch.sharedSteady = scratch.cutoffSteady;
        }
        else
        {
            const float lfoAmount = kLfoCutoffOctaves * c.lcut;
            scratch.sharedSteady = true;
            for (int i = 0; i < n; ++i)
            {
                scratch.sharedExponentStore[i] = scratch.cutoffTrack[i] + lfoAmount * scratch.lfoTrack[i];
                scratch.sharedSteady = scratch.sharedSteady && scratch.sharedExponentStore[i] == scratch.sharedExponentStore[0];
            }
            scratch.sharedExponent = scratch.sharedExponentStore;
        }
    }

    bool rendered[kNumVoices] = {};
    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!voices[index].active)
        {
            // A voice that starts again does so with a grain on its first
            // sample; nothing played ahead for it before is of use.
            scratch.aheadCount[index] = 0;
            continue;
        }
        rendered[index] = true;
        renderVoice(index, c, n, snapshot, displayCount);
    }

    filterVoices(c, left, right, n, rendered);

    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!rendered[index] || !scratch.voiceFinished[index])
            continue;
        // It has contributed its last sample (at level 0).
        Voice& v = voices[index];
        v.active = false;
        for (Grain& g : v.grains)
            g.active = false;
        std::fill(std::begin(v.filterState), std::end(v.filterState), 0.0f);
    }

    for (int i = 0; i < n; ++i)
    {
        if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
        {
            hardStopAt(i, n, left, right, rendered);
            break;
        }
    }
}

void Engine::process(float* left, float* right, int numSamples)
{
    renderVoices(left, right, numSamples);
    const int n = std::max(numSamples, 0);
    if (sourceBank == nullptr)
        return;

    // ---- 4. Echo
    const float dmix = setting(param::dmix);
    fernwood::echo::Settings echoSettings;
    echoSettings.delaySeconds = fernwood::echo::delaySecondsForTempo(tempoBpm);
    echoSettings.feedback = kEchoFeedback;
    echoSettings.mix = std::clamp(kEffectMixShare * dmix, 0.0f, 1.0f);
    echoSettings.width = kEchoWidth;
    echoSettings.on = dmix > kEffectOffBelow ? 1.0f : 0.0f;
    echo.process(left, right, n, echoSettings);

    // ---- 5. Reverb, in chunks its scratch buffer can hold
    const float rmix = setting(param::rmix);
    fernwood::reverb::Params reverbParams;
    reverbParams.decay = setting(param::rsize);
    reverbParams.predelayMs = kReverbPredelayMs;
    reverbParams.brightness = kReverbBrightness;
    reverbParams.modDepth = kReverbModDepth;
    reverbParams.lowCutHz = kReverbLowCutHz;
    reverbParams.width = kReverbWidth;
    reverbParams.mix = kEffectMixShare * rmix;
    reverbParams.outputDb = kReverbOutputDb;
    reverbParams.freeze = false;
    reverbParams.enabled = rmix > kEffectOffBelow;
    const int chunk = std::max(1, reverb.getScratchLength());
    for (int offset = 0; offset < n; offset += chunk)
        reverb.run(left + offset, right + offset, std::min(chunk, n - offset), reverbParams);

    // ---- 6. Output stage and peak meter. One gain for the whole call: the
    // value the smoothing reached at the call's last sample.
    peakLevel = std::max(0.9f * peakLevel, outputStage(left, right, n, outputGain));
}

}  // namespace velour
