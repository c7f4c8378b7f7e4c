#pragma once
// The render call's working memory, one chunk of samples deep: what the voices
// share per sample, each voice's grain sum, gain and cutoff exponent, and the
// filter coefficients' memos. Private to the engine's render files; it lives in
// the engine so that nothing is allocated while rendering.

#include "dsp/Svf.h"
#include "engine/GrainPlayback.h"
#include "engine/Voice.h"

#include <algorithm>
#include <cstdint>

namespace velour
{

struct RenderScratch
{
    // The render call works in chunks of at most this many samples, so that
    // its per-sample scratch lives in fixed arrays of the engine.
    static constexpr int kChunk = 256;

    // The filter coefficients last used and what they were computed from.
    struct FilterMemo
    {
        float exponent;  // log2 of the cutoff before clamping
        float damping;
        fernwood::dsp::SvfCoefficients coefficients;
    };

    // A grain start: the chunk sample it happened on and the voice's
    // generator state after its draws, for undoing draws after a hard stop.
    struct StartMark
    {
        int32_t sample;
        uint32_t random;
    };

    // Runs of grains whose slot was taken by a new grain within the chunk;
    // they are played in slot order with the rest, so every sample sums its
    // grains in the reference engine's order.
    struct SlotRun
    {
        int32_t slot;
        const GrainSource* source;
        GrainRun run;
    };

    // Playing ahead. A grain's samples depend on nothing but its own start,
    // and a voice's sum changes its make-up only where one of its grains
    // starts. So for calls shorter than kAheadBelow, where setting up every
    // grain for every call would cost more than its samples, each voice's
    // grains are played ahead into its row in one go, from where the row
    // runs out (or where a grain started) up to the next grain start its
    // countdown foresees, at most kAheadSpan samples; the calls after read
    // the voice's sum from the row. A grain starting earlier than foreseen
    // (a note restarting the voice) ends the row's use at that sample, so
    // whatever was played past it is played again. Longer calls play their
    // grains straight into the voices' sums, in chunks of at most kChunk,
    // and leave nothing played ahead. Both give the same samples.
    static constexpr int kAheadSpan = 1024;
    static constexpr int kAheadBelow = 256;
    // A row keeps what is left of it (less than a call) before a new span.
    static constexpr int kAheadRow = kAheadSpan + kAheadBelow;
    static_assert(kAheadBelow <= kChunk, "a call played ahead is one chunk");
    bool ahead = false;
    int32_t aheadAt[kNumVoices] = {};     // where the voice's next sample lies in its row
    int32_t aheadCount[kNumVoices] = {};  // how many samples from there on are played
    // The chunk sample on which the voice being rendered first started a
    // grain in the chunk (kChunk: on none). A slot may take a second grain
    // later in the chunk, so runStart does not keep it.
    int32_t firstStart = kChunk;
    // The chunk sample on which the voice being rendered starts its next
    // grain, as its countdown foresees it after the chunk.
    int32_t foreseenStart = 0;
    // What the filters read as each voice's sum: its row at the chunk, or voiceSum.
    const float* voiceSumAt[kNumVoices] = {};

    // Shared by the voices, per sample: smoothed cutoff, LFO, grain length
    // (without an LFO on the size; otherwise each start takes its own) and
    // the overlap normalisation.
    float cutoffTrack[kChunk] = {};
    float lfoTrack[kChunk] = {};
    int32_t lengthTrack[kChunk] = {};
    float normTrack[kChunk] = {};
    // The envelope level of the voice being rendered, and its grain slots:
    // bit j of `running` set if a grain plays in slot j within the chunk, of
    // `started` if it started within the chunk, on sample runStart[j]; any
    // other plays from the chunk's first sample. A slot is busy from its
    // grain's first sample until slotFreeFrom(). A voice with few grains
    // pays for few slots, and a chunk in which none starts for none but them.
    float levelTrack[kChunk] = {};
    uint32_t running = 0;
    uint32_t started = 0;
    int32_t runStart[kGrainsPerVoice] = {};

    // Where slot j's grain plays from within the chunk.
    int32_t firstSample(int j) const { return (started >> j & 1u) != 0 ? runStart[j] : 0; }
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
    fernwood::dsp::SvfCoefficients sampleCoefficients[kChunk] = {};

    // Each voice's row played ahead (above). Last, so that the arrays every
    // chunk reads lie together before it.
    alignas(32) float aheadRows[kNumVoices][2 * (kAheadRow + kRunSlack)] = {};
};

// Where the slot of grain `g`, which plays from chunk sample `first` on, is
// free again. Even a grain at or past its length plays one more sample.
inline int32_t slotFreeFrom(const Grain& g, int32_t first)
{
    constexpr int64_t kBeyond = 1 << 30;  // busy past any chunk
    return first + static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(g.length) - g.age, 1, kBeyond));
}

// Brings the grain's read position to its age: moved on from wrappedAge a
// chunk's travel at a time, which keeps every product inside 64 bits.
inline void catchUpReadPosition(Grain& g)
{
    // A step is reduced to less than the longest source (toFixedStep()).
    static_assert(static_cast<double>(RenderScratch::kChunk) * 2.0 * grain::OwnSound::kMaxSamples * 4294967296.0
                      < 9.2e18,
                  "a chunk's travel must fit in a fixed position");
    for (int32_t lag = g.age - g.wrappedAge; lag > 0; lag -= RenderScratch::kChunk)
        g.wrappedPosition = wrapFixedPosition(
            g.wrappedPosition + static_cast<FixedPosition>(std::min(lag, RenderScratch::kChunk)) * g.stride.step,
            *g.source);
    g.wrappedAge = g.age;
}

// visit(j) for every set bit j of `running`, lowest first: bit by bit where
// few are set, slot by slot where many are.
template <class Visit>
inline void forEachRunningSlot(uint32_t running, Visit&& visit)
{
    // Slots are taken lowest first: a grain past the sixteenth means a full pool.
    if ((running >> 16) != 0)
    {
        for (int j = 0; j < kGrainsPerVoice; ++j)
            if ((running >> j & 1u) != 0)
                visit(j);
        return;
    }
    for (; running != 0; running &= running - 1)
        visit(__builtin_ctz(running));
}

}  // namespace velour
