// One voice over one chunk of a render call: its envelope, its grain starts
// (with the glide and scan run forward to each, and the seeded draws), its
// grains into its stereo sum, and the gain and cutoff its filter needs; and
// the hard stop that silences everything after a non-finite sample.

#include "engine/Engine.h"
#include "engine/RenderCall.h"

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

void Engine::startGrain(int index, int sample, const CallValues& c, float pitch, float scanOffset, float& countdown)
{
    Voice& v = voices[index];

    // The random draws come in a fixed order (interval, pitch, direction,
    // start, pan) so that every run is identical.
    const float uInterval = dsp::drawUniform(v.random);
    // The remainder of the last interval carries over, keeping the mean spacing exact.
    countdown += (kIntervalFloor + kIntervalSpan * uInterval) * sampleRate / c.intervalDensity;

    // The first slot with no grain, or whose grain has ended by `sample`.
    int slot = -1;
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        if ((scratch.running >> j & 1u) == 0 || slotFreeFrom(v.grains[j], scratch.firstSample(j)) <= sample)
        {
            slot = j;
            break;
        }
    }

    if (slot >= 0)
    {
        Grain& grain = v.grains[slot];
        const bool slotWasSounding = (scratch.running >> slot & 1u) != 0;
        if (slotWasSounding)
        {
            // The grain that played in this slot ended earlier in the chunk:
            // keep its run for the slot-ordered pass.
            RenderScratch::SlotRun& ended = scratch.endedRuns[scratch.endedRunCount++];
            ended.slot = slot;
            ended.source = grain.source;
            ended.run.first = scratch.firstSample(slot);
            ended.run.count = slotFreeFrom(grain, ended.run.first) - ended.run.first;
            catchUpReadPosition(grain);
            ended.run.position = grain.wrappedPosition;
            ended.run.stride = grain.stride;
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

        const float centre = c.pos + scanOffset + kLfoPositionDepth * c.lpos * scratch.lfoTrack[sample];
        const float x = centre + 0.25f * c.spray * dsp::drawBipolar(v.random);
        // The fraction is taken in single precision, then widened.
        grain.source = c.source;
        grain.position = static_cast<double>(x - std::floor(x)) * c.sourceLength;
        grain.wrappedPosition = toFixedPosition(grain.position, *c.source);
        grain.wrappedAge = 0;
        grain.step = step;
        grain.stride = grainStride(step, *c.source);
        if (c.lsize == 0.0f)
        {
            grain.length = scratch.lengthTrack[sample];
        }
        else
        {
            float norm;
            grainShape(c, std::exp2(2.0f * c.lsize * scratch.lfoTrack[sample]), norm, grain.length);
        }
        grain.window = c.windowShape;

        const float a = c.width * dsp::drawBipolar(v.random);
        grain.gainLeft = std::sqrt((1.0f - a) * 0.5f);
        grain.gainRight = std::sqrt((1.0f + a) * 0.5f);
        grain.age = 0;
        grain.active = true;

        scratch.running |= 1u << slot;
        scratch.started |= 1u << slot;
        scratch.runStart[slot] = sample;
        scratch.firstStart = std::min(scratch.firstStart, static_cast<int32_t>(sample));
    }

    RenderScratch::StartMark& mark = scratch.startMarks[index][scratch.startMarkCount[index]++];
    mark.sample = sample;
    mark.random = v.random;
}

void Engine::renderVoice(int index, const CallValues& c, int n, bool snapshot, int& displayCount)
{
    const int end = envelopeOver(index, n);
    scheduleGrains(index, c, end, snapshot, displayCount);
    playGrains(index, n, end, c.wide);
    filterInputs(index, c, n, end);
}

int Engine::envelopeOver(int index, int n)
{
    Voice& v = voices[index];
    float* const level = scratch.levelTrack;

    // The envelope alone decides whether the voice ends in this chunk:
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
    scratch.voiceEnd[index] = end;
    scratch.voiceFinished[index] = finished;

    return end;
}

void Engine::scheduleGrains(int index, const CallValues& c, int end, bool snapshot, int& displayCount)
{
    Voice& v = voices[index];
    const float* const level = scratch.levelTrack;
    // Written out slot by slot: a loop would wait on each shift in turn.
    uint32_t running = 0;
#pragma GCC unroll 32
    for (int j = 0; j < kGrainsPerVoice; ++j)
        running |= (v.grains[j].active ? 1u : 0u) << j;
    scratch.running = running;
    scratch.started = 0;
    scratch.firstStart = RenderScratch::kChunk;
    scratch.endedRunCount = 0;
    scratch.startMarkCount[index] = 0;
    scratch.chunkStartRandom[index] = v.random;

    // Glide and scan are only needed where a grain starts (and for the
    // playhead); both are run forward to such a sample, and skipped once they
    // stand still (a pitch at its target, a scan of zero).
    float pitch = v.pitch;
    const float targetPitch = v.targetPitch;
    double scan = v.scanOffset;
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
    // The scan through an own sound moves in double precision, through a
    // built-in source in single precision as it always has (a scan carried
    // over from an own sound is rounded once).
    const auto stepScan = [&](auto value, auto step, int sample) {
        for (; scanDone <= sample; ++scanDone)
        {
            const auto next = wrapUnit(value + step);
            if (next == value)
            {
                scanDone = end;
                break;
            }
            value = next;
        }
        return value;
    };
    const auto scanThrough = [&](int sample) {
        scan = c.ownSource ? stepScan(scan, c.ownScanStep, sample)
                           : static_cast<double>(stepScan(static_cast<float>(scan), c.scanStep, sample));
    };

    bool snapshotPending = snapshot;
    const auto takeSnapshot = [&]() {
        snapshotPending = false;
        for (uint32_t bits = scratch.running; bits != 0 && displayCount < kDisplayGrains; bits &= bits - 1)
        {
            const int j = __builtin_ctz(bits);
            if (scratch.firstSample(j) != 0)
                continue;
            // Recorded after the grain's first sample, as the reference engine's
            // loop does, as a fraction of the grain's own source.
            const Grain& g = v.grains[j];
            const double fraction = (g.position + g.step) / static_cast<double>(g.source->length);
            const float t = std::clamp(static_cast<float>(g.age) / static_cast<float>(g.length), 0.0f, 1.0f);
            grainDisplayPositions[displayCount] = static_cast<float>(fraction - std::floor(fraction));
            grainDisplayLevels[displayCount] = grainWindow(g.window, t) * level[0];
            ++displayCount;
        }
        scanThrough(0);
        const float centre = c.pos + static_cast<float>(scan) + kLfoPositionDepth * c.lpos * scratch.lfoTrack[0];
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
        startGrain(index, due, c, pitch, static_cast<float>(scan), countdown);
        k = due + 1;
    }
    if (snapshotPending)
        takeSnapshot();
    pitchThrough(end - 1);
    scanThrough(end - 1);
    v.pitch = pitch;
    v.scanOffset = scan;
    v.grainCountdown = countdown;
    // Where the next chunk's loop above will find its first start, in this
    // chunk's samples (RenderScratch::ahead plays up to it).
    constexpr int32_t kFarAhead = 1 << 30;
    scratch.foreseenStart = countdown < kExactCountdown
                              ? end + static_cast<int32_t>(std::max(std::ceil(countdown), 1.0f)) - 1
                              : kFarAhead;
}

void Engine::filterInputs(int index, const CallValues& c, int n, int end)
{
    const Voice& v = voices[index];
    const float* const level = scratch.levelTrack;

    // The gain (0 once the voice has
    // ended) and the cutoff exponent of every sample.
    float* const gain = scratch.voiceGain[index];
    const float velocityGain = kVelocityFloor + kVelocitySpan * v.velocity;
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
        scratch.voiceExponent[index] = scratch.sharedExponent;
        scratch.exponentSteady[index] = scratch.sharedSteady;
        return;
    }
    float* const exponent = scratch.voiceExponentStore[index];
    const float envelopeAmount = kEnvelopeCutoffOctaves * c.fenv;
    const float lfoAmount = kLfoCutoffOctaves * c.lcut;
    bool steady = true;
    for (int k = 0; k < end; ++k)
    {
        exponent[k] = scratch.cutoffTrack[k] + envelopeAmount * level[k] + lfoAmount * scratch.lfoTrack[k];
        steady = steady && exponent[k] == exponent[0];
    }
    std::fill(exponent + end, exponent + n, exponent[0]);
    scratch.voiceExponent[index] = exponent;
    scratch.exponentSteady[index] = steady;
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
        uint32_t random = scratch.chunkStartRandom[index];
        for (int m = 0; m < scratch.startMarkCount[index] && scratch.startMarks[index][m].sample <= sample; ++m)
            random = scratch.startMarks[index][m].random;
        voices[index].random = random;
    }

    allNotesOff(true);
    for (float& exponent : scratch.lastExponent)
        exponent = std::numeric_limits<float>::quiet_NaN();
    // Unlike other hard stops, clear the filter memory too: it may hold the
    // very value that went non-finite, and the next note on that voice would
    // poison the mix again.
    for (Voice& v : voices)
        std::fill(std::begin(v.filterState), std::end(v.filterState), 0.0f);
    std::fill(left + sample, left + n, 0.0f);
    std::fill(right + sample, right + n, 0.0f);
}

}  // namespace velour
