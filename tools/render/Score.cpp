// Notes and tempo: a Standard MIDI File and the --note options as one sorted
// list of events at sample positions.

#include "Score.h"

#include "Arguments.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace velour::render
{
namespace
{

// A Standard MIDI File plays at 120 BPM until its first tempo event.
constexpr double kMidiDefaultBpm = 120.0;

void readMidiFile(const juce::String& path, double rate, Score& score)
{
    const auto file = resolvePath(path);
    juce::FileInputStream stream(file);
    if (!file.existsAsFile() || !stream.openedOk())
        throw InputError("--midi: cannot read " + file.getFullPathName());

    juce::MidiFile midi;
    int fileType = -1;
    if (!midi.readFrom(stream, true, &fileType))
        throw InputError("--midi: " + file.getFullPathName() + " is not a valid Standard MIDI File");
    if (fileType != 0 && fileType != 1)
        throw InputError("--midi: " + file.getFullPathName() + " is a type " + juce::String(fileType)
                         + " MIDI file; only types 0 and 1 can be played");

    // Ticks to seconds through the file's own tempo map (all tracks).
    midi.convertTimestampTicksToSeconds();

    juce::MidiMessageSequence tempoEvents;
    midi.findAllTempoEvents(tempoEvents);
    if (midi.getTimeFormat() > 0)
    {
        score.tempo.push_back({0, kMidiDefaultBpm});
        for (const auto* holder : tempoEvents)
        {
            const auto secondsPerQuarter = holder->message.getTempoSecondsPerQuarterNote();
            if (secondsPerQuarter > 0.0)
                score.tempo.push_back({toSamples(holder->message.getTimeStamp(), rate), 60.0 / secondsPerQuarter});
        }
    }

    for (int t = 0; t < midi.getNumTracks(); ++t)
        for (const auto* holder : *midi.getTrack(t))
        {
            const auto& message = holder->message;
            const auto position = toSamples(message.getTimeStamp(), rate);
            score.lastEventPosition = std::max(score.lastEventPosition, position);
            // Only channel messages reach the processor; meta events and
            // system exclusive messages have done their work (tempo) or are
            // not for a synthesizer.
            if (message.getChannel() > 0)
                score.events.push_back({position, 0, message});
        }
}

}  // namespace

juce::int64 toSamples(double seconds, double rate)
{
    return (juce::int64) std::llround(seconds * rate);
}

Score buildScore(const juce::String& midiPath, const std::vector<NoteOption>& notes, double rate)
{
    Score score;
    if (midiPath.isNotEmpty())
        readMidiFile(midiPath, rate, score);

    for (const auto& note : notes)
    {
        const auto on = toSamples(note.start, rate);
        const auto off = toSamples(note.start + note.duration, rate);
        score.events.push_back({on, 2, juce::MidiMessage::noteOn(1, note.note, (juce::uint8) note.velocity)});
        // A note that ends where another starts lets go first, so a repeated
        // note is retriggered, not cut; a note too short to last one sample
        // still ends after its own start.
        score.events.push_back({off, off > on ? 1 : 3, juce::MidiMessage::noteOff(1, note.note)});
        score.lastEventPosition = std::max(score.lastEventPosition, off);
    }

    std::stable_sort(score.events.begin(), score.events.end(), [](const auto& a, const auto& b) {
        return a.position != b.position ? a.position < b.position : a.order < b.order;
    });
    std::stable_sort(score.tempo.begin(), score.tempo.end(),
                     [](const auto& a, const auto& b) { return a.position < b.position; });
    return score;
}

}  // namespace velour::render
