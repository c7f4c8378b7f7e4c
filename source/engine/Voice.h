#pragma once
// The records a voice of velour::Engine is made of: its grains and the voice
// itself, with its amplitude envelope (Envelope.h). Each voice draws its random numbers from its
// own xorshift generator state (dsp/Random.h).

#include "ParamTable.h"
#include "dsp/Random.h"
#include "engine/Envelope.h"
#include "engine/GrainPlayback.h"

#include <cstdint>

namespace velour
{

constexpr int kNumVoices = 8;
constexpr int kGrainsPerVoice = 32;

struct Grain
{
    bool active = false;
    // The source the grain reads from its first sample to its last, whatever
    // is chosen meanwhile: a switch of source, or a new own sound, reaches
    // only grains that start afterwards, each under its own window, so it
    // never clicks.
    const GrainSource* source = nullptr;
    // Source samples on the 48 kHz time base, not wrapped. Double precision:
    // a float near 192000 would only resolve 1/64 sample, far too coarse for
    // slow, transposed-down grains. Kept up to date for whoever looks at the
    // grain; the render loop reads wrappedPosition.
    double position = 0.0;
    // The read position as the render loop keeps it: wrapped into the
    // source, in units of 2^-32 source samples, so that every step is an
    // integer sum (see engine/GrainPlayback.h). It stands where the grain
    // reads at age wrappedAge: a call that takes its voice's sum from the
    // span played ahead (RenderScratch::ahead) moves the age on, not this.
    int64_t wrappedPosition = 0;
    float step = 1.0f;        // source samples per output sample; negative plays backwards
    int32_t wrappedAge = 0;   // the age wrappedPosition belongs to
    GrainStride stride;       // the step as runs take it, grainStride() at the start
    int32_t length = 0;       // output samples, at least 16 once started
    int32_t age = 0;          // output samples rendered so far
    WindowShape window = WindowShape::smooth;  // captured at the start
    float gainLeft = 0.7f;    // constant-power pan, captured at the start
    float gainRight = 0.7f;
};

struct Voice
{
    bool active = false;
    bool keyDown = false;
    bool sustained = false;   // key released while the sustain pedal was down
    int32_t note = -1;
    float velocity = 1.0f;    // 0..1
    float pitch = 60.0f;      // semitones, gliding towards targetPitch
    float targetPitch = 60.0f;
    // Accumulated scan movement, a fraction of the source. While a built-in
    // source plays it moves in single-precision steps, as it always has;
    // through an own sound in double precision, since a float fraction near 1
    // resolves only 1/6 sample of a minute-long sound, too coarse for a step
    // of one 48 kHz sample (and at high rates the step would vanish).
    double scanOffset = 0.0;
    float grainCountdown = 0.0f;  // samples until the next grain starts
    Grain grains[kGrainsPerVoice];
    Envelope envelope;
    float filterState[4] = { 0.0f, 0.0f, 0.0f, 0.0f };  // left s1, s2, then right s1, s2
    uint64_t startStamp = 0;
    uint32_t random = fernwood::dsp::kDefaultSeed;  // until prepare seeds it per voice
};

}  // namespace velour
