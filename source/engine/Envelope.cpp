// The amplitude envelope's coefficients: see Envelope.h.

#include "engine/Envelope.h"

#include <algorithm>
#include <cmath>

namespace velour
{

namespace
{
// ln(1.3 / 0.3): the attack aims at 1.3, so it crosses 1 after the attack time.
constexpr float kAttackLog = 1.466337f;
// ln(10001): decay and release aim 0.0001 below their target, an 80 dB fall
// from full level in the set time.
constexpr float kFallLog = 9.210440f;
}  // namespace

void Envelope::prepare(float newSampleRate)
{
    *this = Envelope {};
    sampleRate = newSampleRate;
}

void Envelope::recompute(float attack, float decay, float release)
{
    // The cache holds the setting itself, before the floors below, so an
    // unchanged setting never costs an exponential.
    if (attack != attackTime)
    {
        attackTime = attack;
        const float a = std::max(attack, 0.0005f);
        attackCoef = std::exp(-kAttackLog / (a * sampleRate));
        attackBase = 1.3f * (1.0f - attackCoef);
    }
    if (decay != decayTime)
    {
        decayTime = decay;
        const float d = std::max(decay, 0.001f);
        decayCoef = std::exp(-kFallLog / (d * sampleRate));
    }
    if (release != releaseTime)
    {
        releaseTime = release;
        const float r = std::max(release, 0.001f);
        releaseCoef = std::exp(-kFallLog / (r * sampleRate));
    }
}

}  // namespace velour
