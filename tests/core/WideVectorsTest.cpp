// The eight-lane (AVX2) loops against the four-lane ones: the same samples to
// the bit, through the whole engine and through the reverb on its own. On a
// processor without AVX2 there is only one form and these tests skip.

#include "EngineTestSupport.h"

#include "fx/Reverb.h"
#include "dsp/WideVectors.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
using Settings = std::array<float, velour::kNumParams>;
namespace param = velour::param;

// Restores the default (wide where available) whatever a test does.
struct WideVectorsTest : ::testing::Test
{
    void SetUp() override
    {
        if (!fernwood::useWideVectors(true))
            GTEST_SKIP() << "this processor has no AVX2: only the four-lane loops exist";
    }
    void TearDown() override { fernwood::useWideVectors(true); }
};

// Index of the first sample whose bits differ, or -1.
long firstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return static_cast<long>(i);
    return -1;
}

struct Scenario
{
    std::string name;
    double sampleRate;
    Settings settings;
};

Settings with(std::initializer_list<std::pair<const char*, float>> values)
{
    auto s = velour::defaultSettings();
    for (const auto& [id, value] : values)
        s[static_cast<size_t>(velour::paramIndex(id))] = value;
    return s;
}

// A chord held, then released, in calls of changing length (runs then end
// at every position within a group of eight).
velour::test::Stereo play(const Scenario& scenario, bool wide)
{
    fernwood::useWideVectors(wide);
    auto engine = std::make_unique<velour::Engine>();
    std::copy(scenario.settings.begin(), scenario.settings.end(), engine->settings);
    engine->prepare(scenario.sampleRate, 512);
    const int total = static_cast<int>(2.5 * scenario.sampleRate);
    const int releaseAt = static_cast<int>(1.5 * scenario.sampleRate);
    velour::test::Stereo out;
    out.left.assign(static_cast<size_t>(total), 0.0f);
    out.right.assign(static_cast<size_t>(total), 0.0f);
    for (int k = 0; k < 8; ++k)
        engine->noteOn(43 + 5 * k, 0.5f + 0.06f * static_cast<float>(k));
    bool released = false;
    int call = 0;
    for (int done = 0; done < total;)
    {
        if (!released && done >= releaseAt)
        {
            for (int k = 0; k < 8; ++k)
                engine->noteOff(43 + 5 * k);
            released = true;
        }
        const int n = std::min({ 1 + (call * 97) % 512, total - done });
        engine->process(out.left.data() + done, out.right.data() + done, n);
        done += n;
        ++call;
    }
    return out;
}

TEST_F(WideVectorsTest, EngineRendersTheSameBitsEitherWay)
{
    std::vector<Scenario> scenarios = {
        { "worst case", 48000.0,
          with({ { "size", 0.6f }, { "density", 120.0f }, { "reso", 1.0f }, { "dmix", 1.0f }, { "rmix", 1.0f } }) },
        { "sharp, reversed, scattered, 96 kHz", 96000.0,
          with({ { "window", 1.0f }, { "reverse", 0.5f }, { "pscat", 12.0f }, { "oct", 4.0f }, { "rmix", 0.5f } }) },
        { "perc with the size swept, 44.1 kHz", 44100.0,
          with({ { "window", 2.0f }, { "lsize", 1.0f }, { "lshape", 0.0f }, { "lrate", 3.0f }, { "density", 60.0f } }) },
        { "lowest octave, shortest grains", 48000.0,
          with({ { "oct", 0.0f }, { "size", 0.0f }, { "density", 120.0f }, { "spray", 1.0f } }) },
    };
    for (const velour::Preset& preset : velour::presets())
    {
        scenarios.push_back({ preset.name, 48000.0, velour::presetSettings(preset) });
    }

    for (const Scenario& scenario : scenarios)
    {
        const auto wide = play(scenario, true);
        const auto narrow = play(scenario, false);
        EXPECT_EQ(firstDifference(wide.left, narrow.left), -1) << scenario.name << ", left";
        EXPECT_EQ(firstDifference(wide.right, narrow.right), -1) << scenario.name << ", right";
    }
}

// The reverb's own paths the synth never takes: freeze coming and going, the
// limiter at work on a loud input, a mono call, and every call length.
TEST_F(WideVectorsTest, ReverbRendersTheSameBitsEitherWay)
{
    const auto run = [](bool wide) {
        fernwood::useWideVectors(wide);
        auto reverb = std::make_unique<fernwood::reverb::Engine>();
        reverb->prepare(48000.0, 512);
        fernwood::reverb::Params p;
        p.mix = 0.6f;
        p.decay = 12.0f;
        std::mt19937 random(7);
        std::uniform_real_distribution<float> loud(-3.0f, 3.0f);
        std::vector<float> out, left(512), right(512);
        for (int call = 0; call < 900; ++call)
        {
            const int n = 1 + (call * 131) % 512;
            for (int i = 0; i < n; ++i)
            {
                left[static_cast<size_t>(i)] = loud(random);
                right[static_cast<size_t>(i)] = loud(random);
            }
            p.freeze = (call / 120) % 2 == 1;
            p.modDepth = call < 450 ? 0.4f : 1.0f;
            const bool mono = call % 9 == 4;
            reverb->run(left.data(), mono ? nullptr : right.data(), n, p);
            out.insert(out.end(), left.begin(), left.begin() + n);
            if (!mono)
                out.insert(out.end(), right.begin(), right.begin() + n);
        }
        return out;
    };
    const auto wide = run(true);
    const auto narrow = run(false);
    EXPECT_EQ(firstDifference(wide, narrow), -1);
}

}  // namespace
