#pragma once
// A player's own sound read from an audio file: WAV, AIFF, FLAC, Ogg Vorbis
// or MP3 through the framework's readers, made into an own sound by
// grain::OwnSoundMaker and encoded once for the saved state. Loading reads no
// more of a file than its first minute needs. It runs on a loading thread or
// a tool's main thread, never the audio thread.

#include "grain/OwnSound.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace velour
{

// Seconds each step of a load took, for the loading figures.
struct SoundLoadTimes
{
    double read = 0.0;      // opening the file and decoding what is needed
    double downmix = 0.0;
    double resample = 0.0;
    double level = 0.0;     // levelling and the 16-bit grid
    double encode = 0.0;    // the FLAC copy for the saved state
};

struct SoundLoad
{
    // Null when the file could not be used; `error` then says why.
    std::shared_ptr<const grain::OwnSound> sound;
    grain::OwnSoundFacts facts;
    juce::String error;
    // What the player should know of a sound that did load: that only its
    // first minute plays, that samples which were not numbers play as silence.
    juce::StringArray notes;
    SoundLoadTimes times;

    // The error, or the notes, as the one text to show the player.
    juce::String message() const { return error.isNotEmpty() ? error : notes.joinIntoString(" "); }
};

// The file made into an own sound (its name and path recorded, its FLAC copy
// made), or the reason it cannot be, naming the file.
SoundLoad loadSoundFile(const juce::File& file);

}  // namespace velour
