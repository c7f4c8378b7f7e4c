// velour::Engine: preparation, the note operations handed to the voice
// allocator with the settings they depend on, and the placing on a host's
// timeline. The render call lives in Render.cpp.

#include "engine/Engine.h"
#include "engine/RenderCall.h"  // choiceIndex(): a choice read as the render call reads it

#include "grain/Sources.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velour
{

Engine::Engine()
    : defaults(defaultSettings())
{
}

// Devices run between 8 and 384 kHz, a few at 768 kHz. A rate outside that
// is a host's fault (zero before a device is set up, a NaN from a bad cast):
// the engine then plays at the nearest rate it supports rather than divide by
// zero or size its delay lines from a NaN or a negative number.
double Engine::supportedRate(double rate)
{
    if (std::isnan(rate))
        return 48000.0;
    return std::clamp(rate, kLowestRate, kHighestRate);
}

void Engine::prepare(double announcedRate, int maxBlock)
{
    const double newSampleRate = supportedRate(announcedRate);

    // Build the bank (and its wrapped copy) now so that no render call ever
    // pays for its synthesis.
    sourceBank = grain::Sources::get().samples.data();
    wrappedSources = &WrappedSources::get();

    sampleRate = static_cast<float>(newSampleRate);

    notes.prepare(sampleRate);

    smoothingCoef = 1.0f - std::exp(-1.0f / (kSmoothingSeconds * sampleRate));
    derived = kNothingDerived;
    snapshotInterval = static_cast<int32_t>(kSnapshotSeconds * sampleRate);
    samplesSinceSnapshot = snapshotInterval;  // the first call takes one
    windowTable.prepare(std::max(static_cast<int32_t>(kLongestGrainSeconds * sampleRate), int32_t { 16 }));
    // Coefficients belong to a sample rate: forget them all.
    for (RenderScratch::FilterMemo& memo : scratch.voiceFilter)
        memo.exponent = std::numeric_limits<float>::quiet_NaN();
    scratch.sharedFilter.exponent = std::numeric_limits<float>::quiet_NaN();
    for (float& exponent : scratch.lastExponent)
        exponent = std::numeric_limits<float>::quiet_NaN();
    scratch.lastSharedExponent = std::numeric_limits<float>::quiet_NaN();

    // Nothing stays played ahead across a preparation.
    std::fill(std::begin(scratch.aheadCount), std::end(scratch.aheadCount), 0);

    echo.prepare(newSampleRate);
    reverb.prepare(newSampleRate, std::max(64, maxBlock));

    resetSmoothing = true;
}

// ---- Notes, pedal, wheel, tempo --------------------------------------------------

void Engine::noteOn(int note, float velocity)
{
    notes.noteOn(note, velocity, setting(param::vmode), setting(param::glide));
}

void Engine::noteOff(int note)
{
    notes.noteOff(note);
}

void Engine::setSustainPedal(bool down)
{
    notes.setSustainPedal(down);
}

void Engine::allNotesOff(bool hard)
{
    notes.allNotesOff(hard);
}

void Engine::setPitchBend(int value)
{
    // A wheel value outside 14 bits (data bytes above 127 from a broken
    // stream) would bend further than the two semitones the wheel has.
    pitchBend = static_cast<float>(std::clamp(value, 0, 16383) - 8192) / 8192.0f;
}

uint64_t Engine::oldestOwnSoundInUse() const
{
    uint64_t oldest = ownSound != nullptr && ownSound->serial != 0 ? ownSound->serial : kNoOwnSound;
    for (const Voice& v : voices)
    {
        // A voice that has ended has no grain left sounding.
        if (!v.active)
            continue;
        for (const Grain& g : v.grains)
            // Built-in sources have serial 0 and live for the whole program.
            if (g.active && g.source != nullptr && g.source->serial != 0)
                oldest = std::min(oldest, g.source->serial);
    }
    return oldest;
}

void Engine::setTempo(double bpm)
{
    if (bpm > 20.0 && bpm < 400.0)
        tempoBpm = static_cast<float>(bpm);
}

void Engine::placeAt(int64_t timelineSample)
{
    const int64_t samples = std::max<int64_t>(timelineSample, 0);
    notes.reseed();
    // The shape and the increment the render call takes from the record.
    lfo.placeAt(samples, static_cast<LfoShape>(choiceIndex(setting(param::lshape))), setting(param::lrate) / sampleRate);
    echo.placeAt(samples);
    reverb.placeAt(samples);
    // With nothing left sounding, the output gain and the cutoff take the
    // settings at once, as after prepare(); a sound still ringing keeps its
    // glide.
    bool sounding = !echo.holdsNothing() || !reverb.holdsNothing();
    for (const Voice& v : voices)
        sounding = sounding || v.active;
    if (!sounding)
        resetSmoothing = true;
}

}  // namespace velour
