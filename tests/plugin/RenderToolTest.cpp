// The velour-render command-line tool, run as a subprocess the way a user runs
// it: bad input, determinism, MIDI timing and tempo, mono, lists, state and
// length.

#include "ParamTable.h"
#include "presets/Presets.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace
{

struct RunResult
{
    int exitCode = -1;
    std::string out, err;
};

struct Wav
{
    double rate = 0.0;
    int bits = 0;
    bool isFloat = false;
    juce::AudioBuffer<float> samples;
};

// The level the tool treats as silence, and the threshold for "sound starts".
const float kSilence = std::pow(10.0f, -90.0f / 20.0f);
constexpr float kOnset = 1.0e-4f;

// Settings for note-timing checks: a percussive window on short grains, a
// near-instant attack and release, and no reverb or echo, so every note
// starts from and returns to digital silence.
const std::vector<std::string> kClickSettings = {
    "--set", "src=PULSE", "--set", "window=PERC", "--set", "size=0.02", "--set", "aa=0.001",
    "--set", "ar=0.001",  "--set", "rmix=0",      "--set", "dmix=0"};
constexpr double kClickGrainSeconds = 0.02;
constexpr double kClickAttackSeconds = 0.001;

// The longest a note can take from its start sample to a level above kOnset:
// the PERC window rises linearly over 3 % of the grain, the envelope over the
// attack time; a few samples more for the filter.
int onsetTolerance(double rate)
{
    return (int) std::ceil(0.03 * kClickGrainSeconds * rate) + (int) std::ceil(kClickAttackSeconds * rate) + 4;
}

class RenderToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp makes the folder atomically: ctest runs these tests in
        // parallel processes, and a name that is merely free when looked at
        // can be taken by another test before it is created.
        auto pattern = juce::File::getSpecialLocation(juce::File::tempDirectory)
                           .getChildFile("velour-render-test-XXXXXX")
                           .getFullPathName()
                           .toStdString();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        root = juce::File(pattern);
        ASSERT_TRUE(juce::File(tool).existsAsFile()) << tool << " is missing: build the velour-render target";
        work = root.getChildFile("work");
        capture = root.getChildFile("capture");
        ASSERT_TRUE(work.createDirectory().wasOk());
        ASSERT_TRUE(capture.createDirectory().wasOk());
    }

    void TearDown() override { root.deleteRecursively(); }

    // Runs build/bin/velour-render with `args` in the work directory.
    RunResult run(const std::vector<std::string>& args)
    {
        const auto outFile = capture.getChildFile("stdout").getFullPathName().toStdString();
        const auto errFile = capture.getChildFile("stderr").getFullPathName().toStdString();
        const auto cwd = work.getFullPathName().toStdString();

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        RunResult result;
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << "cannot start " << tool;
        if (spawned != 0)
            return result;

        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = juce::File(outFile).loadFileAsString().toStdString();
        result.err = juce::File(errFile).loadFileAsString().toStdString();
        return result;
    }

    // Runs and expects success.
    RunResult runOk(const std::vector<std::string>& args)
    {
        auto result = run(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result;
    }

    juce::File file(const std::string& name) const { return work.getChildFile(name); }

    Wav readWav(const std::string& name) const
    {
        Wav wav;
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader(
            format.createReaderFor(new juce::FileInputStream(file(name)), true));
        EXPECT_NE(reader, nullptr) << name;
        if (reader == nullptr)
            return wav;
        wav.rate = reader->sampleRate;
        wav.bits = (int) reader->bitsPerSample;
        wav.isFloat = reader->usesFloatingPointData;
        wav.samples.setSize((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read(&wav.samples, 0, (int) reader->lengthInSamples, 0, true, true);
        return wav;
    }

    juce::MemoryBlock bytes(const std::string& name) const
    {
        juce::MemoryBlock block;
        file(name).loadFileAsData(block);
        return block;
    }

    std::set<std::string> filesInWork() const
    {
        std::set<std::string> names;
        for (const auto& f : work.findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
            names.insert(f.getFileName().toStdString());
        return names;
    }

    void writeMidi(const std::string& name, const juce::MidiFile& midi, int type) const
    {
        file(name).deleteFile();
        juce::FileOutputStream stream(file(name));
        ASSERT_TRUE(stream.openedOk());
        ASSERT_TRUE(midi.writeTo(stream, type));
    }

    const std::string tool = std::string(VELOUR_BIN_DIR) + "/velour-render";
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::File root;
    juce::File work;     // the tool's working directory: fixtures and outputs only
    juce::File capture;  // the tool's stdout and stderr
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    for (const auto& line : juce::StringArray::fromLines(juce::String(text).trimEnd()))
        result.push_back(line.toStdString());
    return result;
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> result;
    for (const auto& field : juce::StringArray::fromTokens(juce::String(line), "\t", ""))
        result.push_back(field.toStdString());
    return result;
}

float peakOf(const juce::AudioBuffer<float>& buffer, int start, int end)
{
    float peak = 0.0f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = std::max(start, 0); i < std::min(end, buffer.getNumSamples()); ++i)
            peak = std::max(peak, std::abs(buffer.getSample(c, i)));
    return peak;
}

// First sample at or after `from` whose level, on either channel, exceeds `threshold`; -1 if none.
int firstAbove(const juce::AudioBuffer<float>& buffer, int from, float threshold)
{
    for (int i = std::max(from, 0); i < buffer.getNumSamples(); ++i)
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            if (std::abs(buffer.getSample(c, i)) > threshold)
                return i;
    return -1;
}

}  // namespace

//==============================================================================

TEST_F(RenderToolTest, BadInputExitsTwoWithOneLineNamingTheProblemAndLeavesNoFile)
{
    ASSERT_TRUE(file("garbage.mid").replaceWithText("this is not a MIDI file"));
    ASSERT_TRUE(file("foreign.state").replaceWithText("<?xml version=\"1.0\"?><Other/>"));
    ASSERT_TRUE(file("adir").createDirectory().wasOk());
    const auto fixtures = filesInWork();

    struct Case
    {
        std::vector<std::string> args;
        std::string named;  // the stderr line must mention this
    };
    const std::vector<Case> cases = {
        {{"--frobnicate", "-o", "out.wav"}, "--frobnicate"},
        {{"--preset", "No Such Sound", "-o", "out.wav"}, "No Such Sound"},
        {{"--set", "nosuch=1", "-o", "out.wav"}, "nosuch"},
        {{"--set", "src=MARBLE", "-o", "out.wav"}, "MARBLE"},
        {{"--set", "oct=9", "-o", "out.wav"}, "oct"},
        {{"--set", "cutoff=loud", "-o", "out.wav"}, "loud"},
        {{"--set", "cutoff=2.5 ms", "-o", "out.wav"}, "2.5 ms"},
        {{"--set", "cutoff=1e999", "-o", "out.wav"}, "1e999"},
        {{"--set", "cutoff=25kHz", "-o", "out.wav"}, "outside"},
        {{"--rate", "fast", "-o", "out.wav"}, "fast"},
        {{"--length", "2s", "-o", "out.wav"}, "2s"},
        {{"--note", "H4", "-o", "out.wav"}, "H4"},
        {{"--note", "G#9", "-o", "out.wav"}, "G#9"},
        {{"--note", "C4:100:0:-1", "-o", "out.wav"}, "-1"},
        {{"--bits", "12", "-o", "out.wav"}, "12"},
        {{"--program", "21", "-o", "out.wav"}, "21"},
        {{"--program", "-1", "-o", "out.wav"}, "-1"},
        {{"--midi", "missing.mid", "-o", "out.wav"}, "missing.mid"},
        {{"--midi", "garbage.mid", "-o", "out.wav"}, "garbage.mid"},
        {{"--state", "missing.state", "-o", "out.wav"}, "missing.state"},
        {{"--state", "foreign.state", "-o", "out.wav"}, "foreign.state"},
        {{"--note", "C4", "-o", "nodir/out.wav"}, "nodir"},
        {{"--note", "C4", "-o", "adir"}, "adir"},
        {{"--note", "C4", "--save-state", "nodir/s.state", "-o", "out.wav"}, "nodir"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::StringArray([&] {
                         juce::StringArray a;
                         for (const auto& s : c.args)
                             a.add(s);
                         return a;
                     }())
                         .joinIntoString(" ")
                         .toStdString());
        const auto result = run(concat(c.args, {"--length", "0.1"}));
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "more than one line: " << result.err;
        EXPECT_EQ(filesInWork(), fixtures);
        EXPECT_TRUE(file("adir").findChildFiles(juce::File::findFilesAndDirectories, false, "*").isEmpty());
    }
}

TEST_F(RenderToolTest, PresetRenderIsDeterministicFiniteAndBounded)
{
    // A loud preset (+8 dB) with echo and reverb, so the soft clipper and the
    // effects are part of what must repeat exactly.
    const std::vector<std::string> args = {"--preset", "music box shards", "--note", "C5:110:0:0.4",
                                           "--note", "G5:90:0.2:0.4", "--length", "1.2", "--bits", "32f"};
    runOk(concat(args, {"-o", "a.wav"}));
    runOk(concat(args, {"-o", "b.wav"}));

    const auto a = bytes("a.wav");
    EXPECT_GT(a.getSize(), 0u);
    EXPECT_TRUE(a == bytes("b.wav"));

    const auto wav = readWav("a.wav");
    ASSERT_EQ(wav.samples.getNumChannels(), 2);
    ASSERT_EQ(wav.samples.getNumSamples(), 57600);
    EXPECT_TRUE(wav.isFloat);
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < wav.samples.getNumSamples(); ++i)
        {
            const float x = wav.samples.getSample(c, i);
            ASSERT_TRUE(std::isfinite(x)) << "channel " << c << " sample " << i;
            peak = std::max(peak, std::abs(x));
        }
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(peak, 0.1f);  // it did play
}

TEST_F(RenderToolTest, MidiFileNotesSoundAtTheirTimesThroughATempoChange)
{
    // Type 1: tempo map in track 0 (120 BPM, then 60 BPM from beat 2), notes
    // in track 1. Beat b lies at b/2 s before the change and 1 + (b - 2) s after.
    constexpr int kTicks = 960;
    juce::MidiMessageSequence tempo, notes;
    tempo.addEvent(juce::MidiMessage::tempoMetaEvent(500000), 0);
    tempo.addEvent(juce::MidiMessage::tempoMetaEvent(1000000), 2 * kTicks);
    struct Note
    {
        double beat;
        int number;
        double seconds;
    };
    const Note played[] = {{0.5, 60, 0.25}, {3.0, 64, 2.0}, {4.25, 67, 3.25}};
    for (const auto& n : played)
    {
        notes.addEvent(juce::MidiMessage::noteOn(1, n.number, (juce::uint8) 100), n.beat * kTicks);
        notes.addEvent(juce::MidiMessage::noteOff(1, n.number), (n.beat + 0.1) * kTicks);
    }
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote(kTicks);
    midi.addTrack(tempo);
    midi.addTrack(notes);
    writeMidi("tempo.mid", midi, 1);

    constexpr double kRate = 48000.0;
    runOk(concat(kClickSettings, {"--midi", "tempo.mid", "--length", "3.5", "--bits", "32f", "-o", "out.wav"}));
    const auto wav = readWav("out.wav");
    ASSERT_EQ(wav.samples.getNumSamples(), 168000);

    const int tolerance = onsetTolerance(kRate);
    for (const auto& n : played)
    {
        SCOPED_TRACE("note at beat " + std::to_string(n.beat));
        const int expected = (int) std::lround(n.seconds * kRate);
        // Silence for 0.2 s before the note, then sound within the rise time.
        const int searchFrom = expected - (int) (0.2 * kRate);
        EXPECT_LT(peakOf(wav.samples, searchFrom, expected), kOnset);
        const int onset = firstAbove(wav.samples, searchFrom, kOnset);
        EXPECT_GE(onset, expected);
        EXPECT_LE(onset, expected + tolerance);
    }
}

TEST_F(RenderToolTest, MidiFileTempoReachesTheEngineAsHostTempo)
{
    // The echo repeats after three quarters of a beat of the host tempo: at
    // 90 BPM that is 0.5 s, where the default 120 BPM would give 0.375 s.
    juce::MidiMessageSequence track;
    track.addEvent(juce::MidiMessage::tempoMetaEvent(60000000 / 90), 0);
    track.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0);
    track.addEvent(juce::MidiMessage::noteOff(1, 60), 48);
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote(960);
    midi.addTrack(track);
    writeMidi("echo.mid", midi, 0);

    constexpr double kRate = 48000.0;
    auto settings = kClickSettings;
    settings.back() = "dmix=1";
    runOk(concat(settings, {"--midi", "echo.mid", "--length", "0.8", "--bits", "32f", "-o", "out.wav"}));
    const auto wav = readWav("out.wav");

    // The dry note is over long before 0.3 s; the echo's read point sits two
    // samples behind the delay and wobbles by the tape wow (0.12 ms).
    const int delay = (int) std::lround(0.5 * kRate);
    const int wobble = (int) std::ceil(0.00012 * kRate) + 4;
    const int onset = firstAbove(wav.samples, (int) (0.3 * kRate), kOnset);
    EXPECT_GE(onset, delay - wobble);
    EXPECT_LE(onset, delay + 2 + wobble + onsetTolerance(kRate));
}

TEST_F(RenderToolTest, MonoRenderIsTheAverageOfTheStereoRender)
{
    const std::vector<std::string> args = {"--preset", "Glitch Swarm", "--note", "C4:100:0:0.5", "--note",
                                           "G4:100:0.1:0.5", "--length", "1", "--bits", "32f"};
    runOk(concat(args, {"--channels", "2", "-o", "stereo.wav"}));
    runOk(concat(args, {"--channels", "1", "-o", "mono.wav"}));
    const auto stereo = readWav("stereo.wav");
    const auto mono = readWav("mono.wav");
    ASSERT_EQ(stereo.samples.getNumChannels(), 2);
    ASSERT_EQ(mono.samples.getNumChannels(), 1);
    ASSERT_EQ(mono.samples.getNumSamples(), stereo.samples.getNumSamples());

    float sideLevel = 0.0f, worst = 0.0f;
    for (int i = 0; i < mono.samples.getNumSamples(); ++i)
    {
        const float l = stereo.samples.getSample(0, i), r = stereo.samples.getSample(1, i);
        sideLevel = std::max(sideLevel, std::abs(l - r));
        worst = std::max(worst, std::abs(mono.samples.getSample(0, i) - (0.5f * l + 0.5f * r)));
    }
    EXPECT_GT(sideLevel, 0.01f);  // the two channels really differ
    EXPECT_LE(worst, 1.0e-7f);
}

TEST_F(RenderToolTest, ListsPresetsAsIndexNameCategory)
{
    const auto listed = lines(runOk({"--list-presets"}).out);
    const auto& presets = velour::presets();
    ASSERT_EQ(listed.size(), 21u);
    for (size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(listed[i], std::to_string(i) + "\t" + presets[i].name + "\t" + presets[i].category);
    EXPECT_EQ(listed[11], "11\tGrain Lead\tLead & Bass");
}

TEST_F(RenderToolTest, ListParamsShowsTheProgramGivenBeforeIt)
{
    // Expected values from the preset table: listed value, else the default.
    const auto& table = velour::paramTable();
    const auto& preset = velour::presets()[3];
    auto expectedValue = [&](const velour::ParamDef& row, bool withPreset) {
        float value = row.def;
        if (withPreset)
            for (const auto& [id, v] : preset.values)
                if (std::strcmp(id, row.id) == 0)
                    value = v;
        return value;
    };

    const auto after = lines(runOk({"--program", "3", "--list-params"}).out);
    const auto before = lines(runOk({"--list-params", "--program", "3"}).out);
    ASSERT_EQ(after.size(), table.size());
    ASSERT_EQ(before.size(), table.size());

    for (size_t i = 0; i < table.size(); ++i)
    {
        const auto& row = table[i];
        SCOPED_TRACE(row.id);
        const auto f = fields(after[i]);
        ASSERT_EQ(f.size(), 7u) << after[i];
        EXPECT_EQ(f[0], row.id);
        EXPECT_EQ(f[1], std::string(row.group) + " " + row.name);
        EXPECT_NEAR(std::stof(f[2]), row.min, 1e-6f);
        EXPECT_NEAR(std::stof(f[3]), row.max, 1e-6f);
        EXPECT_NEAR(std::stof(f[4]), row.def, 1e-6f);
        const float value = expectedValue(row, true);
        EXPECT_NEAR(std::stof(f[5]), value, 1e-4f * std::max(1.0f, std::abs(value)));

        const auto g = fields(before[i]);
        ASSERT_EQ(g.size(), 7u) << before[i];
        EXPECT_NEAR(std::stof(g[5]), row.def, 1e-4f * std::max(1.0f, std::abs(row.def)));
    }
    // The value text is the parameter's own.
    EXPECT_EQ(fields(after[velour::param::pscat])[6], "+12 st");
    EXPECT_EQ(fields(after[velour::param::quant])[6], "OCT");
    EXPECT_EQ(fields(after[velour::param::rsize])[6], "9.00 s");
    EXPECT_EQ(fields(before[velour::param::pscat])[6], "0 st");
}

TEST_F(RenderToolTest, SetTakesRealValuesAndChoiceLabelsOrIndices)
{
    struct Case
    {
        const char* set;
        int row;
        float value;
        const char* text;
    };
    const Case cases[] = {
        {"src=GLASS", velour::param::src, 1, "GLASS"},
        {"oct=+1", velour::param::oct, 3, "+1"},
        {"quant=5th", velour::param::quant, 2, "5TH"},
        {"lshape=s&h", velour::param::lshape, 3, "S&H"},
        {"window=2", velour::param::window, 2, "PERC"},
        {"cutoff=2.5kHz", velour::param::cutoff, 2500, "2.50 kHz"},
        {"volume=-12.5", velour::param::volume, -12.5f, "-12.5 dB"},
        {"pos=30%", velour::param::pos, 0.3f, "30 %"},
        {"size=80 ms", velour::param::size, 0.08f, "80 ms"},
        {"lrate=2.5Hz", velour::param::lrate, 2.5f, "2.50 Hz"},
        {"rsize=1.5 s", velour::param::rsize, 1.5f, "1.50 s"},
    };
    std::vector<std::string> args;
    for (const auto& c : cases)
        args.insert(args.end(), {"--set", c.set});
    args.push_back("--list-params");
    const auto listed = lines(runOk(args).out);
    ASSERT_EQ(listed.size(), velour::paramTable().size());

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.set);
        const auto f = fields(listed[(size_t) c.row]);
        ASSERT_EQ(f.size(), 7u);
        EXPECT_NEAR(std::stof(f[5]), c.value, 1e-3f);
        EXPECT_EQ(f[6], c.text);
    }
}

TEST_F(RenderToolTest, SavedStateRestoresTheSameSoundAndSetsFollowThePresetWhateverTheirPlace)
{
    const std::vector<std::string> notes = {"--note", "D4:100:0:0.4", "--note", "A4:70:0.1:0.3", "--length", "0.8"};
    runOk({"--preset", "Metal Fog", "--set", "cutoff=700", "--set", "lcut=0", "--save-state", "fog.state"});
    runOk(concat({"--preset", "Metal Fog", "--set", "cutoff=700", "--set", "lcut=0"}, concat(notes, {"-o", "a.wav"})));
    runOk(concat({"--set", "cutoff=700", "--set", "lcut=0", "--preset", "Metal Fog"}, concat(notes, {"-o", "b.wav"})));
    runOk(concat({"--state", "fog.state"}, concat(notes, {"-o", "c.wav"})));
    runOk(concat({"--preset", "Metal Fog"}, concat(notes, {"-o", "plain.wav"})));

    const auto state = bytes("fog.state");
    ASSERT_GT(state.getSize(), 9u);
    EXPECT_EQ(std::memcmp(state.getData(), "VC2!", 4), 0);

    const auto a = bytes("a.wav");
    EXPECT_TRUE(a == bytes("b.wav"));
    EXPECT_TRUE(a == bytes("c.wav"));
    EXPECT_FALSE(a == bytes("plain.wav"));  // the sets made a difference
}

TEST_F(RenderToolTest, NoteNamesPlayTheSameAsTheirNumbers)
{
    const std::pair<const char*, const char*> cases[] = {
        {"C4", "60"}, {"c#4", "61"}, {"Db4", "61"}, {"B3", "59"}, {"C-1", "0"}, {"G9", "127"}};
    // A different note must sound different, or the comparison proves nothing.
    runOk({"--note", "62", "--length", "0.1", "--bits", "32f", "-o", "other.wav"});
    for (const auto& [name, number] : cases)
    {
        SCOPED_TRACE(name);
        runOk({"--note", name, "--length", "0.1", "--bits", "32f", "-o", "name.wav"});
        runOk({"--note", number, "--length", "0.1", "--bits", "32f", "-o", "number.wav"});
        EXPECT_TRUE(bytes("name.wav") == bytes("number.wav"));
        EXPECT_FALSE(bytes("name.wav") == bytes("other.wav"));
    }
}

TEST_F(RenderToolTest, LengthGivesExactlyTheRoundedFrameCount)
{
    struct Case
    {
        const char* rate;
        const char* seconds;
        const char* bits;
        const char* block;
        int frames;
        int bitsPerSample;
    };
    const Case cases[] = {
        {"44100", "0.5", "16", "512", 22050, 16},
        {"22050", "0.33333", "24", "100", 7350, 24},  // 7349.93 rounds up; last block partial
        {"96000", "0.01001", "32f", "64", 961, 32},   // 960.96
        {"48000", "0", "24", "512", 0, 24},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.rate) + " Hz, " + c.seconds + " s");
        runOk({"--note", "A3", "--rate", c.rate, "--length", c.seconds, "--bits", c.bits, "--block", c.block, "-o",
               "out.wav"});
        const auto wav = readWav("out.wav");
        EXPECT_EQ(wav.samples.getNumSamples(), c.frames);
        EXPECT_EQ(wav.rate, std::atof(c.rate));
        EXPECT_EQ(wav.bits, c.bitsPerSample);
        EXPECT_EQ(wav.isFloat, std::string(c.bits) == "32f");
    }
}

TEST_F(RenderToolTest, OpenRenderEndsAfterHalfASecondOfSilenceOrSixtySecondsAfterTheLastEvent)
{
    // A short note: its off event at 0.2 s, its release over by 0.25 s; the
    // file ends exactly 0.5 s after the last sample above -90 dBFS.
    constexpr int kRate = 8000;
    runOk(concat(kClickSettings, {"--set", "ar=0.05", "--note", "C4:100:0:0.2", "--rate", "8000", "--bits", "32f",
                                  "-o", "short.wav"}));
    const auto wav = readWav("short.wav");
    const int frames = wav.samples.getNumSamples();
    const int silentStretch = kRate / 2;
    const int noteOff = (int) std::lround(0.2 * kRate);
    ASSERT_GE(frames, noteOff + silentStretch);
    EXPECT_LE(frames, noteOff + (int) (0.06 * kRate) + silentStretch);
    EXPECT_LT(peakOf(wav.samples, frames - silentStretch, frames), kSilence);
    if (frames - silentStretch - 1 >= noteOff)
    {
        EXPECT_GE(peakOf(wav.samples, frames - silentStretch - 1, frames - silentStretch), kSilence);
    }

    EXPECT_EQ(runOk(concat(kClickSettings, {"--set", "ar=0.05", "--note", "C4:100:0:0.2", "--rate", "8000", "-o",
                                            "again.wav"}))
                  .err.find("had not died away"),
              std::string::npos);
}

TEST_F(RenderToolTest, LongSongRendersToItsEndAndATailThatNeverEndsIsCutAndSaidSo)
{
    // A song of 2 min 18 s: a short note every 3 s, the last one ending at 138 s.
    constexpr int kRate = 8000;
    constexpr int kTicks = 480;  // at the default 120 BPM, a beat is 0.5 s
    juce::MidiMessageSequence song;
    for (int k = 0; k < 46; ++k)
    {
        song.addEvent(juce::MidiMessage::noteOn(1, 48 + k % 24, (juce::uint8) 90), 6.0 * k * kTicks);
        song.addEvent(juce::MidiMessage::noteOff(1, 48 + k % 24), (6.0 * k + 1.0) * kTicks);
    }
    song.updateMatchedPairs();
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote(kTicks);
    midi.addTrack(song);
    writeMidi("song.mid", midi, 0);
    const double lastEvent = (6.0 * 45 + 1.0) * 0.5;  // 135.5 s
    ASSERT_GT(lastEvent, 130.0);

    const auto whole = runOk(concat(kClickSettings, {"--set", "ar=0.05", "--midi", "song.mid", "--rate", "8000",
                                                     "--bits", "32f", "-o", "song.wav"}));
    const auto wav = readWav("song.wav");
    const int frames = wav.samples.getNumSamples();
    EXPECT_GE(frames, (int) (lastEvent * kRate) + kRate / 2) << "the song and half a second of silence";
    EXPECT_LE(frames, (int) ((lastEvent + 2.0) * kRate)) << "a short release, not a minute of tail";
    EXPECT_GE(peakOf(wav.samples, (int) (132.0 * kRate), (int) (133.0 * kRate)), kSilence) << "the last note sounds";
    EXPECT_EQ(whole.err.find("had not died away"), std::string::npos) << whole.err;

    // The same song whose last note is never let go: 60 s of tail after the
    // last event, and a word about it.
    song.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 90), 6.0 * 46 * kTicks);
    juce::MidiFile held;
    held.setTicksPerQuarterNote(kTicks);
    held.addTrack(song);
    writeMidi("held.mid", held, 0);
    const auto cut = runOk({"--midi", "held.mid", "--rate", "8000", "--bits", "16", "-o", "held.wav"});
    EXPECT_EQ(readWav("held.wav").samples.getNumSamples(), (int) std::lround((6.0 * 46 * 0.5 + 60.0) * kRate));
    EXPECT_NE(cut.err.find("had not died away 60 s after the last event"), std::string::npos) << cut.err;
}

TEST_F(RenderToolTest, BenchPrintsRealtimeFactorAndBlockTimesAndWritesNothing)
{
    const auto result = runOk({"--preset", "Grain Lead", "--note", "E3:100:0:0.3", "--length", "0.5", "--bench"});
    const auto out = lines(result.out);
    ASSERT_FALSE(out.empty());
    const juce::String first(out[0]);
    ASSERT_TRUE(first.startsWith("realtime: ") && first.endsWith("x")) << out[0];
    EXPECT_GT(first.fromFirstOccurrenceOf(": ", false, false).dropLastCharacters(1).getDoubleValue(), 0.0);
    EXPECT_NE(result.out.find("median"), std::string::npos);
    EXPECT_NE(result.out.find("p99"), std::string::npos);
    EXPECT_NE(result.out.find("max"), std::string::npos);
    EXPECT_TRUE(filesInWork().empty());
}
