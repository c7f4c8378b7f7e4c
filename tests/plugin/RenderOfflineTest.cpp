// velour-render's offline render and output files in-process: the length of a
// render, the tail rule, mono, the MIDI file's tempo reaching the engine, a
// source file and the state saved with it, the --bench figures, and the WAV
// and state files written atomically.

#include "RenderTestSupport.h"
#include "SoundFileSupport.h"
#include "SoundMeasures.h"

using namespace velour::render;
using namespace velour::test;

namespace
{

class RenderOffline : public RenderTest
{
protected:
    std::string outputError(const std::function<void()>& open)
    {
        try
        {
            open();
        }
        catch (const InputError& error)
        {
            return error.what();
        }
        return "(opened)";
    }
};

// A sine at a quarter of full scale, different on each channel.
juce::AudioBuffer<float> testSignal(int channels, int length)
{
    juce::AudioBuffer<float> buffer(channels, length);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            buffer.setSample(c, i, 0.25f * std::sin(0.01f * (float) ((c + 1) * i)));
    return buffer;
}

}  // namespace

TEST_F(RenderOffline, LengthGivesExactlyTheRoundedFrameCount)
{
    struct Case
    {
        const char* rate;
        const char* seconds;
        const char* block;
        int frames;
    };
    const Case cases[] = {
        {"44100", "0.5", "512", 22050},
        {"22050", "0.33333", "100", 7350},  // 7349.93 rounds up; last block partial
        {"96000", "0.01001", "64", 961},    // 960.96
        {"8000", "0.0001", "1", 1},         // 0.8: one block of one sample
        {"48000", "0", "512", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.rate) + " Hz, " + c.seconds + " s");
        const auto rendered = renderInProcess(
            {"--note", "A3", "--rate", c.rate, "--length", c.seconds, "--block", c.block});
        EXPECT_EQ(rendered.result.frames, c.frames);
        EXPECT_EQ(rendered.samples.getNumSamples(), c.frames);
        EXPECT_FALSE(rendered.result.tailCut);
    }
}

TEST_F(RenderOffline, OpenRenderEndsAfterHalfASecondOfSilence)
{
    // A short note: its off event at 0.2 s, its release over by 0.25 s; the
    // render ends exactly 0.5 s after the last sample above -90 dBFS.
    constexpr int kRate = 8000;
    const auto rendered =
        renderInProcess(concat(kClickSettings, {"--set", "ar=0.05", "--note", "C4:100:0:0.2", "--rate", "8000"}));
    const auto& samples = rendered.samples;
    const int frames = samples.getNumSamples();
    const int silentStretch = kRate / 2;
    const int noteOff = (int) std::lround(0.2 * kRate);
    EXPECT_EQ(rendered.result.frames, frames);
    ASSERT_GE(frames, noteOff + silentStretch);
    EXPECT_LE(frames, noteOff + (int) (0.06 * kRate) + silentStretch);
    EXPECT_LT(peakOf(samples, frames - silentStretch, frames), kSilence);
    if (frames - silentStretch - 1 >= noteOff)
    {
        EXPECT_GE(peakOf(samples, frames - silentStretch - 1, frames - silentStretch), kSilence);
    }
    EXPECT_FALSE(rendered.result.tailCut);
}

TEST_F(RenderOffline, LongSongRendersToItsEndAndATailThatNeverEndsIsCutSixtySecondsAfterTheLastEvent)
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
    writeMidi(file("song.mid"), oneTrack(song, kTicks), 0);
    const double lastEvent = (6.0 * 45 + 1.0) * 0.5;  // 135.5 s
    ASSERT_GT(lastEvent, 130.0);

    const auto whole =
        renderInProcess(concat(kClickSettings, {"--set", "ar=0.05", "--midi", path("song.mid"), "--rate", "8000"}));
    const int frames = whole.samples.getNumSamples();
    EXPECT_GE(frames, (int) (lastEvent * kRate) + kRate / 2) << "the song and half a second of silence";
    EXPECT_LE(frames, (int) ((lastEvent + 2.0) * kRate)) << "a short release, not a minute of tail";
    EXPECT_GE(peakOf(whole.samples, (int) (132.0 * kRate), (int) (133.0 * kRate)), kSilence) << "the last note sounds";
    EXPECT_FALSE(whole.result.tailCut);

    // The same song whose last note is never let go: 60 s of tail after the
    // last event, and the render says it was cut.
    song.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 90), 6.0 * 46 * kTicks);
    writeMidi(file("held.mid"), oneTrack(song, kTicks), 0);
    const auto cut = renderInProcess({"--midi", path("held.mid"), "--rate", "8000"});
    EXPECT_EQ(cut.samples.getNumSamples(), (int) std::lround((6.0 * 46 * 0.5 + 60.0) * kRate));
    EXPECT_TRUE(cut.result.tailCut);
}

TEST_F(RenderOffline, MonoRenderIsTheAverageOfTheStereoRender)
{
    const std::vector<std::string> args = {"--preset", "Glitch Swarm", "--note", "C4:100:0:0.5", "--note",
                                           "G4:100:0.1:0.5", "--length", "1"};
    const auto stereo = renderInProcess(concat(args, {"--channels", "2"})).samples;
    const auto mono = renderInProcess(concat(args, {"--channels", "1"})).samples;
    ASSERT_EQ(stereo.getNumChannels(), 2);
    ASSERT_EQ(mono.getNumChannels(), 1);
    ASSERT_EQ(mono.getNumSamples(), stereo.getNumSamples());

    float sideLevel = 0.0f, worst = 0.0f;
    for (int i = 0; i < mono.getNumSamples(); ++i)
    {
        const float l = stereo.getSample(0, i), r = stereo.getSample(1, i);
        sideLevel = std::max(sideLevel, std::abs(l - r));
        worst = std::max(worst, std::abs(mono.getSample(0, i) - (0.5f * l + 0.5f * r)));
    }
    EXPECT_GT(sideLevel, 0.01f);  // the two channels really differ
    EXPECT_LE(worst, 1.0e-7f);
}

TEST_F(RenderOffline, MidiFileTempoReachesTheEngineAsHostTempo)
{
    // The echo repeats after three quarters of a beat of the host tempo: at
    // 90 BPM that is 0.5 s, where the default 120 BPM would give 0.375 s.
    juce::MidiMessageSequence track;
    track.addEvent(juce::MidiMessage::tempoMetaEvent(60000000 / 90), 0);
    track.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0);
    track.addEvent(juce::MidiMessage::noteOff(1, 60), 48);
    writeMidi(file("echo.mid"), oneTrack(track, 960), 0);

    constexpr double kRate = 48000.0;
    auto settings = kClickSettings;
    settings.back() = "dmix=1";
    const auto samples = renderInProcess(concat(settings, {"--midi", path("echo.mid"), "--length", "0.8"})).samples;

    // The dry note is over long before 0.3 s; the echo's read point sits two
    // samples behind the delay and wobbles by the tape wow (0.12 ms).
    const int delay = (int) std::lround(0.5 * kRate);
    const int wobble = (int) std::ceil(0.00012 * kRate) + 4;
    const int onset = firstAbove(samples, (int) (0.3 * kRate), kOnset);
    EXPECT_GE(onset, delay - wobble);
    EXPECT_LE(onset, delay + 2 + wobble + onsetTolerance(kRate));
}

// --source-file plays the file: a tone of 440 Hz comes out at 440 Hz from
// C4 (one long SHARP grain, no effects). The state saved with it renders the
// very same samples once the file is gone; the built-in source does not.
TEST_F(RenderOffline, SourceFileAndTheStateSavedWithItRenderTheSameSamples)
{
    writeSoundFile(file("tone.wav"), FileKind::wav16, toneBuffer(2, 2 * 44100, 440.0, 44100.0, 0.5f), 44100.0);
    const std::vector<std::string> oneLongGrainDry = {"--set", "size=0.6", "--set", "density=1", "--set",
                                                      "window=SHARP", "--set", "dmix=0", "--set", "rmix=0",
                                                      "--set", "cutoff=20000"};
    const std::vector<std::string> note = {"--note", "C4:100:0:0.55", "--length", "0.55"};
    const auto fromFile = renderInProcess(concat(
        oneLongGrainDry, concat({"--source-file", path("tone.wav"), "--save-state", path("tone.state")}, note)));
    ASSERT_TRUE(file("tone.wav").deleteFile());
    const auto fromState = renderInProcess(concat({"--state", path("tone.state")}, note));
    const auto builtIn = renderInProcess(concat(oneLongGrainDry, note));

    const auto& a = fromFile.samples;
    ASSERT_EQ(a.getNumSamples(), (int) (0.55 * 48000.0));
    ASSERT_EQ(fromState.samples.getNumSamples(), a.getNumSamples());
    for (int c = 0; c < a.getNumChannels(); ++c)
    {
        const auto bytes = sizeof(float) * (size_t) a.getNumSamples();
        EXPECT_EQ(std::memcmp(a.getReadPointer(c), fromState.samples.getReadPointer(c), bytes), 0) << "channel " << c;
        EXPECT_NE(std::memcmp(a.getReadPointer(c), builtIn.samples.getReadPointer(c), bytes), 0) << "channel " << c;
    }
    const std::vector<float> flatTop(a.getReadPointer(0) + 4800, a.getReadPointer(0) + a.getNumSamples());
    EXPECT_NEAR(1200.0 * std::log2(toneFrequency(flatTop, 48000.0) / 440.0), 0.0, 1.0);
}

TEST_F(RenderOffline, BenchTimesEveryBlockAndReportsTheFigures)
{
    const auto options = parseCommandLine(toStringArray({"--note", "C4", "--length", "0.1", "--block", "480"}));
    auto processor = makeProcessor(2);
    BenchFigures figures;
    const auto score = buildScore({}, options.notes, 48000.0);
    const auto result = renderScore(*processor, options.render, score, nullptr, &figures);
    EXPECT_EQ(result.frames, 4800);
    EXPECT_EQ(figures.blockSeconds.size(), 10u);
    EXPECT_GT(figures.totalSeconds, 0.0);

    // Median and p99 by nearest rank, against the block's budget.
    const BenchFigures given{{0.004, 0.001, 0.003, 0.002}, 0.01};
    EXPECT_EQ(benchReport(given, 48000, options.render),
              "realtime: 100.0x\n"
              "rendered: 1.00 s of audio in 0.010 s, 4 blocks of 480 samples at 48000 Hz\n"
              "block: median 2.000 ms, p99 4.000 ms, max 4.000 ms (budget 10.000 ms)\n");
}

TEST_F(RenderOffline, OutputsThatCannotBeWrittenGiveOneExactMessageAndLeaveNothing)
{
    ASSERT_TRUE(file("adir").createDirectory().wasOk());
    const auto fixtures = filesInWork();
    EXPECT_EQ(outputError([&] { WavOutput(path("nodir/out.wav"), 48000.0, 2, SampleFormat::int24); }),
              "-o: cannot write " + path("nodir/out.wav") + " (no directory " + path("nodir") + ")");
    EXPECT_EQ(outputError([&] { WavOutput(path("adir"), 48000.0, 2, SampleFormat::int24); }),
              "-o: cannot write " + path("adir") + " (it is a directory)");
    EXPECT_EQ(outputError([&] { AtomicOutput("--save-state", path("nodir/s.state")); }),
              "--save-state: cannot write " + path("nodir/s.state") + " (no directory " + path("nodir") + ")");
    EXPECT_EQ(filesInWork(), fixtures);
}

TEST_F(RenderOffline, OutputFilesAppearWholeOnlyWhenCommitted)
{
    const auto signal = testSignal(2, 1000);
    {
        WavOutput wav(path("dropped.wav"), 48000.0, 2, SampleFormat::float32);
        wav.write(signal, 1000);
    }
    EXPECT_TRUE(filesInWork().empty()) << "an output not committed leaves nothing behind";

    // An existing file keeps its contents until the new one is complete.
    ASSERT_TRUE(file("out.wav").replaceWithText("old"));
    {
        WavOutput wav(path("out.wav"), 44100.0, 2, SampleFormat::float32);
        wav.write(signal, 600);
        wav.write(signal, 0);
        EXPECT_EQ(file("out.wav").loadFileAsString(), "old");
        wav.commit();
    }
    EXPECT_EQ(filesInWork(), std::set<std::string>{"out.wav"});
    const auto wav = readWav(file("out.wav"));
    ASSERT_EQ(wav.samples.getNumSamples(), 600);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 600; ++i)
            ASSERT_EQ(wav.samples.getSample(c, i), signal.getSample(c, i)) << c << " " << i;

    // The saved state, byte for byte.
    juce::MemoryBlock state;
    state.append("VC2!state", 9);
    {
        AtomicOutput stateFile("--save-state", path("s.state"));
        writeStateFile(stateFile, state);
    }
    juce::MemoryBlock read;
    ASSERT_TRUE(file("s.state").loadFileAsData(read));
    EXPECT_TRUE(read == state);
}

TEST_F(RenderOffline, WavFormatsHoldTheirSampleSizeRateAndChannels)
{
    struct Case
    {
        SampleFormat format;
        int channels;
        double rate;
        int bits;
        bool isFloat;
        float tolerance;  // one step of the format: the writer's scaling and rounding
    };
    const Case cases[] = {
        {SampleFormat::int16, 2, 44100.0, 16, false, 1.0f / 32768.0f},
        {SampleFormat::int24, 1, 22050.0, 24, false, 1.0f / 8388608.0f},
        {SampleFormat::float32, 2, 96000.0, 32, true, 0.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bits);
        const auto signal = testSignal(c.channels, 300);
        {
            WavOutput wav(path("f.wav"), c.rate, c.channels, c.format);
            wav.write(signal, 300);
            wav.commit();
        }
        const auto wav = readWav(file("f.wav"));
        EXPECT_EQ(wav.rate, c.rate);
        EXPECT_EQ(wav.bits, c.bits);
        EXPECT_EQ(wav.isFloat, c.isFloat);
        ASSERT_EQ(wav.samples.getNumChannels(), c.channels);
        ASSERT_EQ(wav.samples.getNumSamples(), 300);
        float worst = 0.0f;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < 300; ++i)
                worst = std::max(worst, std::abs(wav.samples.getSample(ch, i) - signal.getSample(ch, i)));
        EXPECT_LE(worst, c.tolerance);
    }
}
