// Programs chosen through the host, and saved state: restored in the bundle,
// and moved between the bundle and velour-render both ways.

#include "Vst3Host.h"

using namespace vst3host;

TEST_F(Vst3Host, ProgramsAreListedAndSelectable)
{
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    const auto names = listPresetNames();
    ASSERT_EQ(names.size(), kPrograms);
    ASSERT_EQ(plugin->getNumPrograms(), kPrograms);
    EXPECT_EQ(plugin->getProgramName(0), "Init");
    for (int i = 0; i < kPrograms; ++i)
        EXPECT_EQ(plugin->getProgramName(i), names[i]) << i;
    EXPECT_EQ(plugin->getCurrentProgram(), 0);

    // Choosing a program through the host sets every parameter as the same
    // program does in-process.
    const int program = names.indexOf("Grain Bells");
    ASSERT_GT(program, 0);
    const auto expected = listParams({ "--program", juce::String(program) });
    plugin->prepareToPlay(kRate, kBlock);
    plugin->setCurrentProgram(program);
    const auto matches = [&] {
        for (const auto& row : expected)
            if (textOf(*plugin, row.id) != row.valueText)
                return false;
        return plugin->getCurrentProgram() == program;
    };
    EXPECT_TRUE(settle(*plugin, matches));
    for (const auto& row : expected)
        EXPECT_EQ(textOf(*plugin, row.id), row.valueText) << row.id;
    plugin->releaseResources();
}

TEST_F(Vst3Host, SavedStateRestoresAndMovesBetweenFormats)
{
    const auto names = listPresetNames();
    const int program = names.indexOf("Grain Bells");
    ASSERT_GT(program, 0);

    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    plugin->prepareToPlay(kRate, kBlock);
    plugin->setCurrentProgram(program);
    ASSERT_TRUE(settle(*plugin, [&] {
        return plugin->getCurrentProgram() == program && textOf(*plugin, "src") == "GLASS";
    }));
    ASSERT_TRUE(setByText(*plugin, "cutoff", "3 kHz"));
    ASSERT_TRUE(setByText(*plugin, "volume", "-3 dB"));
    ASSERT_TRUE(settle(*plugin, [&] { return textOf(*plugin, "cutoff") == "3.00 kHz"; }));

    const auto own = sortParameters(*plugin).own;
    std::vector<float> saved;
    for (auto* parameter : own)
        saved.push_back(parameter->getValue());
    juce::MemoryBlock state;
    plugin->getStateInformation(state);

    // The host's block holds the component's state, and that is Velour's own
    // block ("VC2!", length, XML) followed by the wrapper's private trailer.
    const auto hostXml = juce::AudioProcessor::getXmlFromBinary(state.getData(), (int) state.getSize());
    ASSERT_NE(hostXml, nullptr);
    EXPECT_EQ(hostXml->getTagName(), "VST3PluginState");
    auto* componentXml = hostXml->getChildByName("IComponent");
    ASSERT_NE(componentXml, nullptr);
    juce::MemoryBlock component;
    ASSERT_TRUE(component.fromBase64Encoding(componentXml->getAllSubText()));
    ASSERT_GT(component.getSize(), 8u);
    const auto* bytes = static_cast<const char*>(component.getData());
    EXPECT_EQ(juce::String(bytes, 4), "VC2!");
    const auto ownLength = 8 + (size_t) juce::ByteOrder::littleEndianInt(bytes + 4);
    ASSERT_LE(ownLength, component.getSize());
    const juce::String trailer("JUCEPrivateData");
    const auto trailerLength = (size_t) trailer.length();
    ASSERT_GT(component.getSize(), ownLength + trailerLength);
    EXPECT_EQ(juce::String(bytes + component.getSize() - trailerLength, trailerLength), trailer);
    const auto ownXml = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int) ownLength);
    ASSERT_NE(ownXml, nullptr);
    EXPECT_EQ(ownXml->getTagName(), "Velour");
    EXPECT_EQ(ownXml->getIntAttribute("program", -1), program);
    auto* cutoff = ownXml->getChildByAttribute("id", "cutoff");
    ASSERT_NE(cutoff, nullptr);
    EXPECT_NEAR(cutoff->getDoubleAttribute("value"), 3000.0, 0.01);

    // Move away from it, then back.
    const int other = names.indexOf("Velour Choir");
    plugin->setCurrentProgram(other);
    ASSERT_TRUE(settle(*plugin, [&] {
        return plugin->getCurrentProgram() == other && textOf(*plugin, "src") == "VOICES";
    }));
    ASSERT_TRUE(setByText(*plugin, "volume", "+6 dB"));
    ASSERT_TRUE(settle(*plugin, [&] { return textOf(*plugin, "volume") == "+6.0 dB"; }));
    plugin->releaseResources();

    plugin->setStateInformation(state.getData(), (int) state.getSize());
    EXPECT_EQ(plugin->getCurrentProgram(), program);
    for (size_t i = 0; i < own.size(); ++i)
        EXPECT_EQ(own[i]->getValue(), saved[i]) << own[i]->getName(64);
    EXPECT_EQ(textOf(*plugin, "cutoff"), "3.00 kHz");
    EXPECT_EQ(textOf(*plugin, "volume"), "-3.0 dB");

    // An instance given the host's block plays what the processor plays
    // in-process from Velour's own block, and that is not the default patch.
    // (A fresh instance: the one above has run, and the reverb's modulation
    // carries on across deactivation, so it cannot match to the sample.)
    const auto ownBlock = artefact("state-from-vst3.bin");
    ASSERT_TRUE(ownBlock.replaceWithData(component.getData(), ownLength));
    const std::vector<TimedMidi> events { { 0, noteOn(64, 110) }, { samplesAt(0.8), noteOff(64) } };
    const auto inProcess = renderInProcess("state-from-vst3", { "--state", ownBlock.getFullPathName(), "--note",
                                                                "E4:110:0:0.8", "--length", "1.5" });
    auto restoredInstance = loadVelour();
    ASSERT_NE(restoredInstance, nullptr);
    restoredInstance->setStateInformation(state.getData(), (int) state.getSize());
    const auto restored = renderThroughBundle(*restoredInstance, events, samplesAt(1.5), false);
    expectSameSamples(inProcess, restored, "restored state");
    auto fresh = loadVelour();
    ASSERT_NE(fresh, nullptr);
    EXPECT_GT(compare(renderThroughBundle(*fresh, events, samplesAt(1.5), false), restored).largest, 1.0e-3);

    // And the other way: a state saved in-process opens in the bundle.
    const auto fromTool = artefact("state-from-render.bin");
    const juce::StringArray sound { "--preset", "crystal rain", "--set", "pos=70%", "--set", "reso=35%" };
    juce::StringArray saveArgs(sound);
    saveArgs.addArray({ "--save-state", fromTool.getFullPathName() });
    ASSERT_EQ(runRenderTool(saveArgs).exitCode, 0);
    juce::MemoryBlock toolState;
    ASSERT_TRUE(fromTool.loadFileAsData(toolState));
    juce::XmlElement wrapped("VST3PluginState");
    wrapped.createNewChildElement("IComponent")->addTextElement(toolState.toBase64Encoding());
    juce::MemoryBlock hostBlock;
    juce::AudioProcessor::copyXmlToBinary(wrapped, hostBlock);
    fresh->setStateInformation(hostBlock.getData(), (int) hostBlock.getSize());
    EXPECT_EQ(fresh->getCurrentProgram(), names.indexOf("Crystal Rain"));
    for (const auto& row : listParams(sound))
        EXPECT_EQ(textOf(*fresh, row.id), row.valueText) << row.id;
}

// A VST3 host hears of a parameter change only when the player (or the
// plug-in's own editor) makes one: not on loading, preparing, playing, or
// restoring a state that changes nothing, whatever an LV2 host has to be told
// on those occasions. (A restored state that does change a value is reported
// by the host's side of the framework itself.)
TEST_F(Vst3Host, NoParameterChangeReachesTheHostUnasked)
{
    struct Counter final : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override { ++changes; }
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
        int changes = 0;
    };

    Counter counter;
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    plugin->addListener(&counter);
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    plugin->prepareToPlay(kRate, kBlock);
    const std::vector<TimedMidi> events { { 0, noteOn(60, 100) } };
    renderThroughBundle(*plugin, events, samplesAt(0.1), false);
    plugin->setStateInformation(state.getData(), (int) state.getSize());
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(counter.changes, 0);
    plugin->removeListener(&counter);
    plugin->releaseResources();
}
