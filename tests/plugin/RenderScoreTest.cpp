// velour-render's score in-process: --note options and MIDI files into events
// at sample positions, the order of events on one sample, the tempo map the
// play head reports, and the exact messages for files it cannot play.

#include "RenderTestSupport.h"

using namespace velour::render;
using namespace velour::test;

namespace
{

struct Event
{
    juce::int64 position;
    bool on;
    int note, velocity;

    bool operator==(const Event& other) const
    {
        return position == other.position && on == other.on && note == other.note && velocity == other.velocity;
    }
};

std::ostream& operator<<(std::ostream& out, const Event& e)
{
    return out << (e.on ? "on " : "off ") << e.note << " v" << e.velocity << " @" << e.position;
}

std::vector<Event> notesOf(const Score& score)
{
    std::vector<Event> events;
    for (const auto& e : score.events)
        if (e.message.isNoteOnOrOff())
            events.push_back({e.position, e.message.isNoteOn(), e.message.getNoteNumber(),
                              e.message.isNoteOn() ? (int) e.message.getVelocity() : 0});
    return events;
}

Score scoreOf(const std::vector<std::string>& args)
{
    const auto options = parseCommandLine(toStringArray(args));
    return buildScore(options.midiPath, options.notes, options.render.rate);
}

class RenderScore : public RenderTest
{
protected:
    std::string buildError(const std::string& midiPath)
    {
        try
        {
            buildScore(midiPath, {}, 48000.0);
        }
        catch (const InputError& error)
        {
            return error.what();
        }
        return "(built)";
    }
};

}  // namespace

TEST(RenderScoreNotes, NotesAtRoundedSamplesRepeatedNotesRetriggeredAndInstantNotesEndAfterTheirStart)
{
    const auto score = scoreOf({"--rate", "22050", "--note", "C4:100:0:0.5", "--note", "C4:90:0.5:0.5", "--note",
                                "E4:80:0.33333:0", "--note", "G4:70:0.33333:0.00001"});
    // 0.33333 s is 7349.93 samples, and 0.00001 s less than half a sample:
    // both short notes start and end on sample 7350, every start first.
    const std::vector<Event> expected = {
        {0, true, 60, 100},  {7350, true, 64, 80},  {7350, true, 67, 70},  {7350, false, 64, 0},
        {7350, false, 67, 0}, {11025, false, 60, 0}, {11025, true, 60, 90}, {22050, false, 60, 0},
    };
    EXPECT_EQ(notesOf(score), expected);
    EXPECT_EQ(score.lastEventPosition, 22050);
    EXPECT_TRUE(score.tempo.empty());

    // Without a MIDI file the play head reports no tempo: the engine keeps its own.
    ScorePlayHead playHead(score.tempo, 22050.0);
    playHead.setBlockStart(11025);
    const auto position = playHead.getPosition();
    ASSERT_TRUE(position.hasValue());
    EXPECT_TRUE(position->getIsPlaying());
    EXPECT_EQ(position->getTimeInSamples(), 11025);
    EXPECT_EQ(position->getTimeInSeconds(), 0.5);
    EXPECT_FALSE(position->getBpm().hasValue());
    EXPECT_FALSE(position->getPpqPosition().hasValue());
}

TEST_F(RenderScore, MidiFileEventsLandOnTheirSamplesThroughItsTempoMap)
{
    // Type 1: tempo map in track 0 (120 BPM, then 60 BPM from beat 2), notes
    // in track 1 on channel 3, and a text event after the last note. Beat b
    // lies at b/2 s before the change and 1 + (b - 2) s after.
    constexpr int kTicks = 960;
    juce::MidiMessageSequence tempo, notes;
    tempo.addEvent(juce::MidiMessage::tempoMetaEvent(500000), 0);
    tempo.addEvent(juce::MidiMessage::tempoMetaEvent(1000000), 2 * kTicks);
    notes.addEvent(juce::MidiMessage::noteOn(3, 60, (juce::uint8) 100), 0.5 * kTicks);
    notes.addEvent(juce::MidiMessage::noteOff(3, 60), 3.0 * kTicks);
    notes.addEvent(juce::MidiMessage::noteOn(3, 64, (juce::uint8) 90), 3.0 * kTicks);
    notes.addEvent(juce::MidiMessage::noteOff(3, 64), 4.25 * kTicks);
    notes.addEvent(juce::MidiMessage::textMetaEvent(1, "end"), 5.0 * kTicks);
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote(kTicks);
    midi.addTrack(tempo);
    midi.addTrack(notes);
    writeMidi(file("tempo.mid"), midi, 1);

    const auto score = scoreOf({"--rate", "8000", "--midi", path("tempo.mid"), "--note", "C5:50:0.1:0.1"});
    const std::vector<Event> expected = {
        {800, true, 72, 50}, {1600, false, 72, 0}, {2000, true, 60, 100},
        {16000, false, 60, 0}, {16000, true, 64, 90}, {26000, false, 64, 0},
    };
    EXPECT_EQ(notesOf(score), expected);
    for (const auto& e : score.events)
        EXPECT_GT(e.message.getChannel(), 0) << "only channel messages reach the processor";
    EXPECT_EQ(score.lastEventPosition, 32000) << "the text event at 4 s counts, though it is not played";

    struct Moment
    {
        juce::int64 sample;
        double bpm, ppq;
    };
    const Moment moments[] = {{0, 120.0, 0.0}, {4000, 120.0, 1.0}, {8000, 60.0, 2.0}, {12000, 60.0, 2.5},
                              {26000, 60.0, 4.25}};
    ScorePlayHead playHead(score.tempo, 8000.0);
    for (const auto& m : moments)
    {
        SCOPED_TRACE(m.sample);
        playHead.setBlockStart(m.sample);
        const auto position = playHead.getPosition();
        ASSERT_TRUE(position.hasValue());
        EXPECT_EQ(*position->getBpm(), m.bpm);
        EXPECT_NEAR(*position->getPpqPosition(), m.ppq, 1e-9);
        EXPECT_EQ(position->getTimeInSamples(), m.sample);
    }
}

TEST_F(RenderScore, FilesThatCannotBePlayedGiveOneExactMessage)
{
    ASSERT_TRUE(file("garbage.mid").replaceWithText("this is not a MIDI file"));
    ASSERT_TRUE(file("adir").createDirectory().wasOk());
    juce::MidiMessageSequence track;
    track.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0);
    writeMidi(file("type2.mid"), oneTrack(track, 480), 2);

    EXPECT_EQ(buildError(path("missing.mid")), "--midi: cannot read " + path("missing.mid"));
    EXPECT_EQ(buildError(path("adir")), "--midi: cannot read " + path("adir"));
    EXPECT_EQ(buildError(path("garbage.mid")), "--midi: " + path("garbage.mid") + " is not a valid Standard MIDI File");
    EXPECT_EQ(buildError(path("type2.mid")),
              "--midi: " + path("type2.mid") + " is a type 2 MIDI file; only types 0 and 1 can be played");
}
