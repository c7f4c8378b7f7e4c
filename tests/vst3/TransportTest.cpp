// A host's transport through the bundle (the ProcessContext the framework's
// VST3 hosting fills from the host's play head): a song played from zero
// after the instance ran for a while is velour-render's render of the same
// notes, and two playbacks from one position give the same samples.

#include "TransportScript.h"
#include "Vst3Host.h"

#include <cmath>
#include <cstdio>

using namespace vst3host;

namespace
{

using velour::test::ScriptedPlayHead;
using Segment = velour::test::TransportSegment<TimedMidi>;

// Every free-running part audible: the sample-and-hold LFO on the position
// and the cutoff, the echo, a reverb short enough to ring out in a test.
const juce::StringArray kSettings { "lshape=S&H", "lrate=7 Hz", "lpos=50%", "lcut=40%",
                                    "dmix=50%",   "rmix=50%",   "rsize=1.5 s" };
constexpr double kSongSeconds = 2.5;

std::vector<TimedMidi> songNotes()
{
    return { { samplesAt(0.05), noteOn(60, 100) }, { samplesAt(0.3), noteOn(67, 80) },
             { samplesAt(0.65), noteOff(60) },     { samplesAt(0.7), noteOn(76, 110) },
             { samplesAt(0.8), noteOff(67) },      { samplesAt(1.1), noteOff(76) } };
}

juce::StringArray velourRenderOptions()
{
    juce::StringArray options { "--note", "C4:100:0.05:0.6", "--note", "G4:80:0.3:0.5", "--note", "E5:110:0.7:0.4",
                                "--length", juce::String(kSongSeconds) };
    for (const auto& setting : kSettings)
        options.addArray({ "--set", setting });
    return options;
}

std::unique_ptr<juce::AudioPluginInstance> soundingInstance()
{
    auto plugin = loadVelour();
    if (plugin != nullptr)
        for (const auto& setting : kSettings)
            setByText(*plugin, setting.upToFirstOccurrenceOf("=", false, false),
                      setting.fromFirstOccurrenceOf("=", false, false));
    return plugin;
}

// Prepares the instance and plays the segments in blocks of kBlock (each
// segment starts a block) under `head` (none: the host has no play head);
// returns what each segment played.
std::vector<juce::AudioBuffer<float>> perform(juce::AudioPluginInstance& plugin, const std::vector<Segment>& script,
                                              ScriptedPlayHead* head)
{
    plugin.setNonRealtime(true);
    plugin.prepareToPlay(kRate, kBlock);
    plugin.setPlayHead(head);
    std::vector<juce::AudioBuffer<float>> takes;
    juce::AudioBuffer<float> block(2, kBlock);
    juce::MidiBuffer midi;
    for (const Segment& s : script)
    {
        juce::AudioBuffer<float> take(2, (int) s.length);
        for (juce::int64 start = 0; start < s.length; start += kBlock)
        {
            const int n = (int) std::min<juce::int64>(kBlock, s.length - start);
            block.setSize(2, n, false, false, true);
            block.clear();
            midi.clear();
            for (const auto& e : s.notes)
                if (e.position >= start && e.position < start + n)
                    midi.addEvent(e.message, (int) (e.position - start));
            if (head != nullptr)
                head->enter(s, start);
            plugin.processBlock(block, midi);
            for (int c = 0; c < 2; ++c)
                take.copyFrom(c, (int) start, block, c, 0, n);
        }
        takes.push_back(std::move(take));
    }
    plugin.setPlayHead(nullptr);
    plugin.releaseResources();
    return takes;
}

// The RMS of the difference against the RMS of `reference`, in dB (minus
// infinity when they are the same).
double differenceDb(const juce::AudioBuffer<float>& got, const juce::AudioBuffer<float>& reference)
{
    double diff = 0.0, signal = 0.0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < std::min(got.getNumSamples(), reference.getNumSamples()); ++i)
        {
            const double d = (double) got.getSample(c, i) - reference.getSample(c, i);
            diff += d * d;
            signal += (double) reference.getSample(c, i) * reference.getSample(c, i);
        }
    return diff > 0.0 ? 10.0 * std::log10(diff / signal) : -INFINITY;
}

}  // namespace

TEST_F(Vst3Host, SongFromZeroAfterIdlingIsVelourRendersRender)
{
    const auto inProcess = renderInProcess("transport-from-zero", velourRenderOptions());
    ASSERT_GT(rms(inProcess, 0.1, 1.0), 1.0e-3);
    const auto length = samplesAt(kSongSeconds), idle = samplesAt(1.3);

    ScriptedPlayHead head(kRate);
    auto plugin = soundingInstance();
    ASSERT_NE(plugin, nullptr);
    const auto takes = perform(*plugin, { Segment::stopAt(0, idle), Segment::playFrom(0, length, songNotes()) }, &head);
    const auto d = compare(inProcess, takes[1]);
    expectSameSamples(inProcess, takes[1], "from zero after idling");

    // The same with a play head that never plays: the free-running parts had
    // moved on.
    auto unplaced = soundingInstance();
    ASSERT_NE(unplaced, nullptr);
    const auto freeTakes =
        perform(*unplaced, { Segment::stopAt(0, idle), Segment::stopAt(0, length, songNotes()) }, &head);
    const auto freeDifference = compare(inProcess, freeTakes[1]);
    EXPECT_GT(freeDifference.largest, 1.0e-3f);
    std::printf("[ figures  ] VST3, from zero after 1.3 s idle against velour-render: largest difference %g, RMS of "
                "the difference %.1f dB against the signal; never playing %g, %.1f dB\n",
                (double) d.largest, differenceDb(takes[1], inProcess), (double) freeDifference.largest,
                differenceDb(freeTakes[1], inProcess));
}

TEST_F(Vst3Host, TwoPlaybacksFromOnePositionGiveTheSameSamples)
{
    const auto length = samplesAt(kSongSeconds), ten = samplesAt(10.0);
    ScriptedPlayHead head(kRate);

    // One instance plays the song from 10 s, stops, rings out and plays it
    // from 10 s again; another ran for a different time before it played.
    auto first = soundingInstance();
    ASSERT_NE(first, nullptr);
    const auto takes = perform(*first,
                               { Segment::stopAt(0, samplesAt(0.9)), Segment::playFrom(ten, length, songNotes()),
                                 Segment::stopAt(ten + length, samplesAt(40.0)),
                                 Segment::playFrom(ten, length, songNotes()) },
                               &head);
    auto second = soundingInstance();
    ASSERT_NE(second, nullptr);
    const auto other =
        perform(*second, { Segment::stopAt(0, samplesAt(0.2)), Segment::playFrom(ten, length, songNotes()) }, &head);

    ASSERT_GT(rms(takes[1], 0.1, 1.0), 1.0e-3);
    expectSameSamples(takes[1], takes[3], "the second playback from 10 s");
    expectSameSamples(takes[1], other[1], "another instance from 10 s");
}
