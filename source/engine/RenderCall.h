#pragma once
// What the engine's render files share, private to them: the working values of
// one render call (derived once per call from the settings) and the small
// helpers and constants of the voice loop.

#include "engine/Engine.h"
#include "grain/Sources.h"

#include <algorithm>
#include <cmath>

namespace velour
{

using fernwood::dsp::kPi;
using fernwood::dsp::kTwoPi;
constexpr float kSourceRate = static_cast<float>(grain::Sources::kSourceRate);

// Scan at +1 moves through a source in real time: a built-in source, 4 s
// long, a quarter of its length a second (exactly 0.25).
constexpr float kBuiltInScanShare = kSourceRate / static_cast<float>(grain::Sources::kSourceLength);

// Voices' overall scale before the mode factor: at full velocity and level a
// poly voice comes out at 1.26, a mono voice at 2.24.
constexpr float kVoiceScale = 2.8f;
constexpr float kPolyVoiceFactor = 0.45f;
constexpr float kMonoVoiceFactor = 0.8f;

// A voice's gain from its velocity: 0.6 at velocity 0, 1 at full velocity.
constexpr float kVelocityFloor = 0.6f;
constexpr float kVelocitySpan = 0.4f;

// Each grain interval is 0.8 to 1.2 times the mean interval at the density.
constexpr float kIntervalFloor = 0.8f;
constexpr float kIntervalSpan = 0.4f;

// How far the modulation moves the cutoff at full depth, in octaves: the
// envelope's sweep (fenv) and the LFO's swing each way (lcut).
constexpr float kEnvelopeCutoffOctaves = 6.0f;
constexpr float kLfoCutoffOctaves = 3.0f;

// How far the LFO moves the grains' centre each way at full depth (lpos), as
// a share of the source.
constexpr float kLfoPositionDepth = 0.5f;

// Interval table of the 5TH random-steps mode, semitones.
constexpr float kFifthSteps[6] = { -12.0f, -5.0f, 0.0f, 7.0f, 12.0f, 19.0f };

// x - floor(x), and 0 where that rounds up to 1. The scan offset is kept
// within one cycle: a float that grew without bound would, after some minutes
// of a held note, swallow its per-sample step and freeze the scan. Positions
// are taken modulo the source anyway, so the sound is the same.
template <class Real>
inline Real wrapUnit(Real x)
{
    if (x >= Real(0) && x < Real(1))
        return x;
    const Real f = x - std::floor(x);
    return f < Real(1) ? f : Real(0);
}

// trunc() of a choice setting. The clamp only keeps an absurd finite value
// from overflowing the integer conversion; every real choice index passes.
inline int choiceIndex(float value)
{
    return static_cast<int>(std::clamp(value, -1024.0f, 1024.0f));
}

struct Engine::CallValues
{
    const GrainSource* source;  // what new grains read: the own sound, or `src` in the wrapped bank
    double sourceLength;        // its length in samples
    bool ownSource;             // an own sound: the scan moves in double precision by ownScanStep
    bool wide;                  // fernwood::wideVectors(), asked once for the call's grain runs
    float targetGain;
    float targetCutoff;
    float glideFactor;
    float voiceFactor;
    float transpose;
    float bend;
    float stepScale;
    float damping;
    WindowShape windowShape;
    RandomSteps randomSteps;
    dsp::FilterType filterType;
    LfoShape lfoShape;
    float lfoIncrement;
    float lfoKappa;
    float scanStep;
    double ownScanStep;
    float intervalDensity;
    float pscat;
    float spray;
    float reverseShare;
    float width;
    float fenv;
    float lcut;
    float lpos;
    float lsize;
    float size;
    float density;
    float pos;
};

}  // namespace velour
