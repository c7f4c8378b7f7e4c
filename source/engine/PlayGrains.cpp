// A voice's grains over one chunk into its stereo sum (step 2 of a render
// call, Render.cpp): straight into the sum, or, for calls shorter than
// RenderScratch::kAheadBelow, from the voice's row, played ahead in spans
// that reach to its next grain start (RenderScratch::ahead). At small blocks
// nearly every run is a single pass of its grain's vector loop, so the loops
// over a voice's slots are compiled once for each lane width with the vector
// loops written into them.

#include "engine/Engine.h"
#include "engine/GrainLoops.h"
#include "engine/RenderCall.h"

#include <algorithm>

namespace velour
{

namespace
{
constexpr int kSpan = RenderScratch::kAheadSpan;
constexpr int kRow = RenderScratch::kAheadRow;

// A grain's bookkeeping after its run of `count` samples in a chunk whose
// voice sounds until `end`; the slot is free again from freeFrom on.
inline void advanceGrain(Grain& g, int32_t count, int32_t freeFrom, int end)
{
    g.age += count;
    g.position += static_cast<double>(count) * g.step;
    catchUpReadPosition(g);
    g.active = freeFrom > end;
}

// advanceGrain() for every grain that plays in the chunk. Most neither start
// nor end within a call played ahead: they move on by the whole chunk and
// stay active, their read position left to catch up where they next play.
void advanceGrains(Grain* grains, const RenderScratch& scratch, int32_t end)
{
    const double wholeSteps = end;
    uint32_t others = scratch.started;
    for (uint32_t bits = scratch.running & ~scratch.started; bits != 0; bits &= bits - 1)
    {
        const int j = __builtin_ctz(bits);
        Grain& g = grains[j];
        if (static_cast<int64_t>(g.length) - g.age <= end)
        {
            others |= 1u << j;
            continue;
        }
        g.age += end;
        g.position += wholeSteps * g.step;
    }
    for (; others != 0; others &= others - 1)
    {
        const int j = __builtin_ctz(others);
        const int32_t first = scratch.firstSample(j);
        const int32_t freeFrom = slotFreeFrom(grains[j], first);
        advanceGrain(grains[j], std::min(freeFrom, end) - first, freeFrom, end);
    }
}

// The first chunk sample on which one of the voice's slots is free. No grain
// can start before it, whatever the countdown: the starts due earlier find
// every slot taken and start nothing.
int32_t slotsFreeFrom(const Grain* grains, const RenderScratch& scratch)
{
    if (scratch.running != ~0u)
        return 0;
    int32_t first = 1 << 30;
    for (int j = 0; j < kGrainsPerVoice; ++j)
        first = std::min(first, slotFreeFrom(grains[j], scratch.firstSample(j)));
    return first;
}

// The run of the grain in a slot as it stands, over `count` samples from `first` on.
inline GrainRun runOf(const Grain& g, int32_t first, int32_t count, const float* windowValues)
{
    GrainRun run;
    run.first = first;
    run.count = count;
    run.position = g.wrappedPosition;
    run.stride = g.stride;
    run.age = g.age;
    run.length = g.length;
    run.window = g.window;
    run.gainLeft = g.gainLeft;
    run.gainRight = g.gainRight;
    run.windowValues = windowValues;
    return run;
}

// The part of a run from chunk sample `from` on (none of it: a count of 0 or
// less). The samples skipped are fewer than a chunk, so their travel fits
// as a chunk's does (catchUpReadPosition()).
inline GrainRun startingAt(GrainRun run, int32_t from, const GrainSource& source)
{
    const int32_t skipped = from - run.first;
    if (skipped <= 0)
        return run;
    run.first = from;
    run.count -= skipped;
    run.age += skipped;
    run.position = wrapFixedPosition(run.position + static_cast<FixedPosition>(skipped) * run.stride.step, source);
    return run;
}

// The general way, for the few runs one pass of a vector loop cannot play;
// kept out of the slot loops so that their runs stay in registers.
__attribute__((noinline)) void playGenerally(const GrainSource& source, const GrainRun& run, float* pairs, bool wide)
{
    renderGrainRun(source, run, pairs, wide);
}

// The run added into `pairs`. (Its window is looked up before the run is
// put together: the run then stays in registers.)
template <bool Wide>
inline void play(const GrainSource& source, const GrainRun& run, float* pairs)
{
    if (grainloops::enginePlaysInOneGo(run, Wide ? 8 : 4))
        grainloops::playInOneGo<Wide>(source, run, pairs);
    else
        playGenerally(source, run, pairs, Wide);
}

// The slots of `grains` in order over chunk samples [from, to), each slot's
// ended runs (RenderScratch::SlotRun) before the run of the grain that now
// plays in it, so every sample sums its grains in the reference engine's
// order. With Advance (from 0 to the voice's end in the chunk) each grain's
// bookkeeping moves on over its run too; without, its age is left as it
// stood at the chunk's start, and `to` may lie past the chunk (a span
// played ahead).
template <bool Wide, bool Advance>
void playSlots(Grain* grains, RenderScratch& scratch, int32_t from, int32_t to, WindowTable& windows, float* sum)
{
    // A slot with an ended run has a new grain in it, so only running slots
    // need looking at.
    const int endedRuns = scratch.endedRunCount;
    forEachRunningSlot(scratch.running, [&](int j) {
        for (int r = 0; r < endedRuns; ++r)
        {
            const RenderScratch::SlotRun& ended = scratch.endedRuns[r];
            if (ended.slot != j)
                continue;
            GrainRun run = startingAt(ended.run, from, *ended.source);
            if (run.count <= 0)
                continue;
            run.windowValues = windows.lookUp(run.length, run.window, run.count);
            playGenerally(*ended.source, run, sum, Wide);
        }

        Grain& g = grains[j];
        catchUpReadPosition(g);
        const int32_t first = scratch.firstSample(j);
        const int32_t freeFrom = slotFreeFrom(g, first);
        const int32_t last = std::min(freeFrom, to);  // one past
        if constexpr (Advance)
        {
            const float* const windowValues = windows.lookUp(g.length, g.window, last - first);
            play<Wide>(*g.source, runOf(g, first, last - first, windowValues), sum);
            advanceGrain(g, last - first, freeFrom, to);
        }
        else
        {
            const int32_t count = last - std::max(first, from);
            if (count <= 0)
                return;
            const float* const windowValues = windows.lookUp(g.length, g.window, count);
            play<Wide>(*g.source, startingAt(runOf(g, first, last - first, windowValues), from, *g.source), sum);
        }
    });
}

// The loops at each width, each with everything it calls written into it.
template <bool Advance>
__attribute__((flatten)) void playSlotsNarrow(Grain* grains, RenderScratch& scratch, int32_t from, int32_t to,
                                              WindowTable& windows, float* sum)
{
    playSlots<false, Advance>(grains, scratch, from, to, windows, sum);
}

template <bool Advance>
FERNWOOD_AVX2 __attribute__((flatten)) void playSlotsWide(Grain* grains, RenderScratch& scratch, int32_t from,
                                                          int32_t to, WindowTable& windows, float* sum)
{
    playSlots<true, Advance>(grains, scratch, from, to, windows, sum);
}

template <bool Advance>
void playSlotsAt(bool wide, Grain* grains, RenderScratch& scratch, int32_t from, int32_t to, WindowTable& windows,
                 float* sum)
{
    if (wide)
        playSlotsWide<Advance>(grains, scratch, from, to, windows, sum);
    else
        playSlotsNarrow<Advance>(grains, scratch, from, to, windows, sum);
}
}  // namespace

void Engine::playGrains(int index, int n, int end, bool wide)
{
    if (scratch.ahead)
    {
        playGrainsAhead(index, n, end, wide);
        return;
    }
    float* const sum = scratch.voiceSum[index];
    std::fill(sum, sum + 2 * (n + kRunSlack), 0.0f);
    playSlotsAt<true>(wide, voices[index].grains, scratch, 0, end, windowTable, sum);
    scratch.voiceSumAt[index] = sum;
}

void Engine::playGrainsAhead(int index, int n, int end, bool wide)
{
    Grain* const grains = voices[index].grains;
    float* const row = scratch.aheadRows[index];
    int32_t at = scratch.aheadAt[index];

    // The row holds the voice's sum as its grains stood before this chunk's
    // starts: it serves up to the first of them.
    const int32_t served = std::min({ scratch.aheadCount[index], scratch.firstStart, static_cast<int32_t>(end) });
    if (served < end || end < n)
    {
        // Played on from there to the next grain start the countdown
        // foresees, at most a span on; a voice that ends in this chunk only
        // to its end, and silent after it.
        const int32_t to = end < n ? end : std::clamp(std::max(scratch.foreseenStart, slotsFreeFrom(grains, scratch)),
                                                      end, served + kSpan);
        if (at + std::max(to, n) > kRow)
        {
            std::copy(row + 2 * at, row + 2 * (at + served), row);
            at = 0;
        }
        float* const sum = row + 2 * at;
        std::fill(sum + 2 * served, sum + 2 * std::max(to, n), 0.0f);
        playSlotsAt<false>(wide, grains, scratch, served, to, windowTable, sum);
        scratch.aheadCount[index] = to;
    }

    advanceGrains(grains, scratch, end);
    scratch.voiceSumAt[index] = row + 2 * at;
    scratch.aheadAt[index] = at + end;
    scratch.aheadCount[index] -= end;
}

}  // namespace velour
