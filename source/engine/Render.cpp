// velour::Engine::renderVoices and process: one render call. Working values
// are derived once per call; the LFO and then every active voice (glide,
// envelope, grains, filter, gain) make the voices' mix, which then goes
// through the echo, the reverb and the output stage.

#include "engine/Engine.h"

#include "dsp/FastMath.h"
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
using fernwood::dsp::kPi;
using fernwood::dsp::kTwoPi;
constexpr int kSourceLength = grain::Sources::kSourceLength;
constexpr double kSourceLengthD = kSourceLength;
constexpr float kSourceRate = static_cast<float>(grain::Sources::kSourceRate);


// Voices' overall scale before the mode factor: at full velocity and level a
// poly voice comes out at 1.26, a mono voice at 2.24.
constexpr float kVoiceScale = 2.8f;

// Interval table of the 5TH random-steps mode, semitones.
constexpr float kFifthSteps[6] = { -12.0f, -5.0f, 0.0f, 7.0f, 12.0f, 19.0f };

// x - floor(x), and 0 where that rounds up to 1. The scan offset is kept
// within one cycle: a float that grew without bound would, after some minutes
// of a held note, swallow its per-sample step and freeze the scan. Positions
// are taken modulo the source anyway, so the sound is the same.
float wrapUnit(float x)
{
    if (x >= 0.0f && x < 1.0f)
        return x;
    const float f = x - std::floor(x);
    return f < 1.0f ? f : 0.0f;
}

// trunc() of a choice setting. The clamp only keeps an absurd finite value
// from overflowing the integer conversion; every real choice index passes.
int choiceIndex(float value)
{
    return static_cast<int>(std::clamp(value, -1024.0f, 1024.0f));
}

}  // namespace

// ---- Small DSP pieces, shared with the tests -------------------------------------

float grainWindow(WindowShape shape, float t)
{
    switch (shape)
    {
        case WindowShape::sharp:  // 12 % raised-cosine edges around a flat top
            if (t < 0.12f)
                return 0.5f - 0.5f * std::cos(kPi * t / 0.12f);
            if (t > 0.88f)
                return 0.5f - 0.5f * std::cos(kPi * (1.0f - t) / 0.12f);
            return 1.0f;
        case WindowShape::perc:  // 3 % linear rise, then a power-law fall
            return std::min(t / 0.03f, 1.0f) * std::pow(1.0f - t, 2.2f);
        default:  // Hann
            return 0.5f - 0.5f * std::cos(kTwoPi * t);
    }
}

// ---- The render call ---------------------------------------------------------------
//
// A call is rendered in chunks of kChunk samples. Within a chunk, the values
// all voices share (smoothing, LFO, grain length, normalisation, the cutoff
// exponent without an envelope sweep) are computed first, sample by sample.
// Then each voice in index order:
//   1. its envelope over the chunk, then its grain starts, found from the
//      countdown without walking to them, each with the glide and scan run
//      forward to its sample and the seeded draws in the reference engine's order;
//   2. its grains, one run of consecutive samples per grain in slot order
//      (GrainPlayback.h), into the voice's stereo sum;
//   3. the gain and cutoff exponent its filter will need.
// Last, the filters of all voices run side by side, two voices' left and
// right in the four lanes of a vector, and add into the mix in voice order.
// Every sample sums its grains and then its voices in the reference engine's order, a
// recursion that stands still (a settled envelope or glide, a steady cutoff)
// is recognised by a step that does not move it, and nothing depends on where
// a chunk or a call begins, so a render split into calls of any length gives
// the same samples. The hard stop on a non-finite mix (reference engine) is kept by
// undoing the random draws made after the stopping sample.

struct Engine::CallValues
{
    const float* source;  // the selected source in the wrapped bank
    float targetGain;
    float targetCutoff;
    float glideFactor;
    float voiceFactor;
    float transpose;
    float bend;
    float stepScale;
    float damping;
    WindowShape windowShape;
    RandomSteps randomSteps;
    dsp::FilterType filterType;
    LfoShape lfoShape;
    float lfoIncrement;
    float lfoKappa;
    float scanStep;
    float intervalDensity;
    float pscat;
    float spray;
    float reverseShare;
    float width;
    float fenv;
    float lcut;
    float lpos;
    float lsize;
    float size;
    float density;
    float pos;
};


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
    c.source = wrappedSources->source(std::clamp(choiceIndex(s[param::src]), 0, 7));
    for (Voice& v : voices)
        v.envelope.refresh(s[param::aa], s[param::ad], s[param::as], s[param::ar]);
    c.targetGain = std::pow(10.0f, s[param::volume] / 20.0f);
    c.targetCutoff = std::log2(std::max(s[param::cutoff], 20.0f));
    if (resetSmoothing)
    {
        outputGain = c.targetGain;
        cutoffLog2 = c.targetCutoff;
        resetSmoothing = false;
    }
    c.glideFactor = s[param::glide] > 0.0005f ? std::exp(-1.0f / (s[param::glide] * sampleRate)) : 0.0f;
    c.voiceFactor = notes.monoMode ? 0.8f : 0.45f;
    c.transpose = static_cast<float>(choiceIndex(s[param::oct]) - 2) * 12.0f + s[param::fine] * 0.01f;
    c.bend = 2.0f * pitchBend;
    c.stepScale = kSourceRate / sampleRate;
    c.damping = dsp::svfDamping(s[param::reso]);
    c.windowShape = static_cast<WindowShape>(choiceIndex(s[param::window]));
    c.randomSteps = static_cast<RandomSteps>(choiceIndex(s[param::quant]));
    c.filterType = static_cast<dsp::FilterType>(choiceIndex(s[param::ftype]));
    c.lfoShape = static_cast<LfoShape>(choiceIndex(s[param::lshape]));
    c.lfoIncrement = s[param::lrate] / sampleRate;
    c.scanStep = s[param::scan] * 0.25f / sampleRate;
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
    // Square and sample-and-hold steps are softened over about 50 samples.
    c.lfoKappa = (c.lfoShape == LfoShape::sine || c.lfoShape == LfoShape::triangle) ? 1.0f : 0.02f;

    // ---- 2. Per sample, a chunk at a time
    int displayCount = 0;
    for (int offset = 0; offset < n; offset += kChunk)
        renderChunk(c, left + offset, right + offset, std::min(kChunk, n - offset), offset == 0, displayCount);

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
    const float g = g0 >= 0.004f ? std::min(g0, 1.0f) : 0.004f;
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
        std::fill(cutoffTrack, cutoffTrack + n, cutoffLog2);
    for (int i = 0; i < n; ++i)
    {
        if (!gainSettled)
            outputGain += smoothingCoef * (c.targetGain - outputGain);
        if (!cutoffSettled)
        {
            cutoffLog2 += smoothingCoef * (c.targetCutoff - cutoffLog2);
            cutoffTrack[i] = cutoffLog2;
        }

        lfoTrack[i] = lfo.next(c.lfoShape, c.lfoIncrement, c.lfoKappa);

    }
    if (c.lsize == 0.0f)
    {
        // 2^0 is exactly 1: without an LFO on the size, one length serves the chunk.
        float norm;
        int32_t length;
        grainShape(c, 1.0f, norm, length);
        std::fill(normTrack, normTrack + n, norm);
        std::fill(lengthTrack, lengthTrack + n, length);
    }
    else
    {
        // The LFO scales the size every sample. A grain's length is taken
        // exactly where one starts (startGrain()); the overlap normalisation,
        // a smooth gain, uses a polynomial 2^x within 1e-7.
        const float lsize2 = 2.0f * c.lsize;
        for (int i = 0; i < n; i += 4)
        {
            const __m128 g0 = _mm_mul_ps(_mm_set1_ps(c.size), fastmath::exp2Clamped4(_mm_mul_ps(_mm_set1_ps(lsize2), _mm_loadu_ps(lfoTrack + i))));
            const __m128 floorSize = _mm_set1_ps(0.004f);
            const __m128 atLeast = _mm_cmpge_ps(g0, floorSize);
            const __m128 g = _mm_or_ps(_mm_and_ps(atLeast, _mm_min_ps(g0, _mm_set1_ps(1.0f))), _mm_andnot_ps(atLeast, floorSize));
            _mm_storeu_ps(normTrack + i, _mm_div_ps(_mm_set1_ps(1.0f),
                                                    _mm_sqrt_ps(_mm_max_ps(_mm_mul_ps(_mm_set1_ps(c.density), g), _mm_set1_ps(1.0f)))));
        }
    }
    cutoffSteady = true;
    for (int i = 1; i < n && !cutoffSettled; ++i)
        cutoffSteady = cutoffSteady && cutoffTrack[i] == cutoffTrack[0];

    // Without an envelope sweep every voice's cutoff exponent is the same:
    // the smoothed cutoff plus the LFO's share (the envelope's zero product
    // adds nothing to a positive number).
    if (c.fenv == 0.0f)
    {
        if (c.lcut == 0.0f)
        {
            sharedExponent = cutoffTrack;
            sharedSteady = cutoffSteady;
        }
        else
        {
            const float lfoAmount = 3.0f * c.lcut;
            sharedSteady = true;
            for (int i = 0; i < n; ++i)
            {
                sharedExponentStore[i] = cutoffTrack[i] + lfoAmount * lfoTrack[i];
                sharedSteady = sharedSteady && sharedExponentStore[i] == sharedExponentStore[0];
            }
            sharedExponent = sharedExponentStore;
        }
    }

    bool rendered[kNumVoices] = {};
    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!voices[index].active)
            continue;
        rendered[index] = true;
        renderVoice(index, c, n, snapshot, displayCount);
    }

    filterVoices(c, left, right, n, rendered);

    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!rendered[index] || !voiceFinished[index])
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

void Engine::startGrain(int index, int sample, const CallValues& c, float pitch, float scanOffset, float& countdown,
                        int32_t* runStart, int32_t* freeFrom, bool* running)
{
    Voice& v = voices[index];

    // The random draws come in a fixed order (interval, pitch, direction,
    // start, pan) so that every run is identical.
    const float uInterval = dsp::drawUniform(v.random);
    // The remainder of the last interval carries over, keeping the mean spacing exact.
    countdown += (0.8f + 0.4f * uInterval) * sampleRate / c.intervalDensity;

    int slot = -1;
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        if (freeFrom[j] <= sample)
        {
            slot = j;
            break;
        }
    }

    if (slot >= 0)
    {
        Grain& grain = v.grains[slot];
        if (running[slot])
        {
            // The grain that played in this slot ended earlier in the chunk:
            // keep its run for the slot-ordered pass.
            SlotRun& ended = endedRuns[endedRunCount++];
            ended.slot = slot;
            ended.run.first = runStart[slot];
            ended.run.count = freeFrom[slot] - runStart[slot];
            ended.run.position = grain.wrappedPosition;
            ended.run.step = grain.step;
            ended.run.age = grain.age;
            ended.run.length = grain.length;
            ended.run.window = grain.window;
            ended.run.gainLeft = grain.gainLeft;
            ended.run.gainRight = grain.gainRight;
        }

        float p = pitch - 60.0f + c.transpose + c.bend;
        if (c.pscat > 0.01f)
        {
            const float b = dsp::drawBipolar(v.random);
            if (c.randomSteps == RandomSteps::octaves)
            {
                // Whole octaves within +-pscat; std::round takes halves away from zero.
                p += 12.0f * std::round(c.pscat * b / 12.0f);
            }
            else if (c.randomSteps == RandomSteps::fifths)
            {
                const float u2 = dsp::drawUniform(v.random);
                const int idx = static_cast<int>(u2 * 5.99f);
                p += std::min(c.pscat / 12.0f, 1.0f) * kFifthSteps[idx];
            }
            else
            {
                p += c.pscat * b;
            }
        }
        float step = std::exp2(p / 12.0f) * c.stepScale;

        if (dsp::drawUniform(v.random) < c.reverseShare)
            step = -step;

        const float centre = c.pos + scanOffset + 0.5f * c.lpos * lfoTrack[sample];
        const float x = centre + 0.25f * c.spray * dsp::drawBipolar(v.random);
        // The fraction is taken in single precision, then widened.
        grain.position = static_cast<double>(x - std::floor(x)) * kSourceLengthD;
        grain.wrappedPosition = toFixedPosition(grain.position);
        grain.step = step;
        if (c.lsize == 0.0f)
        {
            grain.length = lengthTrack[sample];
        }
        else
        {
            float norm;
            grainShape(c, std::exp2(2.0f * c.lsize * lfoTrack[sample]), norm, grain.length);
        }
        grain.window = c.windowShape;

        const float a = c.width * dsp::drawBipolar(v.random);
        grain.gainLeft = std::sqrt((1.0f - a) * 0.5f);
        grain.gainRight = std::sqrt((1.0f + a) * 0.5f);
        grain.age = 0;
        grain.active = true;

        running[slot] = true;
        runStart[slot] = sample;
        freeFrom[slot] = sample + grain.length;
    }

    StartMark& mark = startMarks[index][startMarkCount[index]++];
    mark.sample = sample;
    mark.random = v.random;
}

void Engine::renderVoice(int index, const CallValues& c, int n, bool snapshot, int& displayCount)
{
    Voice& v = voices[index];
    float* const level = levelTrack;

    // ---- Envelope. It alone decides whether the voice ends in this chunk:
    // it then contributes up to and including the sample it ends on.
    int end = n;
    bool finished = false;
    {
        Envelope env = v.envelope;
        // A step that leaves level and stage as they were will do so for the
        // whole call: a settled sustain, but also a decay or release whose
        // single-precision step has become too small to move the level.
        Envelope next = env;
        const bool settled = !next.step() && next.level == env.level && next.stage == env.stage;
        if (settled)
        {
            std::fill(level, level + n, env.level);
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                finished = env.step();
                level[i] = env.level;
                if (finished)
                {
                    end = i + 1;
                    break;
                }
            }
        }
        v.envelope = env;
    }
    voiceEnd[index] = end;
    voiceFinished[index] = finished;

    // ---- Grain starts. A slot is busy from its grain's first sample in the
    // chunk (runStart) until freeFrom.
    int32_t runStart[kGrainsPerVoice];
    int32_t freeFrom[kGrainsPerVoice];
    bool running[kGrainsPerVoice];
    constexpr int32_t kBeyond = 1 << 30;  // busy past any chunk
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        const Grain& g = v.grains[j];
        running[j] = g.active;
        runStart[j] = 0;
        // Even a grain at or past its length plays one more sample.
        const int64_t remaining = static_cast<int64_t>(g.length) - g.age;
        freeFrom[j] = g.active ? static_cast<int32_t>(std::clamp<int64_t>(remaining, 1, kBeyond)) : 0;
    }
    endedRunCount = 0;
    startMarkCount[index] = 0;
    chunkStartRandom[index] = v.random;

    // Glide and scan are only needed where a grain starts (and for the
    // playhead); both are run forward to such a sample, and skipped once they
    // stand still (a pitch at its target, a scan of zero).
    float pitch = v.pitch;
    const float targetPitch = v.targetPitch;
    float scan = v.scanOffset;
    int pitchDone = 0;  // samples of glide applied so far
    int scanDone = 0;
    const auto pitchThrough = [&](int sample) {
        for (; pitchDone <= sample; ++pitchDone)
        {
            if (pitch == targetPitch)
            {
                pitchDone = end;
                break;
            }
            pitch = targetPitch + (pitch - targetPitch) * c.glideFactor;
        }
    };
    const auto scanThrough = [&](int sample) {
        for (; scanDone <= sample; ++scanDone)
        {
            const float next = wrapUnit(scan + c.scanStep);
            if (next == scan)
            {
                scanDone = end;
                break;
            }
            scan = next;
        }
    };

    bool snapshotPending = snapshot;
    const auto takeSnapshot = [&]() {
        snapshotPending = false;
        for (int j = 0; j < kGrainsPerVoice && displayCount < kDisplayGrains; ++j)
        {
            if (!running[j] || runStart[j] != 0)
                continue;
            // Recorded after the grain's first sample, as the reference engine's loop does.
            const Grain& g = v.grains[j];
            const double fraction = (g.position + g.step) / kSourceLengthD + 10.0;
            const float t = std::clamp(static_cast<float>(g.age) / static_cast<float>(g.length), 0.0f, 1.0f);
            grainDisplayPositions[displayCount] = static_cast<float>(fraction - std::trunc(fraction));
            grainDisplayLevels[displayCount] = grainWindow(g.window, t) * level[0];
            ++displayCount;
        }
        scanThrough(0);
        const float centre = c.pos + scan + 0.5f * c.lpos * lfoTrack[0];
        playheadPosition = centre - std::floor(centre);
    };

    // The countdown drops by exactly 1 per sample (exact in single precision
    // below 2^23), so the next start is found without walking to it; the last
    // decrement, the only one that may round, is the same single subtraction.
    float countdown = v.grainCountdown;
    constexpr float kExactCountdown = 8388608.0f;  // 2^23
    for (int k = 0; k < end;)
    {
        int due;
        if (countdown < kExactCountdown)
        {
            const float decrements = std::max(std::ceil(countdown), 1.0f);
            if (decrements > static_cast<float>(end - k))
            {
                countdown -= static_cast<float>(end - k);
                break;
            }
            due = k + static_cast<int>(decrements) - 1;
            countdown -= decrements;
        }
        else
        {
            due = k;
            countdown -= 1.0f;
            if (countdown > 0.0f)
            {
                k = due + 1;
                continue;
            }
        }
        if (snapshotPending && due > 0)
            takeSnapshot();
        pitchThrough(due);
        scanThrough(due);
        startGrain(index, due, c, pitch, scan, countdown, runStart, freeFrom, running);
        k = due + 1;
    }
    if (snapshotPending)
        takeSnapshot();
    pitchThrough(end - 1);
    scanThrough(end - 1);
    v.pitch = pitch;
    v.scanOffset = scan;
    v.grainCountdown = countdown;

    // ---- Grains, slot by slot, into the voice's sum.
    float* const sum = voiceSum[index];
    std::fill(sum, sum + 2 * (n + kRunSlack), 0.0f);
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        for (int r = 0; r < endedRunCount; ++r)
        {
            if (endedRuns[r].slot != j)
                continue;
            GrainRun& ended = endedRuns[r].run;
            ended.windowValues = windowTable.lookUp(ended.length, ended.window, ended.count);
            renderGrainRun(c.source, ended, sum);
        }
        if (!running[j])
            continue;

        Grain& g = v.grains[j];
        GrainRun run;
        run.first = runStart[j];
        run.count = std::min(freeFrom[j], static_cast<int32_t>(end)) - runStart[j];
        run.position = g.wrappedPosition;
        run.step = g.step;
        run.age = g.age;
        run.length = g.length;
        run.window = g.window;
        run.gainLeft = g.gainLeft;
        run.gainRight = g.gainRight;
        run.windowValues = windowTable.lookUp(run.length, run.window, run.count);
        renderGrainRun(c.source, run, sum);

        g.age += run.count;
        g.position += static_cast<double>(run.count) * g.step;
        g.wrappedPosition = wrapFixedPosition(wrapFixedPosition(g.wrappedPosition)
                                              + static_cast<FixedPosition>(run.count) * toFixedStep(g.step));
        g.active = freeFrom[j] > end;
    }

    // ---- What the filter stage needs: the gain (0 once the voice has
    // ended) and the cutoff exponent of every sample.
    float* const gain = voiceGain[index];
    const float velocityGain = 0.6f + 0.4f * v.velocity;
    int i = 0;
    for (; i + 4 <= end; i += 4)
    {
        const __m128 g = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(velocityGain), _mm_loadu_ps(level + i)),
                                               _mm_set1_ps(c.voiceFactor)),
                                    _mm_set1_ps(kVoiceScale));
        _mm_storeu_ps(gain + 2 * i, _mm_unpacklo_ps(g, g));
        _mm_storeu_ps(gain + 2 * i + 4, _mm_unpackhi_ps(g, g));
    }
    for (; i < end; ++i)
    {
        const float g = velocityGain * level[i] * c.voiceFactor * kVoiceScale;
        gain[2 * i] = g;
        gain[2 * i + 1] = g;
    }
    std::fill(gain + 2 * end, gain + 2 * n, 0.0f);

    // The cutoff follows the envelope and the LFO every sample; without the
    // envelope, as all voices do (renderChunk).
    if (c.fenv == 0.0f)
    {
        voiceExponent[index] = sharedExponent;
        exponentSteady[index] = sharedSteady;
        return;
    }
    float* const exponent = voiceExponentStore[index];
    const float envelopeAmount = 6.0f * c.fenv;
    const float lfoAmount = 3.0f * c.lcut;
    bool steady = true;
    for (int k = 0; k < end; ++k)
    {
        exponent[k] = cutoffTrack[k] + envelopeAmount * level[k] + lfoAmount * lfoTrack[k];
        steady = steady && exponent[k] == exponent[0];
    }
    std::fill(exponent + end, exponent + n, exponent[0]);
    voiceExponent[index] = exponent;
    exponentSteady[index] = steady;
}

const dsp::SvfCoefficients& Engine::filterCoefficients(FilterMemo& memo, int sample, float exponent, float damping)
{
    // A steady cutoff keeps its coefficients; a moving one costs a tangent,
    // shared with any other voice at the same cutoff on the same sample.
    if (exponent == memo.exponent && damping == memo.damping)
        return memo.coefficients;
    if (exponent != sampleExponent[sample])
    {
        sampleExponent[sample] = exponent;
        sampleCoefficients[sample] = dsp::svfCoefficients(std::exp2(exponent), damping, sampleRate);
    }
    memo.exponent = exponent;
    memo.damping = damping;
    memo.coefficients = sampleCoefficients[sample];
    return memo.coefficients;
}

namespace
{
// The left and right pair of voice sample i: two floats at pairs + 2 i.
inline __m128 twoPairs(const float* even, const float* odd, int i)
{
    const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(even + 2 * i));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(odd + 2 * i));
}
}  // namespace

void Engine::filterVoices(const CallValues& c, float* left, float* right, int n, const bool* rendered)
{
    // Voices that did not render read silence and add +0: with no gain and no
    // input their lanes stay at rest and leave the mix unchanged.
    const float* sums[kNumVoices];
    const float* gains[kNumVoices];
    // The coefficients a sample uses are exact where its exponent equals
    // the one before (the voice's own, or NaN for a voice that has just
    // started), and approximated where it has just moved: a rule of the
    // samples alone, so a render gives the same samples however it is split.
    bool allExact = true;
    bool followShared = c.fenv == 0.0f;
    for (int index = 0; index < kNumVoices; ++index)
    {
        sums[index] = rendered[index] ? voiceSum[index] : silentPairs;
        gains[index] = rendered[index] ? voiceGain[index] : silentPairs;
        if (!rendered[index])
            continue;
        allExact = allExact && exponentSteady[index] && voiceExponent[index][0] == lastExponent[index];
        // A voice that did not sound on the sample before cannot follow the shared rule.
        followShared = followShared && lastExponent[index] == lastSharedExponent;
    }
    for (int i = 0; i < n; ++i)
        sampleExponent[i] = std::numeric_limits<float>::quiet_NaN();  // no coefficients computed yet

    // The coefficients of voice `index` at sample i, by the rule; a silent
    // voice's lanes rest with all coefficients zero.
    static constexpr dsp::SvfCoefficients kRest { 16.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    const auto coefficientsAt = [&](int index, int i) -> dsp::SvfCoefficients {
        if (!rendered[index])
            return kRest;
        const float exponent = voiceExponent[index][i];
        const float before = i > 0 ? voiceExponent[index][i - 1] : lastExponent[index];
        if (exponent == before)
            return filterCoefficients(voiceFilter[index], i, exponent, c.damping);
        return dsp::svfApproximateCoefficients(exponent, c.damping, sampleRate);
    };

    // The shared exponent's coefficients by the same rule, for every sample
    // (the approximations four at a time, then the exact ones over them).
    const bool shared = !allExact && followShared;
    if (c.fenv == 0.0f)
    {
        if (shared)
        {
            for (int i = 0; i < n; i += 4)
                dsp::svfApproximateCoefficients4(sharedExponent + i, c.damping, sampleRate, sharedA1 + i, sharedA2 + i,
                                              sharedA3 + i);
            float before = lastSharedExponent;
            for (int i = 0; i < n; ++i)
            {
                if (sharedExponent[i] == before)
                {
                    const dsp::SvfCoefficients& k = filterCoefficients(sharedFilter, i, sharedExponent[i], c.damping);
                    sharedA1[i] = k.a1;
                    sharedA2[i] = k.a2;
                    sharedA3[i] = k.a3;
                }
                before = sharedExponent[i];
            }
        }
        lastSharedExponent = sharedExponent[n - 1];
    }
    else
    {
        lastSharedExponent = std::numeric_limits<float>::quiet_NaN();
    }

    __m128 s1[kNumVoices / 2];
    __m128 s2[kNumVoices / 2];
    for (int q = 0; q < kNumVoices / 2; ++q)
    {
        const float* even = voices[2 * q].filterState;
        const float* odd = voices[2 * q + 1].filterState;
        const bool e = rendered[2 * q];
        const bool o = rendered[2 * q + 1];
        s1[q] = _mm_setr_ps(e ? even[0] : 0.0f, e ? even[2] : 0.0f, o ? odd[0] : 0.0f, o ? odd[2] : 0.0f);
        s2[q] = _mm_setr_ps(e ? even[1] : 0.0f, e ? even[3] : 0.0f, o ? odd[1] : 0.0f, o ? odd[3] : 0.0f);
    }
    // Pairs of voices of which neither sounds would only add +0: skip them.
    int sounding[kNumVoices / 2];
    int pairCount = 0;
    for (int q = 0; q < kNumVoices / 2; ++q)
        if (rendered[2 * q] || rendered[2 * q + 1])
            sounding[pairCount++] = q;

    // A shared moving cutoff sets the same coefficients in every lane
    // (silent lanes stay at rest whatever their coefficients).
    const auto run = [&](auto type) {
        constexpr dsp::FilterType kType = decltype(type)::value;
        dsp::SvfLanes lanes[kNumVoices / 2];
        if (allExact)
            for (int q = 0; q < kNumVoices / 2; ++q)
                lanes[q] = dsp::svfLanesOf(coefficientsAt(2 * q, 0), coefficientsAt(2 * q + 1, 0));
        const __m128 k4 = _mm_set1_ps(c.damping);
        for (int i = 0; i < n; ++i)
        {
            dsp::SvfLanes same;
            if (shared)
            {
                same = { _mm_set1_ps(sharedA1[i]), _mm_set1_ps(sharedA2[i]), _mm_set1_ps(sharedA3[i]), k4 };
            }
            else if (!allExact)
            {
                for (int q = 0; q < kNumVoices / 2; ++q)
                    lanes[q] = dsp::svfLanesOf(coefficientsAt(2 * q, i), coefficientsAt(2 * q + 1, i));
            }
            const __m128 norm = _mm_set1_ps(normTrack[i]);
            // The mix adds the voices in index order, each voice's left and
            // right in lanes 0 and 1.
            __m128 mix = _mm_setzero_ps();
            for (int p = 0; p < pairCount; ++p)
            {
                const int q = sounding[p];
                const __m128 x = _mm_mul_ps(norm, twoPairs(sums[2 * q], sums[2 * q + 1], i));
                const __m128 out = dsp::svfSample4<kType>(shared ? same : lanes[q], x, s1[q], s2[q]);
                const __m128 scaled = _mm_mul_ps(out, twoPairs(gains[2 * q], gains[2 * q + 1], i));
                mix = _mm_add_ps(mix, scaled);
                mix = _mm_add_ps(mix, _mm_movehl_ps(scaled, scaled));
            }
            _mm_store_ss(left + i, mix);
            _mm_store_ss(right + i, _mm_shuffle_ps(mix, mix, _MM_SHUFFLE(1, 1, 1, 1)));
        }
    };
    dsp::withFilterType(c.filterType, run);

    for (int q = 0; q < kNumVoices / 2; ++q)
    {
        alignas(16) float a[4];
        alignas(16) float b[4];
        _mm_store_ps(a, s1[q]);
        _mm_store_ps(b, s2[q]);
        for (int side = 0; side < 2; ++side)
        {
            const int index = 2 * q + side;
            if (!rendered[index])
                continue;
            float* state = voices[index].filterState;
            state[0] = a[2 * side];
            state[1] = b[2 * side];
            state[2] = a[2 * side + 1];
            state[3] = b[2 * side + 1];
        }
    }

    for (int index = 0; index < kNumVoices; ++index)
        lastExponent[index] = rendered[index] && !voiceFinished[index] ? voiceExponent[index][n - 1]
                                                                         : std::numeric_limits<float>::quiet_NaN();
}

void Engine::hardStopAt(int sample, int n, float* left, float* right, const bool* rendered)
{
    // A non-finite mix stops everything after this sample. The voices have already
    // been run to the end of the chunk; their generators go back to where
    // they stood after this sample. (Pitch, scan and countdown need no undoing:
    // every note start sets them afresh.)
    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!rendered[index])
            continue;
        uint32_t random = chunkStartRandom[index];
        for (int m = 0; m < startMarkCount[index] && startMarks[index][m].sample <= sample; ++m)
            random = startMarks[index][m].random;
        voices[index].random = random;
    }

    allNotesOff(true);
    for (float& exponent : lastExponent)
        exponent = std::numeric_limits<float>::quiet_NaN();
    // Unlike other hard stops, clear the filter memory too: it may hold the
    // very value that went non-finite, and the next note on that voice would
    // poison the mix again.
    for (Voice& v : voices)
        std::fill(std::begin(v.filterState), std::end(v.filterState), 0.0f);
    std::fill(left + sample, left + n, 0.0f);
    std::fill(right + sample, right + n, 0.0f);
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
    echoSettings.feedback = 0.45f;
    echoSettings.mix = std::clamp(0.5f * dmix, 0.0f, 1.0f);
    echoSettings.width = 1.2f;
    echoSettings.on = dmix > 0.001f ? 1.0f : 0.0f;
    echo.process(left, right, n, echoSettings);

    // ---- 5. Reverb, in chunks its scratch buffer can hold
    const float rmix = setting(param::rmix);
    fernwood::reverb::Params reverbParams;
    reverbParams.mode = 2;
    reverbParams.decay = setting(param::rsize);
    reverbParams.predelayMs = 25.0f;
    reverbParams.brightness = 0.55f;
    reverbParams.modDepth = 0.4f;
    reverbParams.lowCutHz = 100.0f;
    reverbParams.width = 1.3f;
    reverbParams.mix = 0.5f * rmix;
    reverbParams.outputDb = 0.0f;
    reverbParams.freeze = false;
    reverbParams.enabled = rmix > 0.001f;
    const int chunk = std::max(1, reverb.getScratchLength());
    for (int offset = 0; offset < n; offset += chunk)
        reverb.run(left + offset, right + offset, std::min(chunk, n - offset), reverbParams);

    // ---- 6. Output stage and peak meter. One gain for the whole call: the
    // value the smoothing reached at the call's last sample.
    peakLevel = std::max(0.9f * peakLevel, outputStage(left, right, n, outputGain));
}

}  // namespace velour
