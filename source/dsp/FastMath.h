#pragma once
// Polynomial stand-ins for sin(2 pi x), sin x, tanh and 2^f that the effects,
// the grain player and the voice filters evaluate every sample, where the
// library calls would dominate the cost. Each vector form repeats its scalar form's operations in the same
// order, so both give the same numbers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/WideVectors.h"

#include <emmintrin.h>
#include <immintrin.h>

namespace fernwood::fastmath
{

// tanh t = t + t^3 P(t^2) below 0.5: least squares on Chebyshev nodes,
// relative error 6.3e-8.
constexpr float kTanh3 = -0.33333334819f;
constexpr float kTanh5 = 0.13333349677f;
constexpr float kTanh7 = -0.053952504505f;
constexpr float kTanh9 = 0.021576177392f;
constexpr float kTanh11 = -0.0071353538735f;

// 2^f for f in [0, 1], fitted with relative weight: within 8.6e-8 relative.
constexpr float kExp0 = 1.0000000018f;
constexpr float kExp1 = 0.69314698706f;
constexpr float kExp2 = 0.24022979581f;
constexpr float kExp3 = 0.055483524751f;
constexpr float kExp4 = 0.0096784725011f;
constexpr float kExp5 = 0.0012443081992f;
constexpr float kExp6 = 0.00021690607530f;

constexpr float kTwoLog2E = 2.88539008f;  // 2 / ln 2: e^(2y) = 2^(2y / ln 2)
constexpr float kTanhOne = 9.0f;          // tanh is 1 in single precision from here on

inline float exp2Fraction(float f)
{
    float p = kExp6;
    p = p * f + kExp5;
    p = p * f + kExp4;
    p = p * f + kExp3;
    p = p * f + kExp2;
    p = p * f + kExp1;
    p = p * f + kExp0;
    return p;
}

// 2^whole for a whole number in the normal range, built in the exponent field.
inline float exp2Whole(float whole)
{
    const int32_t scaleBits = (static_cast<int32_t>(whole) + 127) << 23;
    float scale;
    std::memcpy(&scale, &scaleBits, sizeof scale);
    return scale;
}

// 2^y for y in the normal exponent range [-126, 127].
inline float exp2(float y)
{
    const float whole = std::floor(y);
    return exp2Fraction(y - whole) * exp2Whole(whole);
}

// tanh y for y >= 0: the odd polynomial below 0.5, 1 - 2 / (e^(2y) + 1) with
// the polynomial 2^f beyond (within 1.8e-7).
inline float tanhOfPositive(float y)
{
    const float t = std::min(y, kTanhOne);
    if (t < 0.5f)
    {
        const float z = t * t;
        float p = kTanh11;
        p = p * z + kTanh9;
        p = p * z + kTanh7;
        p = p * z + kTanh5;
        p = p * z + kTanh3;
        return t + t * z * p;
    }
    return 1.0f - 2.0f / (exp2(t * kTwoLog2E) + 1.0f);
}

// sin(2 pi x) for a phase x in [0, 1): folded to a quarter period around 0,
// where sin(2 pi y) = y P(y^2) is a least-squares fit on Chebyshev nodes,
// within 2e-7.
inline float sinTwoPi(float x)
{
    float y = x - 0.5f;  // sin(2 pi x) = -sin(2 pi y)
    if (y > 0.25f)
        y = 0.5f - y;
    else if (y < -0.25f)
        y = -0.5f - y;
    const float z = y * y;
    float p = 39.572232231f;
    p = p * z + -76.555028090f;
    p = p * z + 81.601267628f;
    p = p * z + -41.341660127f;
    p = p * z + 6.2831851891f;
    return -(y * p);
}

// sin x for x in [0, pi/2]: x + x^3 P(x^2), within 1.2e-7.
constexpr float kSin3 = -0.166666667893f;
constexpr float kSin5 = 0.00833334014904f;
constexpr float kSin7 = -0.000198421978131f;
constexpr float kSin9 = 2.75972629569e-06f;
constexpr float kSin11 = -2.51788518819e-08f;
// pi/2 in two parts, so that pi/2 - x keeps its precision for x near pi/2.
constexpr float kHalfPiHigh = 1.5707963705f;
constexpr float kHalfPiLow = -4.3711388287e-08f;

inline float sinOfQuarter(float x)
{
    const float z = x * x;
    float p = kSin11;
    p = p * z + kSin9;
    p = p * z + kSin7;
    p = p * z + kSin5;
    p = p * z + kSin3;
    return x + x * z * p;
}

// tan x for x in [0, 0.45 pi] as sin x / sin(pi/2 - x), within 2.3e-7 relative.
inline float tanOfQuarter(float x)
{
    return sinOfQuarter(x) / sinOfQuarter((kHalfPiHigh - x) + kHalfPiLow);
}

// exp2() with its argument first limited to the normal exponent range.
inline float exp2Clamped(float e)
{
    return exp2(std::min(std::max(e, -126.0f), 127.0f));
}

inline __m128 floor4(__m128 x)
{
    const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    return _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, x), _mm_set1_ps(1.0f)));
}

inline __m128 sinTwoPi4(__m128 x)
{
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 signBit = _mm_set1_ps(-0.0f);
    // sin(2 pi x) = -sin(2 pi y) with y = x - 1/2 in [-1/2, 1/2).
    const __m128 y = _mm_sub_ps(x, half);
    // Beyond a quarter, reflect: sin(2 pi y) = sin(2 pi (+-1/2 - y)).
    const __m128 magnitude = _mm_andnot_ps(signBit, y);
    const __m128 outer = _mm_cmpgt_ps(magnitude, _mm_set1_ps(0.25f));
    const __m128 reflected = _mm_sub_ps(_mm_or_ps(_mm_and_ps(y, signBit), half), y);
    const __m128 r = _mm_or_ps(_mm_and_ps(outer, reflected), _mm_andnot_ps(outer, y));
    const __m128 z = _mm_mul_ps(r, r);
    __m128 p = _mm_set1_ps(39.572232231f);
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(-76.555028090f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(81.601267628f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(-41.341660127f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(6.2831851891f));
    return _mm_xor_ps(_mm_mul_ps(r, p), signBit);
}

// exp2() on four lanes, the same operations.
inline __m128 exp24(__m128 y)
{
    const __m128 whole = floor4(y);
    const __m128 f = _mm_sub_ps(y, whole);
    __m128 p = _mm_set1_ps(kExp6);
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kExp5));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kExp4));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kExp3));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kExp2));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kExp1));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kExp0));
    // 2^whole, built in the exponent field.
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(whole), _mm_set1_epi32(127)), 23));
    return _mm_mul_ps(p, scale);
}

// tanhOfPositive() on four lanes whose values are already limited to
// [0, kTanhOne] (or NaN).
inline __m128 tanhOfLimited4(__m128 t)
{
    const __m128 z = _mm_mul_ps(t, t);
    __m128 p = _mm_set1_ps(kTanh11);
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kTanh9));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kTanh7));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kTanh5));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kTanh3));
    const __m128 small = _mm_add_ps(t, _mm_mul_ps(_mm_mul_ps(t, z), p));

    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 e = exp24(_mm_mul_ps(t, _mm_set1_ps(kTwoLog2E)));
    const __m128 large = _mm_sub_ps(one, _mm_div_ps(_mm_set1_ps(2.0f), _mm_add_ps(e, one)));

    const __m128 isSmall = _mm_cmplt_ps(t, _mm_set1_ps(0.5f));
    return _mm_or_ps(_mm_and_ps(isSmall, small), _mm_andnot_ps(isSmall, large));
}

// sinOfQuarter(), tanOfQuarter() and exp2Clamped() on four lanes, the same operations.
inline __m128 sinOfQuarter4(__m128 x)
{
    const __m128 z = _mm_mul_ps(x, x);
    __m128 p = _mm_set1_ps(kSin11);
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kSin9));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kSin7));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kSin5));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kSin3));
    return _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(x, z), p));
}

inline __m128 tanOfQuarter4(__m128 x)
{
    return _mm_div_ps(sinOfQuarter4(x),
                      sinOfQuarter4(_mm_add_ps(_mm_sub_ps(_mm_set1_ps(kHalfPiHigh), x), _mm_set1_ps(kHalfPiLow))));
}

inline __m128 exp2Clamped4(__m128 exponent)
{
    return exp24(_mm_min_ps(_mm_max_ps(exponent, _mm_set1_ps(-126.0f)), _mm_set1_ps(127.0f)));
}

// floor4() and sinTwoPi4() on eight lanes, the same operations.
FERNWOOD_AVX2 inline __m256 floor8(__m256 x)
{
    const __m256 truncated = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(x));
    return _mm256_sub_ps(truncated, _mm256_and_ps(_mm256_cmp_ps(truncated, x, _CMP_GT_OS), _mm256_set1_ps(1.0f)));
}

FERNWOOD_AVX2 inline __m256 sinTwoPi8(__m256 x)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 y = _mm256_sub_ps(x, half);
    const __m256 magnitude = _mm256_andnot_ps(signBit, y);
    const __m256 outer = _mm256_cmp_ps(magnitude, _mm256_set1_ps(0.25f), _CMP_GT_OS);
    const __m256 reflected = _mm256_sub_ps(_mm256_or_ps(_mm256_and_ps(y, signBit), half), y);
    const __m256 r = _mm256_or_ps(_mm256_and_ps(outer, reflected), _mm256_andnot_ps(outer, y));
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 p = _mm256_set1_ps(39.572232231f);
    p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(-76.555028090f));
    p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(81.601267628f));
    p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(-41.341660127f));
    p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(6.2831851891f));
    return _mm256_xor_ps(_mm256_mul_ps(r, p), signBit);
}

}  // namespace fernwood::fastmath
