// The engine's render call, note operations and placings on the timeline
// must not touch the heap once prepared, even with every voice and grain
// slot busy and both effects on.

#include "AllocationCounter.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

using namespace velour;
using velour::test::AllocationCounter;
using velour::test::makeEngine;

namespace
{
// The processor flushes denormals for every block; do the same here.
class FlushDenormals
{
public:
    FlushDenormals()
    {
#if defined(__SSE__)
        saved = _mm_getcsr();
        _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
        _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
    }
    ~FlushDenormals()
    {
#if defined(__SSE__)
        _mm_setcsr(saved);
#endif
    }

private:
    unsigned int saved = 0;
};
}  // namespace

TEST(EngineRealtime, SteadyStateRenderingAndNoteOperationsDoNotAllocate)
{
    FlushDenormals flush;
    auto engine = makeEngine(48000.0, 512);
    engine->settings[param::size] = 0.6f;
    engine->settings[param::density] = 120.0f;
    engine->settings[param::dmix] = 1.0f;
    engine->settings[param::rmix] = 1.0f;
    engine->settings[param::reso] = 1.0f;
    std::vector<float> left(2048), right(2048);

    for (int note = 60; note < 68; ++note)
        engine->noteOn(note, 1.0f);
    for (int block = 0; block < 200; ++block)  // fill every grain pool
        engine->process(left.data(), right.data(), 512);
    for (const Voice& v : engine->voices)
    {
        int busy = 0;
        for (const Grain& g : v.grains)
            busy += g.active ? 1 : 0;
        ASSERT_EQ(busy, kGrainsPerVoice);
    }

    size_t allocations = 0;
    {
        AllocationCounter counter;
        for (int block = 0; block < 100; ++block)
        {
            // Odd sizes, one larger than announced, to exercise the reverb's chunking.
            const int n = block == 50 ? 2048 : 1 + (block * 97) % 512;
            engine->process(left.data(), right.data(), n);
            engine->noteOn(60 + block % 12, 0.5f);
            engine->noteOff(60 + (block + 5) % 12);
            engine->setSustainPedal(block % 3 == 0);
            engine->setPitchBend((block * 331) % 16384);
            engine->setTempo(90.0 + block);
            if (block % 10 == 3)  // where a host's transport starts or jumps, up to hours in
                engine->placeAt(static_cast<int64_t>(block) * block * block * 48000 - 96000);
            if (block == 70)
                engine->allNotesOff(false);
            if (block == 80)
                engine->settings[param::vmode] = 1.0f;  // mono from the next note on
        }
        for (int note = 0; note < 128; ++note)  // a full note stack in mono mode
            engine->noteOn(note, 1.0f);
        engine->process(left.data(), right.data(), 512);
        engine->allNotesOff(true);
        engine->process(left.data(), right.data(), 512);
        allocations = counter.count();
    }
    EXPECT_TRUE(engine->notes.monoMode);
    EXPECT_EQ(allocations, 0u);
}
