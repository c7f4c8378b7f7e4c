#pragma once
// The loops that play a grain's run (GrainPlayback.h): sample by sample, and
// four or eight samples at a time (the eight-lane forms compiled for AVX2,
// dsp/WideVectors.h). Private to the engine's grain playback: the general
// renderGrainRun() and a voice's slot loop (PlayGrains.cpp), which has them
// written into itself so that its many short runs pay no call each.

#include "engine/GrainPlayback.h"
#include "engine/GrainWindow.h"

#include "dsp/FastMath.h"
#include "dsp/Lanes.h"
#include "dsp/WideVectors.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <emmintrin.h>

// The eight-lane path (dsp/WideVectors.h). Without FMA in its target the
// compiler cannot fuse a multiply and an add, and every lane computes what
// the four-lane path does.
#include <immintrin.h>

namespace velour::grainloops
{

namespace fastmath = fernwood::fastmath;
namespace lanes = fernwood::lanes;

constexpr float kFractionScale = 1.0f / 16777216.0f;  // 2^-24: the top 24 bits of the fraction

// SHARP: each edge, kSharpEdge of the grain, is the rising half of a sin^2
// whose period is twice as long. PERC: the rise over kPercRise of the grain.
constexpr float kSharpScale = 1.0f / (2.0f * kSharpEdge);
constexpr float kPercRiseScale = 1.0f / kPercRise;

// The grain windows for t in [0, 1], one template over the lanes: the
// SMOOTH window is cos^2(pi (t - 1/2)), the SHARP window its edges squeezed
// into 12 % of the grain each, the PERC window a linear rise times (1 - t)^2.2.
template <WindowShape Shape, class V>
FERNWOOD_INLINE V window(V t)
{
    using lanes::min;
    if constexpr (Shape == WindowShape::sharp)
    {
        const V u = min(t, 1.0f - t);
        const V v = min(u * kSharpScale, 0.5f);
        return fastmath::cosPiSquared(v - 0.5f);
    }
    else if constexpr (Shape == WindowShape::perc)
    {
        const V r = 1.0f - t;
        const V rise = min(t * kPercRiseScale, 1.0f);
        const lanes::MaskOf<V> positive = r > 0.0f;
        // r = 0 (t = 1) would take the logarithm of zero; the window is 0 there.
        const V safeR = lanes::select(positive, r, lanes::splat<V>(1.0f));
        return lanes::onlyWhere(positive, rise * fastmath::powerOfUnit(safeR, kPercPower));
    }
    else
    {
        return fastmath::cosPiSquared(t - 0.5f);
    }
}

inline float windowScalar(WindowShape shape, float t)
{
    t = std::min(std::max(t, 0.0f), 1.0f);
    switch (shape)
    {
        case WindowShape::sharp: return window<WindowShape::sharp>(t);
        case WindowShape::perc: return window<WindowShape::perc>(t);
        default: return window<WindowShape::smooth>(t);
    }
}

// One sample read at a fixed position already inside the padded range.
inline float readAt(const float* source, FixedPosition position)
{
    const auto index = static_cast<int64_t>(position >> kFixedFractionBits);
    const auto fractionBits = static_cast<uint32_t>(position & 0xFFFFFFFF);
    const float f = static_cast<float>(static_cast<int32_t>(fractionBits >> 8)) * kFractionScale;
    const float a = source[index];
    const float b = source[index + 1];
    return a + (b - a) * f;
}

inline FixedPosition wrapInto(FixedPosition position, FixedPosition fixedLength)
{
    if (position >= 0 && position < fixedLength)
        return position;
    position %= fixedLength;
    return position < 0 ? position + fixedLength : position;
}

// Sample by sample with a wrap at every read: for steps so large that the
// padding would not last four samples.
inline void renderRunScalar(const float* source, FixedPosition fixedLength, FixedPosition position, FixedPosition step,
                     int32_t age, float invLength, WindowShape shape, float gainLeft, float gainRight, float* sum,
                     int count)
{
    for (int k = 0; k < count; ++k)
    {
        const float t = static_cast<float>(age + k) * invLength;
        const float w = windowScalar(shape, t);
        const float y = readAt(source, position);
        const float yw = y * w;
        sum[2 * k] += yw * gainLeft;
        sum[2 * k + 1] += yw * gainRight;
        position = wrapInto(position + step, fixedLength);
    }
}

// The samples of two consecutive reads, each with its right-hand neighbour
// for the interpolation: (a0, b0, a1, b1). The position moves on by a step
// after each, so a pass keeps only it and the step in registers.
FERNWOOD_INLINE __m128 twoPairs(const float* source, FixedPosition& position, FixedPosition step)
{
    // The empty statements keep the compiler from turning the steps back into
    // multiples of the step, each held in a register (or spilled) per run.
    const auto* first = reinterpret_cast<const __m64*>(source + (position >> kFixedFractionBits));
    position += step;
    asm("" : "+r"(position));
    const auto* second = reinterpret_cast<const __m64*>(source + (position >> kFixedFractionBits));
    position += step;
    asm("" : "+r"(position));
    return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), first), second);
}

// Four consecutive samples per pass, added into the pairs at `sum`, or with
// Writes written over them (and zero past the run in its last group).
// Positions stay unwrapped within the run:
// the caller keeps the run short enough for the padding. Ages stay below the
// length, so t needs no clamp. The window comes from `windowValues` when
// given, else from the polynomials.
//
// The sample indices are taken from a scalar copy of the position (moving
// them out of a vector register costs more than the integer adds), the
// fractions from a vector of the positions' low 32 bits, which step modulo
// 2^32 exactly as the full positions do.
template <WindowShape Shape, bool Tabled, bool Writes = false>
void renderRunVector(const float* source, FixedPosition position, FixedPosition step, int32_t age, float invLength,
                     const float* windowValues, float gainLeft, float gainRight, float* sum, int count)
{
    const auto lowStep = static_cast<uint32_t>(step);
    const auto low = static_cast<uint32_t>(position);
    __m128i fractionBits = _mm_setr_epi32(static_cast<int32_t>(low), static_cast<int32_t>(low + lowStep),
                                          static_cast<int32_t>(low + 2 * lowStep),
                                          static_cast<int32_t>(low + 3 * lowStep));
    const __m128i fractionStep = _mm_set1_epi32(static_cast<int32_t>(4 * lowStep));
    __m128 ages = _mm_cvtepi32_ps(_mm_setr_epi32(age, age + 1, age + 2, age + 3));
    const __m128 four = _mm_set1_ps(4.0f);
    const __m128 invLength4 = _mm_set1_ps(invLength);
    const __m128 gainL = _mm_set1_ps(gainLeft);
    const __m128 gainR = _mm_set1_ps(gainRight);
    const __m128 fractionScale = _mm_set1_ps(kFractionScale);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);

    for (int k = 0; k < count; k += 4)
    {
        __m128 w;
        if constexpr (Tabled)
        {
            w = _mm_loadu_ps(windowValues + age + k);
        }
        else
        {
            w = window<Shape>(lanes::Float4 { _mm_mul_ps(ages, invLength4) }).v;
            ages = _mm_add_ps(ages, four);
        }

        const __m128 pairs01 = twoPairs(source, position, step);
        const __m128 pairs23 = twoPairs(source, position, step);
        const __m128 a = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1));
        // The top 24 bits of each fraction.
        const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(fractionBits, 8)), fractionScale);
        fractionBits = _mm_add_epi32(fractionBits, fractionStep);
        const __m128 y = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), f));
        const __m128 yw = _mm_mul_ps(y, w);

        const __m128 toLeft = _mm_mul_ps(yw, gainL);
        const __m128 toRight = _mm_mul_ps(yw, gainR);
        // (left, right) pairs: samples 0 and 1, then 2 and 3.
        const __m128 valuesLow = _mm_unpacklo_ps(toLeft, toRight);
        const __m128 valuesHigh = _mm_unpackhi_ps(toLeft, toRight);
        const __m128 oldLow = Writes ? _mm_setzero_ps() : _mm_loadu_ps(sum + 2 * k);
        const __m128 oldHigh = Writes ? _mm_setzero_ps() : _mm_loadu_ps(sum + 2 * k + 4);
        __m128 newLow = Writes ? valuesLow : _mm_add_ps(oldLow, valuesLow);
        __m128 newHigh = Writes ? valuesHigh : _mm_add_ps(oldHigh, valuesHigh);
        if (count - k < 4)
        {
            // The last, partial group: samples past the run keep their sums
            // (or, written, are zero).
            const __m128 keep = _mm_castsi128_ps(_mm_cmplt_epi32(lanes, _mm_set1_epi32(count - k)));
            const __m128 keepLow = _mm_unpacklo_ps(keep, keep);
            const __m128 keepHigh = _mm_unpackhi_ps(keep, keep);
            newLow = _mm_or_ps(_mm_and_ps(keepLow, newLow), _mm_andnot_ps(keepLow, oldLow));
            newHigh = _mm_or_ps(_mm_and_ps(keepHigh, newHigh), _mm_andnot_ps(keepHigh, oldHigh));
        }
        _mm_storeu_ps(sum + 2 * k, newLow);
        _mm_storeu_ps(sum + 2 * k + 4, newHigh);
    }
}

// renderRunVector() eight samples per pass, lane for lane the same operations.
template <WindowShape Shape, bool Tabled, bool Writes = false>
FERNWOOD_AVX2 void renderRunWide(const float* source, FixedPosition position, FixedPosition step, int32_t age,
                               float invLength, const float* windowValues, float gainLeft, float gainRight, float* sum,
                               int count)
{
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const auto lowStep = static_cast<uint32_t>(step);
    const auto low = static_cast<uint32_t>(position);
    // low + k lowStep, modulo 2^32 like the full positions' low halves.
    __m256i fractionBits = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(low)),
                                            _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int32_t>(lowStep)), lanes));
    const __m256i fractionStep = _mm256_set1_epi32(static_cast<int32_t>(8 * lowStep));
    __m256 ages = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(age), lanes));
    const __m256 eight = _mm256_set1_ps(8.0f);
    const __m256 invLength8 = _mm256_set1_ps(invLength);
    const __m256 gainL = _mm256_set1_ps(gainLeft);
    const __m256 gainR = _mm256_set1_ps(gainRight);
    const __m256 fractionScale = _mm256_set1_ps(kFractionScale);

    for (int k = 0; k < count; k += 8)
    {
        __m256 w;
        if constexpr (Tabled)
        {
            w = _mm256_loadu_ps(windowValues + age + k);
        }
        else
        {
            w = window<Shape>(lanes::Float8 { _mm256_mul_ps(ages, invLength8) }).v;
            ages = _mm256_add_ps(ages, eight);
        }

        const __m128 pairs01 = twoPairs(source, position, step);
        const __m128 pairs23 = twoPairs(source, position, step);
        const __m128 pairs45 = twoPairs(source, position, step);
        const __m128 pairs67 = twoPairs(source, position, step);
        // (0, 1 | 4, 5) and (2, 3 | 6, 7): each 128-bit half then shuffles as in the four-lane path.
        const __m256 pairsA = _mm256_insertf128_ps(_mm256_castps128_ps256(pairs01), pairs45, 1);
        const __m256 pairsB = _mm256_insertf128_ps(_mm256_castps128_ps256(pairs23), pairs67, 1);
        const __m256 a = _mm256_shuffle_ps(pairsA, pairsB, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 b = _mm256_shuffle_ps(pairsA, pairsB, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fractionBits, 8)), fractionScale);
        fractionBits = _mm256_add_epi32(fractionBits, fractionStep);
        const __m256 y = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), f));
        const __m256 yw = _mm256_mul_ps(y, w);

        const __m256 toLeft = _mm256_mul_ps(yw, gainL);
        const __m256 toRight = _mm256_mul_ps(yw, gainR);
        // (left, right) pairs of samples 0, 1 | 4, 5 and 2, 3 | 6, 7, then in order.
        const __m256 pairsLow = _mm256_unpacklo_ps(toLeft, toRight);
        const __m256 pairsHigh = _mm256_unpackhi_ps(toLeft, toRight);
        const __m256 first = _mm256_permute2f128_ps(pairsLow, pairsHigh, 0x20);
        const __m256 second = _mm256_permute2f128_ps(pairsLow, pairsHigh, 0x31);
        const __m256 oldFirst = Writes ? _mm256_setzero_ps() : _mm256_loadu_ps(sum + 2 * k);
        const __m256 oldSecond = Writes ? _mm256_setzero_ps() : _mm256_loadu_ps(sum + 2 * k + 8);
        __m256 newFirst = Writes ? first : _mm256_add_ps(oldFirst, first);
        __m256 newSecond = Writes ? second : _mm256_add_ps(oldSecond, second);
        if (count - k < 8)
        {
            // The last, partial group: the values of samples past the run
            // (from 2 (count - k) on) keep their sums (or, written, are zero).
            const int kept = 2 * (count - k);
            const __m256 keepFirst = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(kept), lanes));
            const __m256 keepSecond = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(kept - 8), lanes));
            newFirst = _mm256_blendv_ps(oldFirst, newFirst, keepFirst);
            newSecond = _mm256_blendv_ps(oldSecond, newSecond, keepSecond);
        }
        _mm256_storeu_ps(sum + 2 * k, newFirst);
        _mm256_storeu_ps(sum + 2 * k + 8, newSecond);
    }
}

// The most samples a grain with this stride can play in one pass of a loop of
// `lanes` lanes from a wrapped position: whole groups that stay within the
// padding, counting the lanes the last group may compute past the run
// (negative: none fit).
inline int32_t longestInOneGo(const GrainStride& stride, int lanes)
{
    return (stride.reach - (lanes - 1)) & ~(lanes - 1);
}

// playsInOneGo() for a grain the engine keeps: its position is always
// wrapped and its age never negative.
inline bool enginePlaysInOneGo(const GrainRun& run, int lanes)
{
    return run.count > 0 && run.count <= longestInOneGo(run.stride, lanes)
        && static_cast<int64_t>(run.age) + run.count <= run.length;
}

// A run that one pass of the vector loop at that width can play: the
// samples fit into the padding from the wrapped position, and the ages lie
// within the grain.
inline bool playsInOneGo(const GrainRun& run, const GrainSource& source, int lanes)
{
    return run.count > 0 && run.count <= longestInOneGo(run.stride, lanes) && run.age >= 0
        && static_cast<int64_t>(run.age) + run.count <= run.length && run.position >= 0
        && run.position < source.fixedLength;
}

// One pass of the vector loop for the run's window (from its table, or
// computed) at a lane width fixed at compile time, for loops over many runs;
// added into the pairs at `sum`, or with Writes written over them.
// Only a FERNWOOD_AVX2 caller may ask for the eight-lane form; one that is
// also flattened gets the loop written into itself.
template <bool Wide, bool Writes = false>
void playInOneGo(const GrainSource& source, const GrainRun& run, float* sum)
{
    const float invLength = 1.0f / static_cast<float>(run.length);
    const auto play = [&](auto shape, auto tabled) {
        constexpr WindowShape kShape = decltype(shape)::value;
        constexpr bool kTabled = decltype(tabled)::value;
        if constexpr (Wide)
            renderRunWide<kShape, kTabled, Writes>(source.samples, run.position, run.stride.step, run.age, invLength,
                                           run.windowValues, run.gainLeft, run.gainRight, sum + 2 * run.first,
                                           run.count);
        else
            renderRunVector<kShape, kTabled, Writes>(source.samples, run.position, run.stride.step, run.age, invLength,
                                             run.windowValues, run.gainLeft, run.gainRight, sum + 2 * run.first,
                                             run.count);
    };
    using Tabled = std::true_type;
    using Computed = std::false_type;
    if (run.windowValues != nullptr)
        play(std::integral_constant<WindowShape, WindowShape::smooth> {}, Tabled {});
    else if (run.window == WindowShape::sharp)
        play(std::integral_constant<WindowShape, WindowShape::sharp> {}, Computed {});
    else if (run.window == WindowShape::perc)
        play(std::integral_constant<WindowShape, WindowShape::perc> {}, Computed {});
    else
        play(std::integral_constant<WindowShape, WindowShape::smooth> {}, Computed {});
}

}  // namespace velour::grainloops
