#pragma once
// What the reverb's source files share, private to them: one call's derived
// values, the output mix, the small helpers of every path and the eight-lane
// kernels (ReverbWide.cpp) of the staged block path (ReverbBlock.cpp).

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

// Engine::sat() on four lanes, the same operations.
inline __m128 sat4(__m128 v)
{
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 magnitude = _mm_andnot_ps(signBit, v);
    const __m128 knee = _mm_set1_ps(1.5f);
    const __m128 loud = _mm_cmpge_ps(magnitude, knee);
    const __m128 t = _mm_min_ps(_mm_mul_ps(_mm_set1_ps(2.0f), _mm_sub_ps(magnitude, knee)), _mm_set1_ps(fastmath::kTanhOne));
    const __m128 tanhT = fastmath::tanhOfLimited(lanes::Float4 { t }).v;
    const __m128 limited = _mm_add_ps(knee, _mm_mul_ps(_mm_set1_ps(0.5f), tanhT));
    const __m128 signedLimited = _mm_or_ps(limited, _mm_and_ps(v, signBit));
    return _mm_or_ps(_mm_and_ps(loud, signedLimited), _mm_andnot_ps(loud, v));
}

// mixLines() on lines 0..3 (lo) and 4..7 (hi), before the 1/sqrt(8): the
// same butterflies, a - b written as a + (-b), which is the same number.
inline void mixLines4(__m128& lo, __m128& hi)
{
    const __m128 oddNegative = _mm_castsi128_ps(_mm_setr_epi32(0, static_cast<int32_t>(0x80000000u), 0,
                                                                static_cast<int32_t>(0x80000000u)));
    const __m128 upperNegative = _mm_castsi128_ps(_mm_setr_epi32(0, 0, static_cast<int32_t>(0x80000000u),
                                                                  static_cast<int32_t>(0x80000000u)));
    for (__m128* x : { &lo, &hi })
    {
        // span 1: (x0 + x1, x0 - x1, x2 + x3, x2 - x3)
        __m128 a = _mm_shuffle_ps(*x, *x, _MM_SHUFFLE(2, 2, 0, 0));
        __m128 b = _mm_xor_ps(_mm_shuffle_ps(*x, *x, _MM_SHUFFLE(3, 3, 1, 1)), oddNegative);
        *x = _mm_add_ps(a, b);
        // span 2: (x0 + x2, x1 + x3, x0 - x2, x1 - x3)
        a = _mm_shuffle_ps(*x, *x, _MM_SHUFFLE(1, 0, 1, 0));
        b = _mm_xor_ps(_mm_shuffle_ps(*x, *x, _MM_SHUFFLE(3, 2, 3, 2)), upperNegative);
        *x = _mm_add_ps(a, b);
    }
    // span 4
    const __m128 sum = _mm_add_ps(lo, hi);
    hi = _mm_sub_ps(lo, hi);
    lo = sum;
}

// Each sample's eight read distances (the modulation moves every line's
// phase on first); `phases` moves on by n samples.
FERNWOOD_AVX2 void modulatedDistances8(float* phases, const float* increments, const float* nominalDelays, float depth,
                                       float longest, float (*distances)[Engine::kLines], int n);

// The loop over n samples: damping, loss (crossfaded away by `freeze`
// unless `thawed`), the mix and the injection. `rows` holds each sample's
// line outputs and receives the values to write back; `damp` moves on by n
// samples. Returns the bits of every value written, ORed together.
FERNWOOD_AVX2 uint32_t tankLoop8(float (*rows)[Engine::kLines], const float* inL, const float* inR, const float* freeze,
                                 bool thawed, const float* gains, float dampFactor, float* damp, int n);
}  // namespace detail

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
