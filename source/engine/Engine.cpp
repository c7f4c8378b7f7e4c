// velour::Engine: preparation and the note operations (poly and mono
// allocation, stealing, glide targets, sustain pedal, pitch bend, tempo,
// all-notes-off). The render call lives in Render.cpp.

#include "engine/Engine.h"

#include "grain/Sources.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velour
{

namespace
{
constexpr size_t kNoteStackCapacity = 128;  // one entry per MIDI note at most
constexpr uint32_t kVoiceSeed = 12161;
constexpr uint32_t kVoiceSeedStride = 7919;
}  // namespace

Engine::Engine()
    : defaults(defaultSettings())
{
    // Reserved here as well as in prepare() so that even an engine driven
    // before its first preparation never allocates in a note operation.
    noteStack.reserve(kNoteStackCapacity);
}

float Engine::setting(int index) const
{
    const float value = settings[index];
    return std::isfinite(value) ? value : defaults[static_cast<size_t>(index)];
}

void Engine::prepare(double newSampleRate, int maxBlock)
{
    // Build the bank (and its wrapped copy) now so that no render call ever
    // pays for its synthesis.
    sourceBank = grain::Sources::get().samples.data();
    wrappedSources = &WrappedSources::get();

    sampleRate = static_cast<float>(newSampleRate);

    for (int i = 0; i < kNumVoices; ++i)
    {
        Voice& voice = voices[i];
        voice = Voice{};
        voice.envelope.sampleRate = sampleRate;
        voice.random = kVoiceSeed + kVoiceSeedStride * static_cast<uint32_t>(i);
    }

    smoothingCoef = 1.0f - std::exp(-1.0f / (0.004f * sampleRate));
    // A grain lasts at most a second.
    windowTable.prepare(std::max(static_cast<int32_t>(sampleRate), int32_t { 16 }));
    // Coefficients belong to a sample rate: forget them all.
    for (FilterMemo& memo : voiceFilter)
        memo.exponent = std::numeric_limits<float>::quiet_NaN();
    sharedFilter.exponent = std::numeric_limits<float>::quiet_NaN();
    for (float& exponent : lastExponent)
        exponent = std::numeric_limits<float>::quiet_NaN();
    lastSharedExponent = std::numeric_limits<float>::quiet_NaN();

    echo.prepare(newSampleRate);
    reverb.prepare(newSampleRate, std::max(64, maxBlock));

    noteStack.clear();
    noteStack.reserve(kNoteStackCapacity);

    resetSmoothing = true;
}

// ---- Note start ---------------------------------------------------------------

void Engine::noteOn(int note, float velocity)
{
    // The allocation mode only changes here, and only after silencing
    // everything: a poly voice has no place in mono's note stack and vice versa.
    const bool mono = setting(param::vmode) > 0.5f;
    if (mono != monoMode)
    {
        allNotesOff(true);
        monoMode = mono;
    }

    if (monoMode)
        noteOnMono(note, velocity);
    else
        noteOnPoly(note, velocity);
}

int Engine::chooseVoice(int note) const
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

void Engine::noteOnPoly(int note, float velocity)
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

void Engine::noteOnMono(int note, float velocity)
{
    removeFromNoteStack(note);
    if (noteStack.size() < noteStack.capacity())  // never grow on the audio thread
        noteStack.push_back(note);

    Voice& v = voices[0];
    const float notePitch = static_cast<float>(note);
    if (v.active)
    {
        if (setting(param::glide) < 0.0005f)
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

// ---- Note end, pedal, wheel, tempo ---------------------------------------------

void Engine::releaseVoice(Voice& voice)
{
    if (voice.envelope.stage != Envelope::idle)
        voice.envelope.stage = Envelope::release;
}

void Engine::removeFromNoteStack(int note)
{
    noteStack.erase(std::remove(noteStack.begin(), noteStack.end(), note), noteStack.end());
}

void Engine::noteOff(int note)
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

void Engine::setSustainPedal(bool down)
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

void Engine::setPitchBend(int value)
{
    pitchBend = static_cast<float>(value - 8192) / 8192.0f;
}

void Engine::setTempo(double bpm)
{
    if (bpm > 20.0 && bpm < 400.0)
        tempoBpm = static_cast<float>(bpm);
}

void Engine::silenceVoices()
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

void Engine::allNotesOff(bool hard)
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
