// What a host sees of the bundle: its description, the instance's channels
// and MIDI, the parameters in their order with their names and texts, and the
// wrapper's program, bypass and controller stand-ins.

#include "Vst3Host.h"

#include "ParameterLookup.h"

#include <optional>

using namespace vst3host;

TEST_F(Vst3Host, DescriptionAndInstanceIdentifyVelour)
{
    const auto& description = velourDescription();
    EXPECT_EQ(description.pluginFormatName, "VST3");
    EXPECT_EQ(description.name, "Velour");
    EXPECT_EQ(description.manufacturerName, "Fernwood");
    EXPECT_TRUE(description.isInstrument);
    EXPECT_EQ(description.version, "1.0.0");

    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Velour");
    // Channel counts come from the instance: the scan above reads only the
    // bundle's moduleinfo.json (the library is not loaded), which has none.
    EXPECT_EQ(plugin->getPluginDescription().numInputChannels, 0);
    EXPECT_EQ(plugin->getPluginDescription().numOutputChannels, 2);
    EXPECT_TRUE(plugin->acceptsMidi());
    EXPECT_FALSE(plugin->producesMidi());
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 0);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 2);
    EXPECT_NEAR(plugin->getTailLengthSeconds(), 12.0, 1.0 / kRate);
}

TEST_F(Vst3Host, HostSeesOwnParametersProgramBypassAndControllerStandIns)
{
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    const auto sorted = sortParameters(*plugin);

    EXPECT_EQ((int) sorted.own.size(), kOwnParameters);
    EXPECT_NE(sorted.program, nullptr);
    EXPECT_NE(sorted.bypass, nullptr);
    EXPECT_EQ((int) sorted.controllers.size(), kMidiChannels * kControllerNumbers);
    EXPECT_TRUE(sorted.unexplained.empty()) << sorted.unexplained.front()->getName(64);
    ASSERT_NE(controllerStandIn(*plugin, 1, 64), nullptr);
    ASSERT_NE(controllerStandIn(*plugin, 16, 129), nullptr);

    // In the order, with the names and texts the processor has in-process.
    const auto listed = listParams({});
    ASSERT_EQ(listed.size(), sorted.own.size());
    for (size_t i = 0; i < listed.size(); ++i)
    {
        SCOPED_TRACE(listed[i].id.toStdString());
        EXPECT_EQ(sorted.own[i]->getName(128), listed[i].hostName);
        EXPECT_EQ(sorted.own[i]->getCurrentValueAsText(), listed[i].valueText);
        EXPECT_EQ(sorted.own[i]->getValue(), sorted.own[i]->getDefaultValue());
    }
}

TEST_F(Vst3Host, ParameterTextsAndRangesComeThroughTheWrapper)
{
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);

    struct TextCase
    {
        const char* id;
        std::optional<float> normalised;  // none: the default
        const char* text;
    };
    const TextCase cases[] = {
        { "cutoff", std::nullopt, "9.00 kHz" }, { "cutoff", 0.0f, "20 Hz" },     { "cutoff", 1.0f, "20.00 kHz" },
        { "volume", std::nullopt, "-6.0 dB" },  { "volume", 0.0f, "-30.0 dB" },  { "volume", 1.0f, "+12.0 dB" },
        { "src", std::nullopt, "VOICES" },      { "src", 1.0f, "PLUCKS" },       { "fine", 0.0f, "-50 ct" },
        { "size", std::nullopt, "80 ms" },      { "ar", 1.0f, "12.00 s" },       { "scan", 1.0f, "+100 %" },
    };
    for (const auto& c : cases)
    {
        auto* parameter = velour::findParameterNamed(*plugin, hostNames().at(c.id));
        ASSERT_NE(parameter, nullptr) << c.id;
        EXPECT_EQ(parameter->getText(c.normalised.value_or(parameter->getDefaultValue()), 128), c.text) << c.id;
    }

    // Choices keep their step counts; typed values come back as the same texts.
    EXPECT_EQ(velour::findParameterNamed(*plugin, hostNames().at("src"))->getNumSteps(), 8);
    EXPECT_EQ(velour::findParameterNamed(*plugin, hostNames().at("ftype"))->getNumSteps(), 3);
    struct Typed
    {
        const char* id;
        const char* typed;
        const char* shown;
    };
    for (const auto& t : { Typed { "cutoff", "2.5 kHz", "2.50 kHz" }, Typed { "volume", "-3db", "-3.0 dB" },
                           Typed { "size", "0.2 s", "200 ms" } })
    {
        auto* parameter = velour::findParameterNamed(*plugin, hostNames().at(t.id));
        EXPECT_EQ(parameter->getText(parameter->getValueForText(t.typed), 128), t.shown) << t.id;
    }
}
