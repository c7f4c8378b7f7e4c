// A saved state carrying the player's own sound: made by velour-render from a
// file, restored in the bundle and saved again, and moved between the LV2
// bundle (through velour-lv2-host, which restores it and takes it through
// lilv as a host saves and reopens a project) and this VST3 bundle, both
// ways. The sound must come back byte for byte each time; its FLAC stream
// holds the samples of the file as Velour prepared them; and the bundle plays
// the restored sound as velour-render plays it from the state.

#include "Vst3Host.h"

#include <juce_audio_formats/juce_audio_formats.h>

using namespace vst3host;

namespace
{

// The bytes after the zero byte that ends the block's text: the sound chunk.
juce::MemoryBlock afterText(const juce::MemoryBlock& block)
{
    if (block.getSize() < 9)
        return {};
    const auto end = 8 + (size_t) juce::ByteOrder::littleEndianInt(static_cast<const char*>(block.getData()) + 4) + 1;
    return end < block.getSize() ? juce::MemoryBlock(static_cast<const char*>(block.getData()) + end, block.getSize() - end)
                                 : juce::MemoryBlock();
}

// Velour's own block from the bundle's state: the host's XML holds the
// component's state, Velour's block followed by the framework's private
// trailer (an empty word, its data, the data's size, "JUCEPrivateData").
juce::MemoryBlock velourBlockOf(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation(state);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(state.getData(), (int) state.getSize());
    juce::MemoryBlock component;
    if (xml == nullptr || xml->getChildByName("IComponent") == nullptr
        || !component.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText()))
        return {};
    const juce::String trailer("JUCEPrivateData");
    const auto* bytes = static_cast<const char*>(component.getData());
    const auto size = component.getSize();
    if (size < (size_t) trailer.length() + 16 || juce::String(bytes + size - trailer.length(), (size_t) trailer.length()) != trailer)
        return {};
    const auto privateBytes = (size_t) juce::ByteOrder::littleEndianInt64(bytes + size - trailer.length() - 8);
    return juce::MemoryBlock(bytes, size - (size_t) trailer.length() - 8 - privateBytes - 8);
}

// Velour's block handed to the bundle the way a host hands back its project.
void restoreInBundle(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& block)
{
    juce::XmlElement wrapped("VST3PluginState");
    wrapped.createNewChildElement("IComponent")->addTextElement(block.toBase64Encoding());
    juce::MemoryBlock hostBlock;
    juce::AudioProcessor::copyXmlToBinary(wrapped, hostBlock);
    plugin.setStateInformation(hostBlock.getData(), (int) hostBlock.getSize());
}

// The block through the LV2 bundle, as velour-lv2-host --state-through does it.
juce::MemoryBlock throughLv2(const juce::MemoryBlock& block, const juce::String& name)
{
    const auto in = artefact(name + "-in.state"), out = artefact(name + "-out.state");
    out.deleteFile();
    if (!in.replaceWithData(block.getData(), block.getSize()))
        return {};
    juce::ChildProcess process;
    const juce::StringArray command { VELOUR_LV2_HOST, "--bundle", VELOUR_LV2_BUNDLE, "--uri", VELOUR_LV2_URI,
                                      "--state-through", in.getFullPathName(), out.getFullPathName() };
    if (!process.start(command, juce::ChildProcess::wantStdErr) || !process.waitForProcessToFinish(60000)
        || process.getExitCode() != 0)
    {
        ADD_FAILURE() << "velour-lv2-host --state-through failed: " << process.readAllProcessOutput();
        return {};
    }
    juce::MemoryBlock result;
    out.loadFileAsData(result);
    return result;
}

// The samples of the FLAC stream at the end of a sound chunk (id, size,
// flags, count, name, path, then the stream), through the framework's reader.
juce::AudioBuffer<float> soundSamples(const juce::MemoryBlock& chunk, juce::uint32& count)
{
    const auto* bytes = static_cast<const char*>(chunk.getData());
    count = juce::ByteOrder::littleEndianInt(bytes + 12);
    size_t at = 16;
    for (int text = 0; text < 2; ++text)
        at += 4 + juce::ByteOrder::littleEndianInt(bytes + at);
    juce::FlacAudioFormat flac;
    std::unique_ptr<juce::AudioFormatReader> reader(
        flac.createReaderFor(new juce::MemoryInputStream(bytes + at, chunk.getSize() - at, false), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> samples((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&samples, 0, samples.getNumSamples(), 0, true, false);
    return samples;
}

}  // namespace

TEST_F(Vst3Host, OwnSoundInAStateMovesBetweenLv2AndVst3Unchanged)
{
    // Half a second of a 440 Hz tone at 44.1 kHz, stereo, made into a state
    // by velour-render.
    const auto wav = artefact("own-sound.wav");
    {
        wav.deleteFile();
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(new juce::FileOutputStream(wav), 44100.0, 2, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        juce::AudioBuffer<float> tone(2, 22050);
        for (int n = 0; n < tone.getNumSamples(); ++n)
            for (int c = 0; c < 2; ++c)
                tone.setSample(c, n, 0.4f * (float) std::sin(2.0 * M_PI * 440.0 * n / 44100.0));
        ASSERT_TRUE(writer->writeFromAudioSampleBuffer(tone, 0, tone.getNumSamples()));
    }
    const auto stateFile = artefact("own-sound.state");
    ASSERT_EQ(runRenderTool({ "--source-file", wav.getFullPathName(), "--set", "cutoff=2500", "--save-state",
                              stateFile.getFullPathName() })
                  .exitCode,
              0);
    juce::MemoryBlock made;
    ASSERT_TRUE(stateFile.loadFileAsData(made));
    const auto sound = afterText(made);
    ASSERT_GT(sound.getSize(), 16u);
    EXPECT_EQ(juce::String(static_cast<const char*>(sound.getData()), 4), "VSnd");

    // The stream holds the prepared sound: half a second at 48 kHz, levelled.
    juce::uint32 count = 0;
    const auto samples = soundSamples(sound, count);
    EXPECT_EQ(count, 24000u);
    ASSERT_EQ(samples.getNumSamples(), 24000);
    EXPECT_NEAR(samples.getMagnitude(0, 0, samples.getNumSamples()), 0.9f, 1.0f / 32768.0f);

    // Restored in the VST3 bundle and saved again.
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    restoreInBundle(*plugin, made);
    EXPECT_EQ(textOf(*plugin, "cutoff"), "2.50 kHz");
    const auto fromVst3 = velourBlockOf(*plugin);
    EXPECT_TRUE(afterText(fromVst3) == sound) << "the VST3 bundle saved " << afterText(fromVst3).getSize()
                                              << " bytes of sound, " << sound.getSize() << " were restored";

    // A note on the restored sound, sample for sample as velour-render plays
    // it from the state, and not what the built-in source plays.
    const std::vector<TimedMidi> note { { 0, noteOn(60, 100) }, { samplesAt(0.4), noteOff(60) } };
    const auto played = renderThroughBundle(*plugin, note, samplesAt(1.0), false);
    const juce::StringArray noteOptions { "--note", "C4:100:0:0.4", "--length", "1" };
    auto fromState = noteOptions;
    fromState.addArray({ "--state", stateFile.getFullPathName() });
    expectSameSamples(renderInProcess("own-sound-note", fromState), played, "a note on the own sound");
    auto builtIn = noteOptions;
    builtIn.addArray({ "--set", "cutoff=2500" });
    EXPECT_GT(compare(renderInProcess("built-in-note", builtIn), played).largest, 0.01f);

    // Saved by the VST3 bundle, opened in the LV2 bundle; and the other way.
    const auto fromLv2 = throughLv2(fromVst3, "own-sound-vst3-to-lv2");
    EXPECT_TRUE(afterText(fromLv2) == sound) << afterText(fromLv2).getSize() << " bytes";
    const auto madeInLv2 = throughLv2(made, "own-sound-render-to-lv2");
    auto other = loadVelour();
    ASSERT_NE(other, nullptr);
    restoreInBundle(*other, madeInLv2);
    EXPECT_TRUE(afterText(velourBlockOf(*other)) == sound);
    EXPECT_EQ(textOf(*other, "cutoff"), "2.50 kHz");
}
