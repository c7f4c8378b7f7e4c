// What the fuzz targets found, kept as ordinary tests of the plain suite (the
// inputs themselves are replayed from tests/fuzz/corpus by FuzzCorpus.*).

#include "OndoProcessor.h"
#include "PluginTestSupport.h"

#include <cmath>
#include <limits>

using namespace velour::test;

namespace
{
struct HostWrite
{
    const char* id;
    bool notifying;  // setValueNotifyingHost, or setValue as a wrapper calls it
};

void write(juce::AudioProcessorParameter& parameter, bool notifying, float value)
{
    if (notifying)
        parameter.setValueNotifyingHost(value);
    else
        parameter.setValue(value);
}
}  // namespace

// velour-fuzz-events: a NaN written by the host stayed in a continuous
// parameter, came back from getValue(), went into the saved state as "nan"
// and reached the editor, which turns some values into integers.
TEST_F(PluginTest, NotANumberFromTheHostLeavesTheParameterWhereItWas)
{
    const HostWrite writes[] = { { "cutoff", true }, { "cutoff", false }, { "volume", true }, { "size", false },
                                 { "scan", false }, { "fine", true } };
    for (const auto& w : writes)
    {
        SCOPED_TRACE(w.id);
        auto processor = makeProcessor();
        auto* parameter = findParameter(*processor, w.id);
        ASSERT_NE(parameter, nullptr);
        parameter->setValueNotifyingHost(0.5f);
        const float before = parameter->getValue();
        const float realBefore = realValue(*processor, w.id);

        write(*parameter, w.notifying, std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(parameter->getValue(), before);
        EXPECT_EQ(realValue(*processor, w.id), realBefore);
        auto& ondo = dynamic_cast<OndoProcessor&>(*processor);
        EXPECT_EQ(ondo.apvts.getRawParameterValue(w.id)->load(), realBefore);
        EXPECT_FALSE(saveState(*processor).toString().containsIgnoreCase("nan"));
    }
}

// Infinities and huge values land at the ends of the range, for continuous
// parameters and choices alike; a choice takes a NaN as its first entry.
TEST_F(PluginTest, OutOfRangeValuesFromTheHostLandInsideTheRange)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* id;
        float written;
        float normalised;
    };
    const Case cases[] = { { "cutoff", inf, 1.0f }, { "cutoff", -inf, 0.0f }, { "cutoff", 1.0e30f, 1.0f },
                           { "cutoff", -1.0e30f, 0.0f }, { "src", inf, 1.0f }, { "src", -inf, 0.0f },
                           { "src", 1.0e30f, 1.0f }, { "src", -1.0e30f, 0.0f },
                           { "src", std::numeric_limits<float>::quiet_NaN(), 0.0f } };
    auto processor = makeProcessor();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.id) + " " + juce::String(c.written));
        auto* parameter = findParameter(*processor, c.id);
        ASSERT_NE(parameter, nullptr);
        parameter->setValueNotifyingHost(0.5f);
        parameter->setValueNotifyingHost(c.written);
        EXPECT_EQ(parameter->getValue(), c.normalised);
    }
}
