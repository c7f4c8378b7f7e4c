// The voice allocator: see VoiceAllocator.h.

#include "engine/VoiceAllocator.h"

#include <algorithm>

namespace velour
{

namespace
{
constexpr size_t kNoteStackCapacity = 128;  // one entry per MIDI note at most
constexpr uint32_t kVoiceSeed = 12161;
constexpr uint32_t kVoiceSeedStride = 7919;
}  // namespace

VoiceAllocator::VoiceAllocator(Voice (&voices_)[kNumVoices])
    : voices(voices_)
{
    // Reserved now so that even an engine driven before its first
    // preparation never allocates in a note operation.
    noteStack.reserve(kNoteStackCapacity);
}

void VoiceAllocator::prepare(float sampleRate)
{
    for (int i = 0; i < kNumVoices; ++i)
    {
        Voice& voice = voices[i];
        voice = Voice{};
        voice.envelope.prepare(sampleRate);
        voice.random = seedOf(i);
    }
    noteStack.clear();
}

void VoiceAllocator::reseed()
{
    for (int i = 0; i < kNumVoices; ++i)
        voices[i].random = seedOf(i);
}

uint32_t VoiceAllocator::seedOf(int index)
{
    return kVoiceSeed + kVoiceSeedStride * static_cast<uint32_t>(index);
}

// ---- Note start ---------------------------------------------------------------

void VoiceAllocator::noteOn(int note, float velocity, float voiceModeSetting, float glideSetting)
{
    // The allocation mode only changes here, and only after silencing
    // everything: a poly voice has no place in mono's note stack and vice versa.
    const bool mono = voiceModeSetting > 0.5f;
    // Below half a millisecond a glide would not be heard: the pitch jumps.
    const bool glide = glideSetting >= 0.0005f;
    if (mono != monoMode)
    {
        allNotesOff(true);
        monoMode = mono;
    }

    if (monoMode)
        noteOnMono(note, velocity, glide);
    else
        noteOnPoly(note, velocity);
}

int VoiceAllocator::chooseVoice(int note) const
{
    // A key pressed again reuses its own voice, even while that voice releases.
    for (int i = 0; i < kNumVoices; ++i)
        if (voices[i].active && voices[i].note == note)
            return i;

    for (int i = 0; i < kNumVoices; ++i)
        if (!voices[i].active)
            return i;

    // Steal the quietest voice that nobody holds; ties go to the lower index.
    int quietest = -1;
    for (int i = 0; i < kNumVoices; ++i)
    {
        const Voice& v = voices[i];
        if (v.keyDown || v.sustained)
            continue;
        if (quietest < 0 || v.envelope.level < voices[quietest].envelope.level)
            quietest = i;
    }
    if (quietest >= 0)
        return quietest;

    // Everything is held by a key or the pedal: the oldest note gives way.
    int oldest = 0;
    for (int i = 1; i < kNumVoices; ++i)
        if (voices[i].startStamp < voices[oldest].startStamp)
            oldest = i;
    return oldest;
}

void VoiceAllocator::noteOnPoly(int note, float velocity)
{
    Voice& v = voices[chooseVoice(note)];
    v.pitch = static_cast<float>(note);
    v.targetPitch = v.pitch;
    v.note = note;
    v.velocity = velocity;
    v.sustained = false;
    v.scanOffset = 0.0f;
    v.grainCountdown = 0.0f;  // the first grain starts on the note's first sample
    // Attack from the current level: a reused or stolen voice does not click
    // down to zero. Its playing grains and filter memory carry on as well.
    v.envelope.stage = Envelope::attack;
    v.active = true;
    v.keyDown = true;
    ++noteCounter;
    v.startStamp = noteCounter;
}

void VoiceAllocator::noteOnMono(int note, float velocity, bool glide)
{
    removeFromNoteStack(note);
    if (noteStack.size() < noteStack.capacity())  // never grow on the audio thread
        noteStack.push_back(note);

    Voice& v = voices[0];
    const float notePitch = static_cast<float>(note);
    if (v.active)
    {
        if (!glide)
            v.pitch = notePitch;
        v.targetPitch = notePitch;
        v.note = note;
        v.velocity = velocity;
        // Legato (a key still down) neither retriggers nor restarts the scan.
        if (!v.keyDown)
        {
            v.scanOffset = 0.0f;
            v.grainCountdown = 0.0f;
            v.envelope.stage = Envelope::attack;
        }
        v.keyDown = true;
        v.sustained = false;
    }
    else
    {
        v.pitch = notePitch;
        v.targetPitch = notePitch;
        v.note = note;
        v.velocity = velocity;
        v.keyDown = true;
        v.sustained = false;
        v.scanOffset = 0.0f;
        v.grainCountdown = 0.0f;
        v.envelope.stage = Envelope::attack;
    }
    v.active = true;
    ++noteCounter;
    v.startStamp = noteCounter;
}

// ---- Note end, pedal ---------------------------------------------

void VoiceAllocator::releaseVoice(Voice& voice)
{
    if (voice.envelope.stage != Envelope::idle)
        voice.envelope.stage = Envelope::release;
}

void VoiceAllocator::removeFromNoteStack(int note)
{
    noteStack.erase(std::remove(noteStack.begin(), noteStack.end(), note), noteStack.end());
}

void VoiceAllocator::noteOff(int note)
{
    if (!monoMode)
    {
        for (Voice& v : voices)
        {
            if (!v.active || !v.keyDown || v.note != note)
                continue;
            v.keyDown = false;
            if (sustainPedal)
                v.sustained = true;
            else
                releaseVoice(v);
        }
        return;
    }

    removeFromNoteStack(note);
    Voice& v = voices[0];
    if (!v.active || !v.keyDown)
        return;

    if (noteStack.empty())
    {
        v.keyDown = false;
        if (sustainPedal)
            v.sustained = true;
        else
            releaseVoice(v);
    }
    else if (note == v.note)
    {
        // Last-note priority: fall back to the most recent key still held,
        // gliding there without a new attack.
        v.note = noteStack.back();
        v.targetPitch = static_cast<float>(v.note);
    }
}

void VoiceAllocator::setSustainPedal(bool down)
{
    sustainPedal = down;
    if (down)
        return;
    for (Voice& v : voices)
    {
        if (!v.sustained)
            continue;
        v.sustained = false;
        releaseVoice(v);
    }
}

void VoiceAllocator::silenceVoices()
{
    for (Voice& v : voices)
    {
        v.active = false;
        v.keyDown = false;
        v.sustained = false;
        v.envelope.level = 0.0f;
        v.envelope.stage = Envelope::idle;
        for (Grain& g : v.grains)
            g.active = false;
    }
}

void VoiceAllocator::allNotesOff(bool hard)
{
    noteStack.clear();
    sustainPedal = false;

    if (hard)
    {
        // The filter memory is kept: a stolen-then-restarted voice continues
        // from it, as a note start on an active voice does.
        silenceVoices();
        return;
    }

    for (Voice& v : voices)
    {
        v.keyDown = false;
        v.sustained = false;
        releaseVoice(v);
    }
}

}  // namespace velour
