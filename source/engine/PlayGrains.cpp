// A voice's grains over one chunk into its stereo sum (step 2 of a render
// call, Render.cpp): straight into the sum, or, for calls shorter than a span,
// from the rows its grains were rendered into ahead (RenderScratch::ahead).
// At small blocks nearly every run is a single pass of its grain's vector
// loop, so the loops over a voice's slots are compiled once for each lane
// width with the vector loops written into them.

#include "engine/Engine.h"
#include "engine/GrainLoops.h"
#include "engine/RenderCall.h"

#include "dsp/Lanes.h"

#include <algorithm>

namespace velour
{

namespace
{
constexpr int kSpan = RenderScratch::kAheadSpan;
using Row = float[2 * (kSpan + kRunSlack)];

// A grain's bookkeeping after its run of `count` samples in a chunk whose
// voice sounds until `end`; the slot is free again from freeFrom on.
inline void advanceGrain(Grain& g, int32_t count, int32_t freeFrom, int end)
{
    g.age += count;
    g.position += static_cast<double>(count) * g.step;
    // A run is at most a chunk, and a step less than the longest source.
    static_assert(static_cast<double>(RenderScratch::kChunk) * 2.0 * grain::OwnSound::kMaxSamples * 4294967296.0
                      < 9.2e18,
                  "a chunk's travel must fit in a fixed position");
    g.wrappedPosition = wrapFixedPosition(g.wrappedPosition + static_cast<FixedPosition>(count) * g.stride.step,
                                          *g.source);
    g.active = freeFrom > end;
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

// The general way, for the few runs one pass of a vector loop cannot play;
// kept out of the slot loops so that their runs stay in registers.
__attribute__((noinline)) void playGenerally(const Grain& g, int32_t first, int32_t count,
                                             const float* windowValues, float* pairs, bool wide)
{
    renderGrainRun(*g.source, runOf(g, first, count, windowValues), pairs, wide);
}

// The grain's run added into `pairs`.
template <bool Wide>
inline void play(const Grain& g, int32_t first, int32_t count, const float* windowValues, float* pairs)
{
    const GrainRun run = runOf(g, first, count, windowValues);
    if (grainloops::enginePlaysInOneGo(run, Wide ? 8 : 4))
        grainloops::playInOneGo<Wide>(*g.source, run, pairs);
    else
        playGenerally(g, first, count, windowValues, pairs, Wide);
}

// The slots of `grains` in order, each slot's ended runs (RenderScratch::SlotRun)
// before the run of the grain that now plays in it, so every sample sums its
// grains in the reference engine's order.
template <bool Wide>
void playSlots(Grain* grains, RenderScratch& scratch, int end, WindowTable& windows, float* sum)
{
    // A slot with an ended run has a new grain in it, so only running slots
    // need looking at.
    const int endedRuns = scratch.endedRunCount;
    forEachRunningSlot(scratch.running, [&](int j) {
        for (int r = 0; r < endedRuns; ++r)
        {
            RenderScratch::SlotRun& ended = scratch.endedRuns[r];
            if (ended.slot != j)
                continue;
            ended.run.windowValues = windows.lookUp(ended.run.length, ended.run.window, ended.run.count);
            renderGrainRun(*ended.source, ended.run, sum, Wide);
        }

        Grain& g = grains[j];
        const int32_t first = scratch.firstSample(j);
        const int32_t freeFrom = slotFreeFrom(g, first);
        const int32_t count = std::min(freeFrom, static_cast<int32_t>(end)) - first;
        play<Wide>(g, first, count, windows.lookUp(g.length, g.window, count), sum);
        advanceGrain(g, count, freeFrom, end);
    });
}

// Every sounding grain of a voice over a span from its current state on,
// each into its own row, zero past the grain's end: at most a span of it,
// and at least one sample (a grain at or past its length plays one more).
template <bool Wide>
void renderRows(const Grain* grains, Row* rows, WindowTable& windows)
{
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        const Grain& g = grains[j];
        if (!g.active)
            continue;
        const int64_t remaining = static_cast<int64_t>(g.length) - g.age;
        const auto count = static_cast<int32_t>(std::clamp<int64_t>(remaining, 1, kSpan));
        const GrainRun run = runOf(g, 0, count, windows.lookUp(g.length, g.window, count));
        float* const row = rows[j];
        if (grainloops::enginePlaysInOneGo(run, Wide ? 8 : 4))
        {
            // Written whole groups of lanes at a time, zero past the run.
            grainloops::playInOneGo<Wide, true>(*g.source, run, row);
            const int written = (count + (Wide ? 7 : 3)) & ~(Wide ? 7 : 3);
            std::fill(row + 2 * std::min(written, kSpan), row + 2 * kSpan, 0.0f);
        }
        else
        {
            std::fill(row, row + 2 * kSpan, 0.0f);
            playGenerally(g, 0, count, run.windowValues, row, Wide);
        }
    }
}

// sum[0 .. floats) as the rows add up in their order, from `offset` floats
// into each; whole groups of eight samples, so up to seven more are written
// past the end.
template <class V>
inline void addRows(const float* const* rows, int rowCount, int offset, int floats, float* sum)
{
    constexpr int kWidth = static_cast<int>(sizeof(V) / sizeof(float));
    constexpr int kParts = 16 / kWidth;  // eight samples' pairs
    for (int i = 0; i < floats; i += 16)
    {
        V total[kParts];
        for (V& t : total)
            t = fernwood::lanes::splat<V>(0.0f);
        for (int r = 0; r < rowCount; ++r)
            for (int k = 0; k < kParts; ++k)
                total[k] = total[k] + fernwood::lanes::load<V>(rows[r] + offset + i + k * kWidth);
        for (int k = 0; k < kParts; ++k)
            fernwood::lanes::store(sum + i + k * kWidth, total[k]);
    }
}

// The loops at each width, each with everything it calls written into it.
__attribute__((flatten)) void playSlotsNarrow(Grain* grains, RenderScratch& scratch, int end, WindowTable& windows,
                                              float* sum)
{
    playSlots<false>(grains, scratch, end, windows, sum);
}

FERNWOOD_AVX2 __attribute__((flatten)) void playSlotsWide(Grain* grains, RenderScratch& scratch, int end,
                                                          WindowTable& windows, float* sum)
{
    playSlots<true>(grains, scratch, end, windows, sum);
}

__attribute__((flatten)) void renderRowsNarrow(const Grain* grains, Row* rows, WindowTable& windows)
{
    renderRows<false>(grains, rows, windows);
}

FERNWOOD_AVX2 __attribute__((flatten)) void renderRowsWide(const Grain* grains, Row* rows, WindowTable& windows)
{
    renderRows<true>(grains, rows, windows);
}

void addRowsNarrow(const float* const* rows, int rowCount, int offset, int floats, float* sum)
{
    addRows<fernwood::lanes::Float4>(rows, rowCount, offset, floats, sum);
}

FERNWOOD_AVX2 void addRowsWide(const float* const* rows, int rowCount, int offset, int floats, float* sum)
{
    addRows<fernwood::lanes::Float8>(rows, rowCount, offset, floats, sum);
}
}  // namespace

void Engine::playGrains(int index, int n, int end, bool wide)
{
    float* const sum = scratch.voiceSum[index];
    Grain* const grains = voices[index].grains;
    if (!scratch.ahead)
    {
        std::fill(sum, sum + 2 * (n + kRunSlack), 0.0f);
        if (wide)
            playSlotsWide(grains, scratch, end, windowTable, sum);
        else
            playSlotsNarrow(grains, scratch, end, windowTable, sum);
        return;
    }

    // The rows of the slots that sound in this chunk, in slot order: every
    // sample adds its grains in the reference engine's order, and a slot
    // whose grain does not play on a sample adds +0, which leaves the sum
    // (never -0) as it is.
    const float* rows[kGrainsPerVoice];
    int rowCount = 0;
    forEachRunningSlot(scratch.running, [&](int j) {
        rows[rowCount++] = scratch.aheadRows[index][j];
        const int32_t first = scratch.firstSample(j);
        const int32_t freeFrom = slotFreeFrom(grains[j], first);
        advanceGrain(grains[j], std::min(freeFrom, static_cast<int32_t>(end)) - first, freeFrom, end);
    });
    if (wide)
        addRowsWide(rows, rowCount, 2 * scratch.spanOffset, 2 * end, sum);
    else
        addRowsNarrow(rows, rowCount, 2 * scratch.spanOffset, 2 * end, sum);
    std::fill(sum + 2 * end, sum + 2 * (n + kRunSlack), 0.0f);
}

void Engine::renderSpanAhead(int index, bool wide)
{
    if (wide)
        renderRowsWide(voices[index].grains, scratch.aheadRows[index], windowTable);
    else
        renderRowsNarrow(voices[index].grains, scratch.aheadRows[index], windowTable);
}

void Engine::renderGrainAhead(int index, int slot, int sample, bool slotWasSounding, bool wide)
{
    // A slot that sounded at the chunk's start holds its last grain's pairs
    // up to that grain's end and zeros after it; any other may hold an old
    // span's pairs, cleared from the chunk's start.
    const Grain& g = voices[index].grains[slot];
    float* const row = scratch.aheadRows[index][slot];
    const int first = scratch.spanOffset + sample;
    std::fill(row + 2 * (slotWasSounding ? first : scratch.spanOffset), row + 2 * kSpan, 0.0f);
    const int32_t count = std::min(g.length, kSpan - first);
    renderGrainRun(*g.source, runOf(g, first, count, windowTable.lookUp(g.length, g.window, count)), row, wide);
}

}  // namespace velour
