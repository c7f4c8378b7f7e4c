#pragma once
// Shared helpers for tests that drive the plug-in through the framework's
// AudioProcessor interface, as a host would.

#include "ParameterLookup.h"
#include "plugin/SavedState.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace velour::test
{

// Tests that touch JUCE objects need the framework initialised (no display).
class PluginTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juceInit;
};

// A fresh folder of its own under the temporary folder, named from `prefix`.
// mkdtemp makes it atomically: ctest runs tests in parallel processes, and a
// name that is merely free when looked at can be taken by another test
// before it is created. An invalid File if it could not be made.
inline juce::File makeTemporaryFolder(const char* prefix)
{
    auto pattern = juce::File::getSpecialLocation(juce::File::tempDirectory)
                       .getChildFile(juce::String(prefix) + "-XXXXXX")
                       .getFullPathName()
                       .toStdString();
    return mkdtemp(pattern.data()) != nullptr ? juce::File(pattern) : juce::File();
}

inline std::unique_ptr<juce::AudioProcessor> makeProcessor()
{
    return std::unique_ptr<juce::AudioProcessor>(createPluginFilter());
}

using velour::findParameter;

// The parameter's real (unnormalised) value.
inline float realValue(juce::AudioProcessor& processor, const juce::String& id)
{
    auto* parameter = findParameter(processor, id);
    EXPECT_NE(parameter, nullptr) << id;
    return parameter == nullptr ? 0.0f : parameter->convertFrom0to1(parameter->getValue());
}

inline void setRealValue(juce::AudioProcessor& processor, const juce::String& id, float value)
{
    auto* parameter = findParameter(processor, id);
    ASSERT_NE(parameter, nullptr) << id;
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

inline juce::MemoryBlock saveState(juce::AudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

inline void loadState(juce::AudioProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation(block.getData(), (int) block.getSize());
}

// The XML text of a saved-state block (after magic and length, before the zero byte).
inline juce::String xmlText(const juce::MemoryBlock& block)
{
    return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, (int) block.getSize() - 9);
}

// Wraps text in the saved-state envelope: magic, length, text, zero byte. The
// bytes go in as they are, also where they are not UTF-8.
inline juce::MemoryBlock stateBlockOfBytes(const std::string& text)
{
    juce::MemoryOutputStream out;
    out.writeInt((int) velour::kStateMagic);
    out.writeInt((int) text.size());
    out.write(text.data(), text.size());
    out.writeByte(0);
    return out.getMemoryBlock();
}

inline juce::MemoryBlock stateBlock(const juce::String& xml)
{
    return stateBlockOfBytes(xml.toStdString());
}

inline std::vector<float> allRealValues(juce::AudioProcessor& processor)
{
    std::vector<float> values;
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            values.push_back(ranged->convertFrom0to1(ranged->getValue()));
    return values;
}

// A rendered stereo signal, channel-major.
struct Rendered
{
    std::vector<float> left, right;
};

// One timed MIDI message for `renderBlocks`: absolute sample position.
struct TimedMidi
{
    int position;
    juce::MidiMessage message;
};

// Renders `totalSamples` in blocks of `blockSize`, placing each event in the
// block that contains its position.
inline Rendered renderBlocks(juce::AudioProcessor& processor, int totalSamples, int blockSize,
                             const std::vector<TimedMidi>& events, int channels = 2)
{
    Rendered out;
    juce::AudioBuffer<float> buffer(channels, blockSize);
    for (int start = 0; start < totalSamples; start += blockSize)
    {
        const int n = std::min(blockSize, totalSamples - start);
        buffer.setSize(channels, n, false, false, true);
        buffer.clear();
        juce::MidiBuffer midi;
        for (const auto& e : events)
            if (e.position >= start && e.position < start + n)
                midi.addEvent(e.message, e.position - start);
        processor.processBlock(buffer, midi);
        for (int i = 0; i < n; ++i)
        {
            out.left.push_back(buffer.getSample(0, i));
            out.right.push_back(buffer.getSample(channels > 1 ? 1 : 0, i));
        }
    }
    return out;
}

}  // namespace velour::test
