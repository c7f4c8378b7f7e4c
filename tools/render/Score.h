#pragma once
// The notes of a render: a MIDI file and the --note options turned into MIDI
// events at sample positions, with the file's tempo map for the play head.

#include "PlayHead.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace velour::render
{

// One --note NOTE[:VEL[:START[:DUR]]].
struct NoteOption
{
    int note = 60;
    int velocity = 100;
    double start = 0.0;
    double duration = 2.0;
};

struct TimedEvent
{
    juce::int64 position;
    int order;  // ties at one sample: file events, then note-offs, then note-ons
    juce::MidiMessage message;
};

struct Score
{
    std::vector<TimedEvent> events;  // sorted by position
    std::vector<TempoChange> tempo;  // empty without a MIDI file: the engine keeps its own tempo
    juce::int64 lastEventPosition = 0;
};

juce::int64 toSamples(double seconds, double rate);

// Reads the MIDI file at `midiPath` (none when empty) and adds the notes.
// Throws InputError for a file that cannot be read or played.
Score buildScore(const juce::String& midiPath, const std::vector<NoteOption>& notes, double rate);

}  // namespace velour::render
