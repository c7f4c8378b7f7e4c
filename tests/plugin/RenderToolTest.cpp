// The built velour-render run as a subprocess, the way a user runs it: a
// render, a MIDI file, saved state in and out, a source file, --bench, the
// tail warning and bad input. The parsing, the sound options, the score and the render loop
// are tested in-process, part by part (Render*Test.cpp).

#include "ParamTable.h"
#include "RenderTestSupport.h"
#include "SoundFileSupport.h"
#include "plugin/SoundFile.h"

#include <cstring>
#include <fcntl.h>
#include <limits>
#include <spawn.h>
#include <sys/wait.h>

// Drives a command-line tool as a child process and judges it by its exit code, its two output
// streams and the files it leaves. Tests call run() or runOk() with an argument list. The child
// starts in the test's work directory and its output goes to files under a capture directory,
// which are read back into a RunResult once it has ended. Inputs are written to the work directory
// before the run that needs them, and a later run may read what an earlier one wrote there, so the
// order of runs within a test matters.
extern char** environ;

using namespace velour::test;

namespace
{

struct RunResult
{
    // Stays -1 if the tool could not be started or did not exit normally. A real exit status is 0
    // to 255, so the two cannot be confused.
    int exitCode = -1;
    std::string out, err;
};

class RenderToolTest : public RenderTest
{
protected:
    void SetUp() override
    {
        // The base class goes first because root is used below. A failed ASSERT in SetUp keeps the
        // test body from running.
        RenderTest::SetUp();
        ASSERT_TRUE(juce::File(tool).existsAsFile()) << tool << " is missing: build the velour-render target";
        // Kept apart from the files that filesInWork() lists, so the captured streams do not count
        // as something the tool wrote.
        capture = root.getChildFile("capture");
        ASSERT_TRUE(capture.createDirectory().wasOk());
    }

    // Runs build/bin/velour-render with `args` in the work directory.
    RunResult run(const std::vector<std::string>& args)
    {
        // Full paths, because the child opens these files after it has changed directory.
        const auto outFile = capture.getChildFile("stdout").getFullPathName().toStdString();
        const auto errFile = capture.getChildFile("stderr").getFullPathName().toStdString();
        const auto cwd = work.getFullPathName().toStdString();

        std::vector<char*> argv;
        // argv only borrows the strings of tool and args, which outlive the spawn call. The casts
        // are there because posix_spawn takes pointers to non-const char; it does not write
        // through them.
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // The argument list has no count, so a null pointer must end it.
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the child in the order they are added: first the directory, then the
        // two redirections. Relative names in args therefore resolve in the work directory, while
        // the test process keeps its own.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        // Truncating lets a second run in the same test start from empty files, so a result holds
        // the text of its own run alone.
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // With files instead of pipes the child cannot block on a full pipe buffer, so it is fine
        // to wait for its end first and read afterwards.
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        RunResult result;
        pid_t pid = 0;
        // posix_spawn returns the error number itself. EXPECT_EQ does not leave the function, so
        // the return below is needed to avoid waiting for a child that was never started.
        const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << "cannot start " << tool;
        if (spawned != 0)
            return result;

        int status = 0;
        // The output files are complete only once the child has ended, so the wait comes before
        // both reads.
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, so a crash matches neither the 0 nor the 2 that the
        // tests expect.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = juce::File(outFile).loadFileAsString().toStdString();
        result.err = juce::File(errFile).loadFileAsString().toStdString();
        return result;
    }

    // Runs and expects success.
    RunResult runOk(const std::vector<std::string>& args)
    {
        auto result = run(args);
        // EXPECT rather than ASSERT, since the function must still return a value; the tool's own
        // error text becomes the failure message.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result;
    }

    // The qualified name is needed: inside the class, plain readWav finds this member and hides
    // the free function.
    Wav readWav(const std::string& name) const { return velour::test::readWav(file(name)); }

    juce::MemoryBlock bytes(const std::string& name) const
    {
        juce::MemoryBlock block;
        file(name).loadFileAsData(block);
        return block;
    }

    const std::string tool = std::string(VELOUR_BIN_DIR) + "/velour-render";
    juce::File capture;  // the tool's stdout and stderr
};

}  // namespace

//==============================================================================

TEST_F(RenderToolTest, BadInputExitsTwoWithOneLineNamingTheProblemAndLeavesNoFile)
{
    ASSERT_TRUE(file("garbage.mid").replaceWithText("this is not a MIDI file"));
    ASSERT_TRUE(file("adir").createDirectory().wasOk());
    // Taken after the fixtures are made and compared after each case, so a leftover out.wav shows
    // up as a difference.
    const auto fixtures = filesInWork();

    // One for each part that reads input, and the last with the WAV file
    // already open when the state file fails.
    struct Case
    {
        std::vector<std::string> args;
        // Without the "velour-render: " prefix and the final newline, which the loop adds.
        std::string error;
    };
    // G#9 is the nearest miss: G9 is MIDI note 127, the highest there is, and G#9 would be 128.
    const std::vector<Case> cases = {
        {{}, "nothing to do: give -o FILE.wav, --bench, --save-state, --list-presets or --list-params (see --help)"},
        {{"--frobnicate", "-o", "out.wav"}, "unknown option '--frobnicate' (see --help)"},
        {{"--note", "G#9", "-o", "out.wav"}, "--note: G#9 is outside C-1..G9"},
        {{"--set", "src=MARBLE", "-o", "out.wav"},
         "--set: 'MARBLE' is not a choice of src (VOICES, GLASS, STRINGS, WIND, PULSE, METAL, DRONE, PLUCKS, or an "
         "index 0..7)"},
        {{"--midi", "garbage.mid", "-o", "out.wav"},
         "--midi: " + path("garbage.mid") + " is not a valid Standard MIDI File"},
        {{"--note", "C4", "--source-file", "garbage.mid", "-o", "out.wav"},
         "--source-file: " + path("garbage.mid")
             + ": it is not an audio file Velour can read (WAV, AIFF, FLAC, Ogg Vorbis or MP3), or it is damaged"},
        {{"--note", "C4", "-o", "adir"}, "-o: cannot write " + path("adir") + " (it is a directory)"},
        {{"--note", "C4", "--save-state", "nodir/s.state", "-o", "out.wav"},
         "--save-state: cannot write " + path("nodir/s.state") + " (no directory " + path("nodir") + ")"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(joined(c.args));
        // The short length keeps the run brief should a bad case be accepted. The empty case stays
        // empty, because having no arguments at all is what it tests.
        const auto result = run(c.args.empty() ? c.args : concat(c.args, {"--length", "0.1"}));
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, "velour-render: " + c.error + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(filesInWork(), fixtures);
    }
}

TEST_F(RenderToolTest, HelpAndListsGoToStandardOutput)
{
    const auto help = runOk({"--note", "C4", "--help"});
    EXPECT_EQ(help.out, velour::render::kUsage);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(filesInWork().empty());

    // Each list after what the options before it made.
    const auto listed = runOk({"--list-presets", "--set", "volume=-20", "--list-params"});
    const auto out = lines(listed.out);
    ASSERT_EQ(out.size(), 21u + 32u);
    EXPECT_EQ(out[11], "11\tGrain Lead\tLead & Bass");
    // The --set stands between the two lists, so the parameter list must already show the new
    // volume.
    EXPECT_EQ(fields(out[21 + velour::param::volume])[6], "-20.0 dB");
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
    // Two unreadable files would give two empty blocks that compare equal, so the size is checked
    // first.
    EXPECT_GT(a.getSize(), 0u);
    EXPECT_TRUE(a == bytes("b.wav"));

    const auto wav = readWav("a.wav");
    ASSERT_EQ(wav.samples.getNumChannels(), 2);
    // 1.2 s at the default rate of 48000 Hz is 57600 samples.
    ASSERT_EQ(wav.samples.getNumSamples(), 57600);
    EXPECT_TRUE(wav.isFloat);
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < wav.samples.getNumSamples(); ++i)
        {
            const float x = wav.samples.getSample(c, i);
            // Checked sample by sample because std::max(peak, NaN) returns peak, so a NaN would
            // not show in the result.
            ASSERT_TRUE(std::isfinite(x)) << "channel " << c << " sample " << i;
            peak = std::max(peak, std::abs(x));
        }
    // 32-bit float samples can hold values above 1, so the file format does not impose this bound;
    // the render has to.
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
    // Beat 3 gives 1 + (3 - 2) = 2 s and beat 4.25 gives 3.25 s. With the tempo change ignored
    // they would fall at 1.5 s and 2.125 s, far outside the tolerance.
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
    writeMidi(file("tempo.mid"), midi, 1);

    constexpr double kRate = 48000.0;
    runOk(concat(kClickSettings, {"--midi", "tempo.mid", "--length", "3.5", "--bits", "32f", "-o", "out.wav"}));
    const auto wav = readWav("out.wav");
    // 3.5 s x 48000. No --rate is passed, so this also confirms that the default is the kRate used
    // for the onsets below.
    ASSERT_EQ(wav.samples.getNumSamples(), 168000);

    const int tolerance = onsetTolerance(kRate);
    for (const auto& n : played)
    {
        SCOPED_TRACE("note at beat " + std::to_string(n.beat));
        const int expected = (int) std::lround(n.seconds * kRate);
        // Silence for 0.2 s before the note, then sound within the rise time.
        const int searchFrom = expected - (int) (0.2 * kRate);
        EXPECT_LT(peakOf(wav.samples, searchFrom, expected), kOnset);
        // The search starts before the expected time, so a note that comes early gives an onset
        // below expected instead of being missed. The first note is due at sample 12000, so its
        // search starts at 2400, still inside the file.
        const int onset = firstAbove(wav.samples, searchFrom, kOnset);
        EXPECT_GE(onset, expected);
        EXPECT_LE(onset, expected + tolerance);
    }
}

TEST_F(RenderToolTest, SavedStateRestoresTheSameSound)
{
    const std::vector<std::string> notes = {"--note", "D4:100:0:0.4", "--note", "A4:70:0.1:0.3", "--length", "0.8"};
    runOk({"--preset", "Metal Fog", "--set", "cutoff=700", "--set", "lcut=0", "--save-state", "fog.state"});
    runOk(concat({"--preset", "Metal Fog", "--set", "cutoff=700", "--set", "lcut=0"}, concat(notes, {"-o", "a.wav"})));
    runOk(concat({"--state", "fog.state"}, concat(notes, {"-o", "c.wav"})));
    runOk(concat({"--preset", "Metal Fog"}, concat(notes, {"-o", "plain.wav"})));

    const auto state = bytes("fog.state");
    // The next line reads four bytes from the start of the block, so it must be long enough.
    ASSERT_GT(state.getSize(), 9u);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(state.getData()), velour::kStateMagic);

    const auto a = bytes("a.wav");
    EXPECT_TRUE(a == bytes("c.wav"));
    EXPECT_FALSE(a == bytes("plain.wav"));  // the sets made a difference
}

// A file longer than a minute, with a sample that is not a number: both are
// said on stderr, and the render goes on. Its sound goes into the saved state,
// which brings back the same sound once the file is gone, and saves again to
// the same bytes; a render from that state gives the same samples as one from
// the file.
TEST_F(RenderToolTest, SourceFileGoesIntoTheSavedStateAndComesBackWithoutTheFile)
{
    const double rate = 8000.0;
    auto tone = toneBuffer(1, (int) (70 * rate), 440.0, rate, 0.5f);
    // Sample 1000 lies at 0.125 s, inside the first minute that is kept, so it is met whether the
    // rest is read or not.
    tone.setSample(0, 1000, std::numeric_limits<float>::quiet_NaN());
    writeBytes(file("long.wav"), wavBytes(tone, rate, 32, 3));
    // Loaded in-process while the file still exists; this is the reference for the sound restored
    // from the state.
    const auto loaded = velour::loadSoundFile(file("long.wav"));
    ASSERT_NE(loaded.sound, nullptr) << loaded.error;

    const std::vector<std::string> notes = {"--note", "A3:100:0:0.5", "--length", "0.8"};
    const auto saved = runOk({"--source-file", "long.wav", "--set", "cutoff=3000", "--save-state", "a.state"});
    EXPECT_EQ(saved.err, "velour-render: " + path("long.wav") + ": it is 1:10 long; its first minute plays. "
                             + path("long.wav") + ": 1 sample that was not a number (NaN or infinite) plays as silence.\n");
    runOk(concat({"--source-file", "long.wav", "--set", "cutoff=3000"}, concat(notes, {"-o", "file.wav"})));
    // Must come after the render from the file and before the runs with --state, which then have
    // only the state to take the sound from.
    ASSERT_TRUE(file("long.wav").deleteFile());

    const auto again = runOk({"--state", "a.state", "--save-state", "b.state"});
    // The warnings belong to reading the file; restoring the trimmed sound repeats neither.
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(bytes("a.state") == bytes("b.state"));
    const auto state = bytes("a.state");
    const auto restored = velour::readState(state.getData(), (int) state.getSize(), velour::defaultSettings());
    ASSERT_NE(restored.ownSound, nullptr) << restored.soundProblem;
    EXPECT_TRUE(restored.ownSoundActive);
    expectSameSound(*restored.ownSound, *loaded.sound);

    runOk(concat({"--state", "a.state"}, concat(notes, {"-o", "state.wav"})));
    EXPECT_TRUE(bytes("file.wav") == bytes("state.wav"));
}

TEST_F(RenderToolTest, ATailThatNeverEndsIsCutSixtySecondsAfterTheLastEventAndSaidSo)
{
    juce::MidiMessageSequence held;
    // There is no note-off, so the note is held and this event at tick 0 is the last one. The cut
    // then falls at 60 s, which is 480000 samples at 8000 Hz.
    held.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 90), 0);
    writeMidi(file("held.mid"), oneTrack(held, 480), 0);
    // No --length, so the tail alone decides where the render ends. The low rate keeps a minute of
    // sound cheap.
    const auto cut = runOk({"--midi", "held.mid", "--rate", "8000", "--bits", "16", "-o", "held.wav"});
    const auto wav = readWav("held.wav");
    EXPECT_EQ(wav.samples.getNumSamples(), 60 * 8000);
    EXPECT_EQ(wav.rate, 8000.0);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_FALSE(wav.isFloat);
    EXPECT_EQ(cut.err,
              "velour-render: the sound had not died away 60 s after the last event; the render stops there\n");
}

TEST_F(RenderToolTest, BenchPrintsRealtimeFactorAndBlockTimesAndWritesNothing)
{
    const auto result = runOk({"--preset", "Grain Lead", "--note", "E3:100:0:0.3", "--length", "0.5", "--bench"});
    const auto out = lines(result.out);
    ASSERT_FALSE(out.empty());
    const juce::String first(out[0]);
    ASSERT_TRUE(first.startsWith("realtime: ") && first.endsWith("x")) << out[0];
    // "realtime: 12.5x" is cut to "12.5" before conversion. Text that is not a number converts to
    // 0, so it fails here too.
    EXPECT_GT(first.fromFirstOccurrenceOf(": ", false, false).dropLastCharacters(1).getDoubleValue(), 0.0);
    // Only the labels are checked, since the times depend on the machine.
    EXPECT_NE(result.out.find("median"), std::string::npos);
    EXPECT_NE(result.out.find("p99"), std::string::npos);
    EXPECT_NE(result.out.find("max"), std::string::npos);
    EXPECT_TRUE(filesInWork().empty());
}
