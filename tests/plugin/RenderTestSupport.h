#pragma once
// Shared helpers for the tests of velour-render: its parts in-process
// (tools/render) and the built tool as a subprocess.

#include "CommandLine.h"
#include "OutputFile.h"
#include "PluginTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace velour::test
{

// The level the tool treats as silence, and the threshold for "sound starts".
inline const float kSilence = std::pow(10.0f, -90.0f / 20.0f);
constexpr float kOnset = 1.0e-4f;

// Settings for note-timing checks: a percussive window on short grains, a
// near-instant attack and release, and no reverb or echo, so every note
// starts from and returns to digital silence.
inline const std::vector<std::string> kClickSettings = {
    "--set", "src=PULSE", "--set", "window=PERC", "--set", "size=0.02", "--set", "aa=0.001",
    "--set", "ar=0.001",  "--set", "rmix=0",      "--set", "dmix=0"};
constexpr double kClickGrainSeconds = 0.02;
constexpr double kClickAttackSeconds = 0.001;

// The longest a note can take from its start sample to a level above kOnset:
// the PERC window rises linearly over 3 % of the grain, the envelope over the
// attack time; a few samples more for the filter.
inline int onsetTolerance(double rate)
{
    return (int) std::ceil(0.03 * kClickGrainSeconds * rate) + (int) std::ceil(kClickAttackSeconds * rate) + 4;
}

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline juce::StringArray toStringArray(const std::vector<std::string>& args)
{
    juce::StringArray result;
    for (const auto& a : args)
        result.add(juce::String::fromUTF8(a.c_str()));
    return result;
}

inline std::string joined(const std::vector<std::string>& args)
{
    return toStringArray(args).joinIntoString(" ").toStdString();
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    for (const auto& line : juce::StringArray::fromLines(juce::String(text).trimEnd()))
        result.push_back(line.toStdString());
    return result;
}

inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> result;
    for (const auto& field : juce::StringArray::fromTokens(juce::String(line), "\t", ""))
        result.push_back(field.toStdString());
    return result;
}

inline float peakOf(const juce::AudioBuffer<float>& buffer, int start, int end)
{
    float peak = 0.0f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = std::max(start, 0); i < std::min(end, buffer.getNumSamples()); ++i)
            peak = std::max(peak, std::abs(buffer.getSample(c, i)));
    return peak;
}

// First sample at or after `from` whose level, on either channel, exceeds `threshold`; -1 if none.
inline int firstAbove(const juce::AudioBuffer<float>& buffer, int from, float threshold)
{
    for (int i = std::max(from, 0); i < buffer.getNumSamples(); ++i)
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            if (std::abs(buffer.getSample(c, i)) > threshold)
                return i;
    return -1;
}

struct Wav
{
    double rate = 0.0;
    int bits = 0;
    bool isFloat = false;
    juce::AudioBuffer<float> samples;
};

inline Wav readWav(const juce::File& file)
{
    Wav wav;
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(format.createReaderFor(new juce::FileInputStream(file), true));
    EXPECT_NE(reader, nullptr) << file.getFullPathName();
    if (reader == nullptr)
        return wav;
    wav.rate = reader->sampleRate;
    wav.bits = (int) reader->bitsPerSample;
    wav.isFloat = reader->usesFloatingPointData;
    wav.samples.setSize((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&wav.samples, 0, (int) reader->lengthInSamples, 0, true, true);
    return wav;
}

inline void writeMidi(const juce::File& file, const juce::MidiFile& midi, int type)
{
    file.deleteFile();
    juce::FileOutputStream stream(file);
    ASSERT_TRUE(stream.openedOk());
    ASSERT_TRUE(midi.writeTo(stream, type));
}

// A MIDI file of one track at `ticks` a quarter note.
inline juce::MidiFile oneTrack(const juce::MidiMessageSequence& track, int ticks)
{
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote(ticks);
    midi.addTrack(track);
    return midi;
}

// The render's blocks kept in memory.
class MemorySink final : public render::BlockSink
{
public:
    explicit MemorySink(int channels) : channels((size_t) channels) {}

    void write(const juce::AudioBuffer<float>& buffer, int numSamples) override
    {
        for (size_t c = 0; c < channels.size(); ++c)
            channels[c].insert(channels[c].end(), buffer.getReadPointer((int) c),
                               buffer.getReadPointer((int) c) + numSamples);
    }

    juce::AudioBuffer<float> samples() const
    {
        juce::AudioBuffer<float> buffer((int) channels.size(), (int) channels[0].size());
        for (size_t c = 0; c < channels.size(); ++c)
            buffer.copyFrom((int) c, 0, channels[c].data(), (int) channels[c].size());
        return buffer;
    }

private:
    std::vector<std::vector<float>> channels;
};

struct InProcessRender
{
    juce::AudioBuffer<float> samples;
    render::RenderResult result;
};

// A command line as velour-render reads it, its sound and notes rendered
// through the tool's parts into memory instead of a file; --save-state is
// written as the tool writes it, once the sound options have applied.
inline InProcessRender renderInProcess(const std::vector<std::string>& args)
{
    const auto options = render::parseCommandLine(toStringArray(args));
    auto processor = render::makeProcessor(options.render.channels);
    render::applySound(*processor, render::resolveSound(*processor, options.sound), INT_MAX);
    if (options.saveStatePath.isNotEmpty())
    {
        render::AtomicOutput stateFile("--save-state", options.saveStatePath);
        juce::MemoryBlock state;
        processor->getStateInformation(state);
        render::writeStateFile(stateFile, state);
    }
    const auto score = render::buildScore(options.midiPath, options.notes, options.render.rate);
    MemorySink sink(options.render.channels);
    const auto result = render::renderScore(*processor, options.render, score, &sink, nullptr);
    return {sink.samples(), result};
}

// A fresh folder of its own for each test, gone afterwards.
class RenderTest : public PluginTest
{
protected:
    void SetUp() override
    {
        root = makeTemporaryFolder("velour-render-test");
        ASSERT_NE(root, juce::File());
        work = root.getChildFile("work");
        ASSERT_TRUE(work.createDirectory().wasOk());
    }

    void TearDown() override { root.deleteRecursively(); }

    juce::File file(const std::string& name) const { return work.getChildFile(name); }
    std::string path(const std::string& name) const { return file(name).getFullPathName().toStdString(); }

    std::set<std::string> filesInWork() const
    {
        std::set<std::string> names;
        for (const auto& f : work.findChildFiles(juce::File::findFilesAndDirectories, true, "*"))
            names.insert(f.getRelativePathFrom(work).toStdString());
        return names;
    }

    juce::File root;
    juce::File work;  // fixtures and outputs only
};

}  // namespace velour::test
