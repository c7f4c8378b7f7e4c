#pragma once
// The amplitude envelope of a voice: attack towards 1.3 (so it crosses 1 after
// the attack time), exponential decay to the sustain level, a sustain that
// follows the setting, and a release 80 dB down in the release time.

#include <cstdint>

namespace velour
{

struct Envelope
{
    enum Stage : int32_t
    {
        idle = 0,
        attack = 1,
        decay = 2,
        sustain = 3,
        release = 4
    };

    float level = 0.0f;
    int32_t stage = idle;
    float sampleRate = 48000.0f;
    float sustainLevel = 1.0f;
    // The setting values the coefficients were computed from; -1 forces a
    // recomputation at the next render call.
    float attackTime = -1.0f;
    float decayTime = -1.0f;
    float releaseTime = -1.0f;
    float attackCoef = 0.0f;
    float attackBase = 0.0f;
    float decayCoef = 0.0f;
    float releaseCoef = 0.0f;

    // A fresh envelope at rest for a sample rate.
    void prepare(float newSampleRate);

    // Recomputes the coefficients whose time setting changed since the last
    // call and takes the sustain level. Inline: render calls come thousands
    // a second, and nearly all of them find the times as they were.
    void refresh(float attack, float decay, float sustain, float release)
    {
        if (attack != attackTime || decay != decayTime || release != releaseTime)
            recompute(attack, decay, release);
        sustainLevel = sustain;
    }
    // The coefficients of the times that changed.
    void recompute(float attack, float decay, float release);

    // One sample; returns true when the voice has finished.
    bool step();
};

// The per-sample step, inline for the render loop.
inline bool Envelope::step()
{
    // Sustain follows changes of `as` with a 500-sample time constant.
    constexpr float kSustainFollow = 0.002f;
    switch (stage)
    {
        case attack:
            level = level * attackCoef + attackBase;
            if (level >= 1.0f)
            {
                level = 1.0f;
                stage = decay;
            }
            return false;
        case decay:
            level = decayCoef * level + (1.0f - decayCoef) * (sustainLevel - 0.0001f);
            if (level <= sustainLevel)
            {
                level = sustainLevel;
                stage = sustain;
            }
            return false;
        case sustain:
            level += kSustainFollow * (sustainLevel - level);
            return false;
        case release:
            level = releaseCoef * level + (1.0f - releaseCoef) * -0.0001f;
            if (level <= 0.0f)
            {
                level = 0.0f;
                stage = idle;
                return true;
            }
            return false;
        default:
            return stage == idle;
    }
}

}  // namespace velour
