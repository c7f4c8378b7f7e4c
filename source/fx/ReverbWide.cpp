// The eight-lane (AVX2) kernels of the reverb's staged path, chosen while
// running (dsp/WideVectors.h): the same operations as the four-lane and
// sample-by-sample forms, lane for lane.

#include "fx/Reverb.h"
#include "fx/ReverbInternals.h"
#include "dsp/Constants.h"
#include "dsp/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace fernwood::reverb::detail
{

// Each sample's eight read distances (the modulation moves every line's
// phase on first); `phases` moves on by n samples.
FERNWOOD_AVX2 void modulatedDistances8(float* phases, const float* increments, const float* nominalDelays, float depth,
                                       float longest, float (*distances)[Engine::kLines], int n)
{
    __m256 phase = _mm256_loadu_ps(phases);
    const __m256 increment = _mm256_loadu_ps(increments);
    const __m256 nominal = _mm256_loadu_ps(nominalDelays);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 depth8 = _mm256_set1_ps(depth);
    const __m256 longest8 = _mm256_set1_ps(longest);
    for (int i = 0; i < n; ++i)
    {
        phase = _mm256_add_ps(phase, increment);
        phase = _mm256_sub_ps(phase, _mm256_and_ps(_mm256_cmp_ps(phase, one, _CMP_GE_OS), one));
        const __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(fastmath::sinTwoPi(lanes::Float8 { phase }).v, depth8), nominal), two);
        _mm256_storeu_ps(distances[i], _mm256_min_ps(_mm256_max_ps(d, one), longest8));
    }
    _mm256_storeu_ps(phases, phase);
}

// mixLines4() on all eight lines in one register.
FERNWOOD_AVX2 inline __m256 mixLines8(__m256 x)
{
    const __m256 oddNegative = _mm256_castsi256_ps(_mm256_setr_epi32(0, static_cast<int32_t>(0x80000000u), 0,
                                                                     static_cast<int32_t>(0x80000000u), 0,
                                                                     static_cast<int32_t>(0x80000000u), 0,
                                                                     static_cast<int32_t>(0x80000000u)));
    const __m256 upperNegative = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, static_cast<int32_t>(0x80000000u),
                                                                       static_cast<int32_t>(0x80000000u), 0, 0,
                                                                       static_cast<int32_t>(0x80000000u),
                                                                       static_cast<int32_t>(0x80000000u)));
    const __m256 highNegative = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, 0, static_cast<int32_t>(0x80000000u),
                                                                      static_cast<int32_t>(0x80000000u),
                                                                      static_cast<int32_t>(0x80000000u),
                                                                      static_cast<int32_t>(0x80000000u)));
    __m256 a = _mm256_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 0, 0));
    __m256 b = _mm256_xor_ps(_mm256_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 1, 1)), oddNegative);
    x = _mm256_add_ps(a, b);
    a = _mm256_shuffle_ps(x, x, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm256_xor_ps(_mm256_shuffle_ps(x, x, _MM_SHUFFLE(3, 2, 3, 2)), upperNegative);
    x = _mm256_add_ps(a, b);
    // span 4: (lo + hi, lo + (-hi))
    a = _mm256_permute2f128_ps(x, x, 0x00);
    b = _mm256_xor_ps(_mm256_permute2f128_ps(x, x, 0x11), highNegative);
    return _mm256_add_ps(a, b);
}

// The loop over n samples: damping, loss (crossfaded away by `freeze`
// unless `thawed`), the mix and the injection. `rows` holds each sample's
// line outputs and receives the values to write back; `damp` moves on by n
// samples. Returns the bits of every value written, ORed together.
FERNWOOD_AVX2 uint32_t tankLoop8(float (*rows)[Engine::kLines], const float* inL, const float* inR, const float* freeze,
                                 bool thawed, const float* gains, float dampFactor, float* damp, int n)
{
    __m256 state = _mm256_loadu_ps(damp);
    const __m256 gain = _mm256_loadu_ps(gains);
    const __m256 damp8 = _mm256_set1_ps(dampFactor);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 invSqrt8 = _mm256_set1_ps(kInvSqrt8);
    const __m256 knee = _mm256_set1_ps(1.5f);
    const __m256 magnitudeMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 injection = _mm256_setr_ps(
        Engine::kInjectionGain * Engine::kInjectionSign[0], Engine::kInjectionGain * Engine::kInjectionSign[1],
        Engine::kInjectionGain * Engine::kInjectionSign[2], Engine::kInjectionGain * Engine::kInjectionSign[3],
        Engine::kInjectionGain * Engine::kInjectionSign[4], Engine::kInjectionGain * Engine::kInjectionSign[5],
        Engine::kInjectionGain * Engine::kInjectionSign[6], Engine::kInjectionGain * Engine::kInjectionSign[7]);
    __m256 bits = _mm256_setzero_ps();
    for (int i = 0; i < n; ++i)
    {
        const __m256 o = _mm256_loadu_ps(rows[i]);
        state = _mm256_add_ps(state, _mm256_mul_ps(_mm256_sub_ps(o, state), damp8));
        __m256 fb;
        if (thawed)
        {
            fb = _mm256_mul_ps(state, gain);
        }
        else
        {
            const __m256 freeze8 = _mm256_set1_ps(freeze[i]);
            fb = _mm256_mul_ps(_mm256_add_ps(state, _mm256_mul_ps(freeze8, _mm256_sub_ps(o, state))),
                               _mm256_add_ps(gain, _mm256_mul_ps(freeze8, _mm256_sub_ps(one, gain))));
        }
        fb = _mm256_mul_ps(mixLines8(fb), invSqrt8);
        const __m128 pair = _mm_setr_ps(inL[i], inR[i], inL[i], inR[i]);
        const __m256 diffused = _mm256_insertf128_ps(_mm256_castps128_ps256(pair), pair, 1);
        __m256 v = _mm256_add_ps(fb, _mm256_mul_ps(injection, diffused));
        if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(v, magnitudeMask), knee, _CMP_GE_OS)) != 0)
        {
            // The limiter, rarely reached, on the two halves.
            const __m128 low = sat4(_mm256_castps256_ps128(v));
            const __m128 high = sat4(_mm256_extractf128_ps(v, 1));
            v = _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
        }
        _mm256_storeu_ps(rows[i], v);
        bits = _mm256_or_ps(bits, v);
    }
    _mm256_storeu_ps(damp, state);
    alignas(32) uint32_t lanes[8];
    _mm256_store_ps(reinterpret_cast<float*>(lanes), bits);
    uint32_t all = 0;
    for (uint32_t lane : lanes)
        all |= lane;
    return all;
}

}  // namespace fernwood::reverb::detail
