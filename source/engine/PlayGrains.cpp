// A voice's grains over one chunk, slot by slot into its stereo sum (step 2
// of a render call, Render.cpp). At small blocks nearly every run is a single
// pass of its grain's vector loop, and a voice has up to 32 of them per call:
// the slot loop is compiled once for each lane width with the loops written
// into it, so a run costs its samples and little besides.

#include "engine/Engine.h"
#include "engine/GrainLoops.h"
#include "engine/RenderCall.h"

#include <algorithm>

namespace velour
{

namespace
{
// The slots of `grains` in order, each slot's ended runs (RenderScratch::SlotRun)
// before the run of the grain that now plays in it, so every sample sums its
// grains in the reference engine's order.
template <bool Wide>
void playSlots(Grain* grains, RenderScratch& scratch, int end, WindowTable& windows, float* sum)
{
    const int endedRuns = scratch.endedRunCount;
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        for (int r = 0; r < endedRuns; ++r)
        {
            RenderScratch::SlotRun& ended = scratch.endedRuns[r];
            if (ended.slot != j)
                continue;
            ended.run.windowValues = windows.lookUp(ended.run.length, ended.run.window, ended.run.count);
            renderGrainRun(*ended.source, ended.run, sum, Wide);
        }
        if (!scratch.running[j])
            continue;

        Grain& g = grains[j];
        const GrainSource& source = *g.source;
        GrainRun run;
        run.first = scratch.runStart[j];
        run.count = std::min(scratch.freeFrom[j], static_cast<int32_t>(end)) - run.first;
        run.position = g.wrappedPosition;
        run.stride = g.stride;
        run.age = g.age;
        run.length = g.length;
        run.window = g.window;
        run.gainLeft = g.gainLeft;
        run.gainRight = g.gainRight;
        run.windowValues = windows.lookUp(run.length, run.window, run.count);
        if (grainloops::playsInOneGo(run, source, Wide ? 8 : 4))
            grainloops::playInOneGo<Wide>(source, run, sum);
        else
            renderGrainRun(source, run, sum, Wide);

        g.age += run.count;
        g.position += static_cast<double>(run.count) * g.step;
        // A run is at most a chunk, and a step less than the longest source.
        static_assert(static_cast<double>(RenderScratch::kChunk) * 2.0 * grain::OwnSound::kMaxSamples * 4294967296.0
                          < 9.2e18,
                      "a chunk's travel must fit in a fixed position");
        g.wrappedPosition = wrapFixedPosition(g.wrappedPosition + static_cast<FixedPosition>(run.count) * g.stride.step,
                                              source);
        g.active = scratch.freeFrom[j] > end;
    }
}

// The two widths, each with everything it calls written into it.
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
}  // namespace

void Engine::playGrains(int index, int n, int end, bool wide)
{
    float* const sum = scratch.voiceSum[index];
    std::fill(sum, sum + 2 * (n + kRunSlack), 0.0f);
    if (wide)
        playSlotsWide(voices[index].grains, scratch, end, windowTable, sum);
    else
        playSlotsNarrow(voices[index].grains, scratch, end, windowTable, sum);
}

}  // namespace velour
