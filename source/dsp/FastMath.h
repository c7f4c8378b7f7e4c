#pragma once
// Polynomial stand-ins for sin(2 pi x), sin x, tan x, tanh, 2^x, cos^2(pi x),
// log2 x and x^p that the effects, the grain player and the voice filters
// evaluate every sample, where the library calls would dominate the cost. Each is one template over the
// lanes of dsp/Lanes.h: a float, a Float4 or a Float8 go through the same
// operations in the same order, so every width gives the same numbers.

#include "dsp/Lanes.h"

namespace fernwood::fastmath
{

using lanes::magnitude;
using lanes::max;
using lanes::min;
using lanes::select;
using lanes::splat;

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

// sin(2 pi y) = y P(y^2) for y in [-1/4, 1/4].
constexpr float kSinTwoPi1 = 6.2831851891f;
constexpr float kSinTwoPi3 = -41.341660127f;
constexpr float kSinTwoPi5 = 81.601267628f;
constexpr float kSinTwoPi7 = -76.555028090f;
constexpr float kSinTwoPi9 = 39.572232231f;

// sin x = x + x^3 P(x^2) for x in [0, pi/2].
constexpr float kSin3 = -0.166666667893f;
constexpr float kSin5 = 0.00833334014904f;
constexpr float kSin7 = -0.000198421978131f;
constexpr float kSin9 = 2.75972629569e-06f;
constexpr float kSin11 = -2.51788518819e-08f;
// pi/2 in two parts, so that pi/2 - x keeps its precision for x near pi/2.
constexpr float kHalfPiHigh = 1.5707963705f;
constexpr float kHalfPiLow = -4.3711388287e-08f;

// cos(pi x) = 1 + x^2 P(x^2) for x in [-0.5, 0.5]: a least-squares fit on
// 2000 Chebyshev nodes (in long double), within 1.4e-7 evaluated in float.
// The constant term is exactly 1, so the SHARP grain window's flat top is
// exactly 1.
constexpr float kCos1 = -4.9348021600f;
constexpr float kCos2 = 4.0587097370f;
constexpr float kCos3 = -1.3352176623f;
constexpr float kCos4 = 0.23496102053f;
constexpr float kCos5 = -0.024431967281f;

// log2 m = s Q(s^2) with s = (m - 1)/(m + 1) for m in [sqrt(1/2), sqrt(2)],
// fitted the same way: within 8.4e-8.
constexpr float kLog1 = 2.8853900743f;
constexpr float kLog3 = 0.96180039932f;
constexpr float kLog5 = 0.57660689688f;
constexpr float kLog7 = 0.43384551609f;
constexpr float kSqrtTwo = 1.41421356f;

// The smallest power of two powerOfUnit() gives: 2^-126, the smallest normal float.
constexpr float kLowestExponent = -126.0f;

// The polynomial with these coefficients, highest power first, at z by
// Horner's rule.
template <class V, class... Lower>
FERNWOOD_INLINE V horner(V z, float highest, Lower... lower)
{
    V p = splat<V>(highest);
    ((p = p * z + lower), ...);
    return p;
}

// The polynomial 2^f for f in [0, 1].
template <class V>
FERNWOOD_INLINE V exp2Fraction(V f)
{
    return horner(f, kExp6, kExp5, kExp4, kExp3, kExp2, kExp1, kExp0);
}

// 2^y for y in the normal exponent range [-126, 127]: the polynomial on the
// fraction times 2^whole, built in the exponent field.
template <class V>
FERNWOOD_INLINE V exp2(V y)
{
    const V whole = lanes::roundDown(y);
    return exp2Fraction(y - whole) * lanes::fromBits(lanes::shiftLeft(lanes::truncate(whole) + 127, 23));
}

// exp2() with its argument first limited to the normal exponent range.
template <class V>
FERNWOOD_INLINE V exp2Clamped(V e)
{
    return exp2(min(max(e, -126.0f), 127.0f));
}

// tanh t for t already limited to [0, kTanhOne]: the odd polynomial below 0.5,
// 1 - 2 / (e^(2t) + 1) with the polynomial 2^x from there on.
template <class V>
FERNWOOD_INLINE V tanhOfLimited(V t)
{
    const V z = t * t;
    const V small = t + t * z * horner(z, kTanh11, kTanh9, kTanh7, kTanh5, kTanh3);
    const V large = 1.0f - 2.0f / (exp2(t * kTwoLog2E) + 1.0f);
    return select(t < 0.5f, small, large);
}

// tanh y for y >= 0, within 1.8e-7.
template <class V>
FERNWOOD_INLINE V tanhOfPositive(V y)
{
    return tanhOfLimited(min(y, kTanhOne));
}

// sin(2 pi x) for a phase x in [0, 1): folded to a quarter period around 0,
// where sin(2 pi y) = y P(y^2) is a least-squares fit on Chebyshev nodes,
// within 2e-7.
template <class V>
FERNWOOD_INLINE V sinTwoPi(V x)
{
    // sin(2 pi x) = -sin(2 pi y) with y = x - 1/2 in [-1/2, 1/2); beyond a
    // quarter, reflected: sin(2 pi y) = sin(2 pi (+-1/2 - y)).
    const V y = x - 0.5f;
    const V r = select(magnitude(y) > 0.25f, lanes::copySign(0.5f, y) - y, y);
    return -(r * horner(r * r, kSinTwoPi9, kSinTwoPi7, kSinTwoPi5, kSinTwoPi3, kSinTwoPi1));
}

// sin x for x in [0, pi/2]: x + x^3 P(x^2), within 1.2e-7.
template <class V>
FERNWOOD_INLINE V sinOfQuarter(V x)
{
    const V z = x * x;
    return x + x * z * horner(z, kSin11, kSin9, kSin7, kSin5, kSin3);
}

// tan x for x in [0, 0.45 pi] as sin x / sin(pi/2 - x), within 2.3e-7 relative.
template <class V>
FERNWOOD_INLINE V tanOfQuarter(V x)
{
    return sinOfQuarter(x) / sinOfQuarter((kHalfPiHigh - x) + kHalfPiLow);
}

// cos^2(pi x) for x in [-0.5, 0.5], within 1.3e-7.
template <class V>
FERNWOOD_INLINE V cosPiSquared(V x)
{
    const V z = x * x;
    const V c = 1.0f + z * horner(z, kCos5, kCos4, kCos3, kCos2, kCos1);
    return c * c;
}

// log2 r for a positive normal float r: its exponent, plus the polynomial
// log2 of its mantissa folded to [sqrt(1/2), sqrt(2)); within 2.2e-7
// relative.
template <class V>
FERNWOOD_INLINE V log2OfPositive(V r)
{
    const lanes::IntsOf<V> bits = lanes::bitsOf(r);
    lanes::IntsOf<V> e = ((bits >> 23) & 0xFF) - 127;
    V m = lanes::fromBits((bits & 0x7FFFFF) | 0x3F800000);
    const lanes::MaskOf<V> high = m > kSqrtTwo;
    m = select(high, m * 0.5f, m);
    e = select(high, e + 1, e);
    const V s = (m - 1.0f) / (m + 1.0f);
    return lanes::toFloat(e) + s * horner(s * s, kLog7, kLog5, kLog3, kLog1);
}

// r^power for r in (0, 1] and a positive power: 2^(power log2 r), never
// below 2^-126. The logarithm's error grows with its size: r^2.2 is within
// 1.5e-6 relative from r = 1e-4 to 1.
template <class V>
FERNWOOD_INLINE V powerOfUnit(V r, float power)
{
    return exp2(max(power * log2OfPositive(r), kLowestExponent));
}

}  // namespace fernwood::fastmath
