// The own sound's hand-over, with both of its sides driven from one thread in
// a chosen order: a copy reaches the engine with the next block, is freed
// once no grain reads it and only then, and never lingers unheard.

#include "EngineTestSupport.h"
#include "MadeSounds.h"

#include "engine/OwnSoundHandOver.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace velour;
using velour::test::makeEngine;

namespace
{
// One block as the processor plays it: the newest offer in, the voices, the report.
void playBlock(OwnSoundHandOver& handOver, Engine& engine, int samples = 512)
{
    std::vector<float> left(static_cast<size_t>(samples)), right(static_cast<size_t>(samples));
    handOver.receive(engine);
    engine.renderVoices(left.data(), right.data(), samples);
    handOver.report(engine);
}

bool anyGrainReads(const Engine& engine, const GrainSource* source)
{
    for (const Voice& v : engine.voices)
        for (const Grain& g : v.grains)
            if (g.active && g.source == source)
                return true;
    return false;
}

std::shared_ptr<const grain::OwnSound> noiseSound(int samples, uint32_t seed)
{
    return made::ownSound(made::noise(samples, seed));
}
}  // namespace

// A processor that is never played (a tool before its render, a host that
// restores a state first) keeps only the newest copy: the others never left
// the mailbox.
TEST(OwnSoundHandOver, CopiesNeverTakenAreFreedAtOnce)
{
    OwnSoundHandOver handOver;
    std::vector<std::weak_ptr<const grain::OwnSound>> offered;
    for (int k = 0; k < 4; ++k)
    {
        auto sound = noiseSound(1000 + k, static_cast<uint32_t>(k));
        offered.push_back(sound);
        handOver.offer(sound, k % 2 == 0);
        EXPECT_EQ(handOver.copiesHeld(), 1u);
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(offered[static_cast<size_t>(k)].expired()) << "sound " << k;
    ASSERT_FALSE(offered[3].expired());

    // The one left is what the engine then plays (the last offer plays).
    auto engine = makeEngine();
    handOver.receive(*engine);
    EXPECT_EQ(engine->ownSoundInUse(), nullptr);
    handOver.offer(offered[3].lock(), true);
    handOver.receive(*engine);
    ASSERT_NE(engine->ownSoundInUse(), nullptr);
    EXPECT_EQ(engine->ownSoundInUse()->length, 1003);
}

// A copy replaced while its grains sound stays until the first report after
// its last grain has ended, and is freed then.
TEST(OwnSoundHandOver, ReplacedCopyIsFreedOnceItsLastGrainHasEnded)
{
    OwnSoundHandOver handOver;
    auto engine = makeEngine();
    engine->settings[param::size] = 0.6f;
    engine->settings[param::density] = 40.0f;
    std::weak_ptr<const grain::OwnSound> first;
    {
        auto sound = noiseSound(made::samplesOf(2.0), 1);
        first = sound;
        handOver.offer(std::move(sound), true);
    }
    playBlock(handOver, *engine);
    const GrainSource* firstSource = engine->ownSoundInUse();
    ASSERT_NE(firstSource, nullptr);
    for (int k = 0; k < 4; ++k)
        engine->noteOn(48 + 5 * k, 1.0f);
    for (int b = 0; b < 40; ++b)
        playBlock(handOver, *engine);

    handOver.offer(noiseSound(made::samplesOf(1.0), 2), true);
    EXPECT_TRUE(handOver.collect()) << "the first copy must wait";
    int blocks = 0;
    for (; anyGrainReads(*engine, firstSource); ++blocks)
    {
        ASSERT_FALSE(first.expired()) << "freed while a grain reads it, block " << blocks;
        handOver.collect();
        playBlock(handOver, *engine);
    }
    EXPECT_GT(blocks, 10);  // grains of 0.6 s went on sounding
    EXPECT_FALSE(handOver.collect());
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(handOver.copiesHeld(), 1u);
}

// The audio side may take a copy after its last report: a report made before
// the take must not free it, though no grain had read it then.
TEST(OwnSoundHandOver, AReportFromBeforeATakeFreesNothingTaken)
{
    OwnSoundHandOver handOver;
    auto engine = makeEngine();
    std::weak_ptr<const grain::OwnSound> first;
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round == 0 ? "before any report" : "after a report of an older copy");
        auto sound = noiseSound(5000 + round, static_cast<uint32_t>(round));
        first = sound;
        handOver.offer(std::move(sound), true);
        handOver.receive(*engine);  // taken; the block is still playing
        handOver.offer(noiseSound(7000, 9), true);
        handOver.collect();
        EXPECT_FALSE(first.expired());
        std::vector<float> left(64), right(64);
        engine->renderVoices(left.data(), right.data(), 64);
        handOver.report(*engine);  // still names the copy taken last
        handOver.collect();
        EXPECT_FALSE(first.expired());

        playBlock(handOver, *engine, 64);  // the newer copy taken and reported
        handOver.collect();
        EXPECT_TRUE(first.expired());
        EXPECT_EQ(handOver.copiesHeld(), 1u);
    }
}

// Whether the sound plays changes no copy: the same one is posted again.
TEST(OwnSoundHandOver, PlayingOrNotPostsTheSameCopyAgain)
{
    OwnSoundHandOver handOver;
    auto engine = makeEngine();
    auto sound = noiseSound(3, 4);
    handOver.offer(sound, true);
    handOver.receive(*engine);
    const GrainSource* source = engine->ownSoundInUse();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->length, 3);

    for (bool active : { false, true, false, true })
    {
        handOver.offer(sound, active);
        handOver.collect();
        EXPECT_EQ(handOver.copiesHeld(), 1u);
        playBlock(handOver, *engine);
        EXPECT_EQ(engine->ownSoundInUse(), active ? source : nullptr);
    }

    // Forgetting the sound is a copy of its own that holds none.
    handOver.offer(nullptr, true);
    playBlock(handOver, *engine);
    EXPECT_EQ(engine->ownSoundInUse(), nullptr);
    handOver.collect();
    EXPECT_EQ(handOver.copiesHeld(), 1u);
}
