// Running velour-render and reading what it wrote.

#include "Reference.h"

#include "Bundle.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace vst3host
{
namespace
{

// Runs velour-render as a child process and turns its standard output or the files it writes into
// values a test can compare. The renders and listings all go through runRenderTool, whose exit
// code tells whether the output can be used. Problems are recorded as test failures while the
// functions still return, so a caller may go on with an empty or partial result.
juce::File renderTool()
{
    return juce::File(VELOUR_RENDER);
}

juce::AudioBuffer<float> readFloatWav(const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader takes ownership of the stream, and passing true has the stream deleted even when
    // no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
    {
        ADD_FAILURE() << "cannot read " << file.getFullPathName();
        return {};
    }
    EXPECT_EQ(reader->sampleRate, kRate);
    EXPECT_TRUE(reader->usesFloatingPointData);
    EXPECT_EQ(reader->bitsPerSample, 32u);
    juce::AudioBuffer<float> buffer((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    return buffer;
}

}  // namespace

ToolRun runRenderTool(const juce::StringArray& args)
{
    juce::StringArray command;
    command.add(renderTool().getFullPathName());
    command.addArray(args);

    ToolRun run;
    juce::ChildProcess process;
    // The exit code stays at -1 when the process can't start or doesn't finish in time, so a check
    // against 0 catches both.
    if (!process.start(command, juce::ChildProcess::wantStdOut))
        return run;
    // Reading until the output ends comes before the wait, since a child that fills its pipe would
    // block and not exit. The two minutes below therefore count from the end of the output.
    run.output = process.readAllProcessOutput();
    if (process.waitForProcessToFinish(120000))
        run.exitCode = (int) process.getExitCode();
    return run;
}

juce::AudioBuffer<float> renderInProcess(const juce::String& name, const juce::StringArray& options)
{
    const auto wavFile = artefact(name + ".wav");
    juce::StringArray args(options);
    args.addArray({ "--bits", "32f", "--rate", juce::String((int) kRate), "--block", juce::String(kBlock), "-o",
                    wavFile.getFullPathName() });
    const auto run = runRenderTool(args);
    if (run.exitCode != 0)
    {
        ADD_FAILURE() << "velour-render " << args.joinIntoString(" ") << " exited with " << run.exitCode;
        return {};
    }
    return readFloatWav(wavFile);
}

std::vector<ParamListing> listParams(const juce::StringArray& soundOptions)
{
    juce::StringArray args(soundOptions);
    args.add("--list-params");
    const auto run = runRenderTool(args);
    EXPECT_EQ(run.exitCode, 0) << args.joinIntoString(" ");

    std::vector<ParamListing> rows;
    for (const auto& line : juce::StringArray::fromLines(run.output.trimEnd()))
    {
        const auto fields = juce::StringArray::fromTokens(line, "\t", "");
        // Lines without exactly seven tab-separated fields are skipped; the row count checked
        // afterwards reveals a listing whose layout has changed.
        if (fields.size() == 7)
            rows.push_back({ fields[0], fields[1], fields[6] });
    }
    EXPECT_EQ((int) rows.size(), kOwnParameters) << run.output;
    return rows;
}

juce::StringArray listPresetNames()
{
    const auto run = runRenderTool({ "--list-presets" });
    EXPECT_EQ(run.exitCode, 0);
    juce::StringArray names;
    // Keeps the text between the first and second tab. Each line adds one entry, even an empty
    // one, so an index here is the line's place in the listing, which the tests use as the program
    // number.
    for (const auto& line : juce::StringArray::fromLines(run.output.trimEnd()))
        names.add(line.fromFirstOccurrenceOf("\t", false, false).upToFirstOccurrenceOf("\t", false, false));
    return names;
}

const std::map<juce::String, juce::String>& hostNames()
{
    // A static local, so the tool runs once per test process and later calls reuse the map.
    static const auto names = [] {
        std::map<juce::String, juce::String> map;
        for (const auto& row : listParams({}))
            map[row.id] = row.hostName;
        return map;
    }();
    return names;
}

juce::File writeMidiFile(const juce::String& name, const std::vector<TimedMidi>& events)
{
    juce::MidiMessageSequence track;
    // The tempo event holds microseconds per quarter note: 60,000,000 / 120 = 500,000.
    track.addEvent(juce::MidiMessage::tempoMetaEvent((int) std::lround(60.0e6 / kFileBpm)), 0.0);
    juce::int64 lastTick = 0;
    for (const auto& event : events)
    {
        // The division below drops any remainder, so an event off the grid would land early.
        // Position 2400 becomes tick 96 exactly.
        EXPECT_EQ(event.position % kSamplesPerTick, 0) << "event off the tick grid at " << event.position;
        lastTick = event.position / kSamplesPerTick;
        track.addEvent(juce::MidiMessage(event.message, (double) lastTick));
    }
    track.addEvent(juce::MidiMessage::endOfTrack(), (double) lastTick);

    juce::MidiFile file;
    file.setTicksPerQuarterNote(kTicksPerQuarter);
    file.addTrack(track);

    const auto path = artefact(name + ".mid");
    // FileOutputStream appends to an existing file, so one left by an earlier run has to go first.
    path.deleteFile();
    juce::FileOutputStream out(path);
    EXPECT_TRUE(out.openedOk() && file.writeTo(out, 1)) << path.getFullPathName();
    return path;
}

}  // namespace vst3host
