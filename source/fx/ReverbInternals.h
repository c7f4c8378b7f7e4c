#pragma once
// What the reverb's source files share, private to them: one call's derived
// values, the output mix, the small helpers and the tank's kernels, one
// template each over the lanes (dsp/Lanes.h), of the staged block path
// (ReverbBlock.cpp; the eight-lane forms in ReverbWide.cpp).

#include "fx/Reverb.h"
#include "dsp/FastMath.h"
#include "dsp/WideVectors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>
#include <immintrin.h>

namespace fernwood::reverb
{

// What one call derives from its Params and the sample rate.
struct Engine::CallValues
{
    float inTarget, freezeTarget, outTarget, mixTarget, widthTarget, enabledTarget, predelayTarget;
    alignas(16) float gain[kLines];
    alignas(16) float nominalDelay[kLines];
    alignas(16) float lfoIncrement[kLines];
    float k20, k100, kDamp, kCut, depth;
    int32_t predelaySize, tankSize;
    float longestPredelay, longestTankRead;
    int32_t diffuserSize[2][kDiffuserStages];
};

namespace detail
{
constexpr float kInvSqrt8 = 0.35355339f;  // makes the Hadamard mix energy-preserving

inline float limitTo(float value, float low, float high)
{
    return value < low ? low : (value > high ? high : value);
}

// The lines of one sample in vectors of V: two fours or one eight.
template <class V>
constexpr int kGroups = Engine::kLines / lanes::kWidth<V>;

// The limiter of Engine::sat(): linear below the knee, never beyond 2 in magnitude.
constexpr float kKnee = 1.5f;

template <class V>
FERNWOOD_INLINE V limit(V v)
{
    const V size = lanes::magnitude(v);
    const V t = lanes::min(2.0f * (size - kKnee), fastmath::kTanhOne);
    const V limited = kKnee + 0.5f * fastmath::tanhOfLimited(t);
    return lanes::select(size >= kKnee, lanes::copySign(limited, v), v);
}

// Engine::mixLines() before the 1/sqrt(8): the butterflies of spans 1 and 2
// within each four, then of span 4 between the fours. a - b is taken as
// a + (-b), which is the same number.
template <class V>
FERNWOOD_INLINE void mixLines(V (&x)[kGroups<V>])
{
    using lanes::negateInFours;
    using lanes::pickInFours;
    for (V& v : x)
    {
        // (x0 + x1, x0 - x1, x2 + x3, x2 - x3)
        v = pickInFours<0, 0, 2, 2>(v) + negateInFours<0, 1, 0, 1>(pickInFours<1, 1, 3, 3>(v));
        // (x0 + x2, x1 + x3, x0 - x2, x1 - x3)
        v = pickInFours<0, 1, 0, 1>(v) + negateInFours<0, 0, 1, 1>(pickInFours<2, 3, 2, 3>(v));
    }
    lanes::sumAndDifferenceOfFours(x);
}

// Each sample's eight read distances (the modulation moves every line's
// phase on first); `phases` moves on by n samples.
template <class V>
FERNWOOD_INLINE void modulatedDistances(float* phases, const float* increments, const float* nominalDelays, float depth,
                                        float longest, float (*distances)[Engine::kLines], int n)
{
    constexpr int kWidth = lanes::kWidth<V>;
    V phase[kGroups<V>], increment[kGroups<V>], nominal[kGroups<V>];
    for (int g = 0; g < kGroups<V>; ++g)
    {
        phase[g] = lanes::load<V>(phases + g * kWidth);
        increment[g] = lanes::load<V>(increments + g * kWidth);
        nominal[g] = lanes::load<V>(nominalDelays + g * kWidth);
    }
    for (int i = 0; i < n; ++i)
        for (int g = 0; g < kGroups<V>; ++g)
        {
            phase[g] = phase[g] + increment[g];
            phase[g] = phase[g] - lanes::onlyWhere(phase[g] >= 1.0f, lanes::splat<V>(1.0f));
            // The read distance, as limitTo() bounds it (no NaN can arise here).
            const V d = fastmath::sinTwoPi(phase[g]) * depth + nominal[g] + 2.0f;
            lanes::store(distances[i] + g * kWidth, lanes::min(lanes::max(d, 1.0f), longest));
        }
    for (int g = 0; g < kGroups<V>; ++g)
        lanes::store(phases + g * kWidth, phase[g]);
}

// The loop over n samples: damping, loss (crossfaded away by `freeze`
// unless `thawed`), the mix and the injection. `rows` holds each sample's
// line outputs and receives the values to write back; `damp` moves on by n
// samples. Returns the bits of every value written, ORed together.
template <class V>
FERNWOOD_INLINE uint32_t tankLoop(float (*rows)[Engine::kLines], const float* inL, const float* inR, const float* freeze,
                                  bool thawed, const float* gains, float dampFactor, float* damp, int n)
{
    constexpr int kWidth = lanes::kWidth<V>;
    float injectionValues[Engine::kLines];
    for (int j = 0; j < Engine::kLines; ++j)
        injectionValues[j] = Engine::kInjectionGain * Engine::kInjectionSign[j];
    V state[kGroups<V>], gain[kGroups<V>], injection[kGroups<V>];
    for (int g = 0; g < kGroups<V>; ++g)
    {
        state[g] = lanes::load<V>(damp + g * kWidth);
        gain[g] = lanes::load<V>(gains + g * kWidth);
        injection[g] = lanes::load<V>(injectionValues + g * kWidth);
    }
    lanes::IntsOf<V> bits {};
    for (int i = 0; i < n; ++i)
    {
        V fb[kGroups<V>];
        for (int g = 0; g < kGroups<V>; ++g)
        {
            const V o = lanes::load<V>(rows[i] + g * kWidth);
            state[g] = state[g] + (o - state[g]) * dampFactor;
            if (thawed)
                fb[g] = state[g] * gain[g];
            else
                fb[g] = (state[g] + freeze[i] * (o - state[g])) * (gain[g] + freeze[i] * (1.0f - gain[g]));
        }
        mixLines(fb);
        const V diffused = lanes::alternate<V>(inL[i], inR[i]);
        V v[kGroups<V>];
        bool loud = false;
        for (int g = 0; g < kGroups<V>; ++g)
        {
            v[g] = fb[g] * kInvSqrt8 + injection[g] * diffused;
            loud = loud || lanes::anyOf(lanes::magnitude(v[g]) >= kKnee);
        }
        // The limiter only acts from the knee on, which the loop rarely reaches.
        for (int g = 0; g < kGroups<V>; ++g)
        {
            if (loud)
                v[g] = limit(v[g]);
            lanes::store(rows[i] + g * kWidth, v[g]);
            bits = bits | lanes::bitsOf(v[g]);
        }
    }
    for (int g = 0; g < kGroups<V>; ++g)
        lanes::store(damp + g * kWidth, state[g]);
    return lanes::orOfLanes(bits);
}

// The eight-lane forms (ReverbWide.cpp).
FERNWOOD_AVX2 void modulatedDistancesWide(float* phases, const float* increments, const float* nominalDelays,
                                          float depth, float longest, float (*distances)[Engine::kLines], int n);
FERNWOOD_AVX2 uint32_t tankLoopWide(float (*rows)[Engine::kLines], const float* inL, const float* inR,
                                    const float* freeze, bool thawed, const float* gains, float dampFactor,
                                    float* damp, int n);
}  // namespace detail

// A smoothed value whose next step would not move it: it stands still for
// as long as its target does.
inline bool settled(float value, float target, float factor)
{
    return value + (target - value) * factor == value;
}

inline bool Engine::inputSettled(const CallValues& c) const
{
    return settled(inGain, c.inTarget, c.k20) && settled(predelaySamples, c.predelayTarget, c.k100)
        && settled(freezeAmt, c.freezeTarget, c.k20);
}

inline bool Engine::outputSettled(const CallValues& c) const
{
    return settled(outGain, c.outTarget, c.k20) && settled(mixAmt, c.mixTarget, c.k20)
        && settled(widthAmt, c.widthTarget, c.k20) && settled(enabledAmt, c.enabledTarget, c.k20);
}

inline void Engine::mixOutput(float* left, float* right, int i, float eL, float eR, const CallValues& c)
{
    const float mid = 0.5f * (eL + eR);
    const float side = 0.5f * (eL - eR);

    outGain += (c.outTarget - outGain) * c.k20;
    mixAmt += (c.mixTarget - mixAmt) * c.k20;
    widthAmt += (c.widthTarget - widthAmt) * c.k20;
    enabledAmt += (c.enabledTarget - enabledAmt) * c.k20;

    const float wetL = mid + widthAmt * side;
    const float wetR = mid - widthAmt * side;
    const float wetGain = std::min(1.0f, 2.0f * mixAmt);
    const float dryGain = 1.0f + enabledAmt * (std::min(1.0f, 2.0f * (1.0f - mixAmt)) - 1.0f);

    left[i] = outGain * (left[i] * dryGain + wetL * wetGain);
    if (right != nullptr)
        right[i] = outGain * (right[i] * dryGain + wetR * wetGain);
}

}  // namespace fernwood::reverb
