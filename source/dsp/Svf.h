#pragma once
// The trapezoidal (zero-delay-feedback) state-variable filter every voice runs
// in stereo: its coefficients, exact or from polynomials for a cutoff on the
// move, one sample on one channel, and the same on four lanes (two voices,
// left and right each). The lane forms repeat the scalar operations in the
// same order, so both give the same bits.

#include "dsp/Constants.h"
#include "dsp/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include <emmintrin.h>

namespace fernwood::dsp
{

// The filter's outputs, in the order of the synth's filter-type choices.
enum class FilterType : int32_t
{
    lowPass = 0,
    bandPass = 1,
    highPass = 2
};

// Coefficients for one sample.
struct SvfCoefficients
{
    float cutoff;  // the cutoff actually used, after clamping, Hz
    float g;
    float k;
    float a1;
    float a2;
    float a3;
};

// Damping k from the resonance setting: the quality 1/k runs from 0.5 to 10.
inline float svfDamping(float reso)
{
    return 2.0f - 1.9f * reso;
}

// The cutoff clamped into [16 Hz, 0.45 * sampleRate], where tan stays finite
// and the filter stable. Written so that a NaN cutoff lands on the floor.
inline float svfCutoff(float cutoffHz, float sampleRate)
{
    return cutoffHz >= 16.0f ? std::min(cutoffHz, 0.45f * sampleRate) : 16.0f;
}

inline SvfCoefficients svfFromG(float fc, float g, float k)
{
    SvfCoefficients c;
    c.cutoff = fc;
    c.g = g;
    c.k = k;
    c.a1 = 1.0f / (1.0f + c.g * (c.g + k));
    c.a2 = c.g * c.a1;
    c.a3 = c.g * c.a2;
    return c;
}

// The exact coefficients, with the library's tan.
inline SvfCoefficients svfCoefficients(float cutoffHz, float k, float sampleRate)
{
    const float fc = svfCutoff(cutoffHz, sampleRate);
    return svfFromG(fc, std::tan(kPi * fc / sampleRate), k);
}

// The coefficients for a cutoff of 2^exponent Hz from polynomials (2^e and
// tan, fastmath), for a cutoff that has just moved, where exp2f and tanf per
// sample would dominate the cost.
inline SvfCoefficients svfApproximateCoefficients(float exponent, float k, float sampleRate)
{
    const float fc = svfCutoff(fastmath::exp2Clamped(exponent), sampleRate);
    const float x = kPi * fc / sampleRate;
    return svfFromG(fc, fastmath::tanOfQuarter(x), k);
}

// svfApproximateCoefficients() for four exponents: a1, a2 and a3 into the arrays.
inline void svfApproximateCoefficients4(const float* exponent, float k, float sampleRate, float* a1, float* a2, float* a3)
{
    const __m128 raw = fastmath::exp2Clamped(lanes::load<lanes::Float4>(exponent)).v;
    // raw >= 16 ? min(raw, 0.45 sampleRate) : 16
    const __m128 floorHz = _mm_set1_ps(16.0f);
    const __m128 high = _mm_min_ps(raw, _mm_set1_ps(0.45f * sampleRate));
    const __m128 above = _mm_cmpge_ps(raw, floorHz);
    const __m128 fc = _mm_or_ps(_mm_and_ps(above, high), _mm_andnot_ps(above, floorHz));
    const __m128 x = _mm_div_ps(_mm_mul_ps(_mm_set1_ps(kPi), fc), _mm_set1_ps(sampleRate));
    const __m128 g = fastmath::tanOfQuarter(lanes::Float4 { x }).v;
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 first = _mm_div_ps(one, _mm_add_ps(one, _mm_mul_ps(g, _mm_add_ps(g, _mm_set1_ps(k)))));
    const __m128 second = _mm_mul_ps(g, first);
    _mm_storeu_ps(a1, first);
    _mm_storeu_ps(a2, second);
    _mm_storeu_ps(a3, _mm_mul_ps(g, second));
}

// One sample on one channel; s1 and s2 are the channel's two integrator states.
template <FilterType Type>
inline float svfSample(const SvfCoefficients& c, float x, float& s1, float& s2)
{
    const float d = x - s2;
    const float band = c.a1 * s1 + c.a2 * d;
    const float low = s2 + c.a2 * s1 + c.a3 * d;
    s1 = 2.0f * band - s1;
    s2 = 2.0f * low - s2;
    if constexpr (Type == FilterType::lowPass)
        return low;
    else if constexpr (Type == FilterType::bandPass)
        return 1.4f * band;
    else
        return x - c.k * band - low;
}

// Coefficients on four lanes: (even, even, odd, odd), two voices' left and right.
struct SvfLanes
{
    __m128 a1, a2, a3, k;
};

inline SvfLanes svfLanesOf(const SvfCoefficients& even, const SvfCoefficients& odd)
{
    return { _mm_setr_ps(even.a1, even.a1, odd.a1, odd.a1), _mm_setr_ps(even.a2, even.a2, odd.a2, odd.a2),
             _mm_setr_ps(even.a3, even.a3, odd.a3, odd.a3), _mm_setr_ps(even.k, even.k, odd.k, odd.k) };
}

template <FilterType Type>
inline __m128 svfSample4(const SvfLanes& c, __m128 x, __m128& s1, __m128& s2)
{
    const __m128 d = _mm_sub_ps(x, s2);
    const __m128 band = _mm_add_ps(_mm_mul_ps(c.a1, s1), _mm_mul_ps(c.a2, d));
    const __m128 low = _mm_add_ps(_mm_add_ps(s2, _mm_mul_ps(c.a2, s1)), _mm_mul_ps(c.a3, d));
    const __m128 two = _mm_set1_ps(2.0f);
    s1 = _mm_sub_ps(_mm_mul_ps(two, band), s1);
    s2 = _mm_sub_ps(_mm_mul_ps(two, low), s2);
    if constexpr (Type == FilterType::lowPass)
        return low;
    else if constexpr (Type == FilterType::bandPass)
        return _mm_mul_ps(_mm_set1_ps(1.4f), band);
    else
        return _mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(c.k, band)), low);
}

// Calls run(type) with the filter type as a compile-time constant, so each
// type gets its own loop. An unknown type runs the high-pass.
template <typename Run>
void withFilterType(FilterType type, Run&& run)
{
    if (type == FilterType::lowPass)
        run(std::integral_constant<FilterType, FilterType::lowPass> {});
    else if (type == FilterType::bandPass)
        run(std::integral_constant<FilterType, FilterType::bandPass> {});
    else
        run(std::integral_constant<FilterType, FilterType::highPass> {});
}

}  // namespace fernwood::dsp
