#pragma once
// Which voice a note plays on, and what keys, the sustain pedal and
// all-notes-off do to the voices: poly allocation with reuse and stealing,
// mono's note stack with legato and last-note priority. The engine and the
// reference engine both keep their voices with this one unit, so the
// comparison between them is about the sound, not about note handling.

#include "ParamTable.h"
#include "engine/Voice.h"

#include <cstdint>
#include <vector>

namespace velour
{

class VoiceAllocator
{
public:
    // Works on `voices`, which must outlive it.
    explicit VoiceAllocator(Voice (&voices)[kNumVoices]);
    VoiceAllocator(const VoiceAllocator&) = delete;
    VoiceAllocator& operator=(const VoiceAllocator&) = delete;

    // Fresh voices for a sample rate, each with its own generator seed, and
    // no held notes.
    void prepare(float sampleRate);
    // Every voice's generator back at the seed prepare() gives it; what the
    // voices play is left as it is.
    void reseed();

    // With the voice-mode and glide settings at this moment (finite); a change
    // of mode silences everything first.
    void noteOn(int note, float velocity, float voiceModeSetting, float glideSetting);
    void noteOff(int note);
    void setSustainPedal(bool down);
    // Hard: silence at once. Otherwise every voice goes into its release.
    void allNotesOff(bool hard);

    std::vector<int32_t> noteStack;  // mono mode's held notes, oldest first
    uint64_t noteCounter = 0;
    bool sustainPedal = false;
    bool monoMode = false;

private:
    void releaseVoice(Voice& voice);
    void silenceVoices();
    void removeFromNoteStack(int note);
    void noteOnPoly(int note, float velocity);
    void noteOnMono(int note, float velocity, bool glide);
    int chooseVoice(int note) const;
    static uint32_t seedOf(int index);

    Voice (&voices)[kNumVoices];
};

}  // namespace velour
