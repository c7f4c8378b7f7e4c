#pragma once
// The one fractional read of a circular delay line, shared by the echo and
// the reverb: the four-point, third-order Hermite polynomial through the
// samples around the read position. The vector forms evaluate the same
// operations in the same order lane by lane, so every form gives the same
// bits; hermiteTaps4() is the fast path for a run of reads that move on one
// sample per sample, as the taps of a slowly modulated line do.

#include "dsp/FastMath.h"
#include "dsp/WideVectors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>
#include <immintrin.h>

namespace fernwood::dsp
{

// The polynomial through y0..y3 at t in [0, 1) between y1 and y2.
inline float hermite(float y0, float y1, float y2, float y3, float t)
{
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * t + c2) * t + c1) * t + y1;
}

inline __m128 hermite4(__m128 y0, __m128 y1, __m128 y2, __m128 y3, __m128 t)
{
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 c1 = _mm_mul_ps(half, _mm_sub_ps(y2, y0));
    const __m128 c2 = _mm_sub_ps(_mm_add_ps(_mm_sub_ps(y0, _mm_mul_ps(_mm_set1_ps(2.5f), y1)),
                                            _mm_mul_ps(_mm_set1_ps(2.0f), y2)),
                                 _mm_mul_ps(half, y3));
    const __m128 c3 = _mm_add_ps(_mm_mul_ps(half, _mm_sub_ps(y3, y0)),
                                 _mm_mul_ps(_mm_set1_ps(1.5f), _mm_sub_ps(y1, y2)));
    return _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(c3, t), c2), t), c1), t), y1);
}

FERNWOOD_AVX2 inline __m256 hermite8(__m256 y0, __m256 y1, __m256 y2, __m256 y3, __m256 t)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 c1 = _mm256_mul_ps(half, _mm256_sub_ps(y2, y0));
    const __m256 c2 = _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(y0, _mm256_mul_ps(_mm256_set1_ps(2.5f), y1)),
                                                  _mm256_mul_ps(_mm256_set1_ps(2.0f), y2)),
                                    _mm256_mul_ps(half, y3));
    const __m256 c3 = _mm256_add_ps(_mm256_mul_ps(half, _mm256_sub_ps(y3, y0)),
                                    _mm256_mul_ps(_mm256_set1_ps(1.5f), _mm256_sub_ps(y1, y2)));
    return _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(c3, t), c2), t), c1), t),
                         y1);
}

// The polynomial at t through the four samples from index `first` (already
// inside the line) on, wrapping at the line's end.
inline float hermiteFrom(const float* data, int32_t size, int32_t first, float t)
{
    int32_t i = first;
    const float y0 = data[i];
    if (++i == size) i = 0;
    const float y1 = data[i];
    if (++i == size) i = 0;
    const float y2 = data[i];
    if (++i == size) i = 0;
    const float y3 = data[i];
    return hermite(y0, y1, y2, y3, t);
}

// The read at `pos` samples from the line's start, for a position within one
// line length of the line (a conditional wrap replaces the remainder).
inline float hermiteNear(const float* data, int32_t size, float pos)
{
    const float base = std::floor(pos);
    int32_t first = static_cast<int32_t>(base) - 1;
    if (first < 0) first += size;
    else if (first >= size) first -= size;
    return hermiteFrom(data, size, first, pos - base);
}

// The read at any position, taken modulo the line.
inline float hermiteAt(const float* data, int32_t size, float pos)
{
    const float base = std::floor(pos);
    int32_t first = (static_cast<int32_t>(base) - 1) % size;
    if (first < 0) first += size;
    return hermiteFrom(data, size, first, pos - base);
}

// n taps of a line of `size` samples: tap k reads distances[k] samples behind
// index at + k (wrapped), as hermiteNear(). Where four consecutive taps fall
// on consecutive samples without meeting the line's end, their samples come
// in four loads; elsewhere tap by tap. The same numbers either way.
inline void hermiteTaps4(const float* line, int32_t size, int32_t at, const float* distances, float* taps, int n)
{
    const __m128 steps = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    for (int i = 0; i < n; i += 4)
    {
        const float r0 = static_cast<float>(at) - distances[i];
        const float base0 = std::floor(r0);
        int32_t first = static_cast<int32_t>(base0) - 1;
        if (first < 0) first += size;
        else if (first >= size) first -= size;
        const __m128 r = _mm_sub_ps(_mm_add_ps(_mm_set1_ps(static_cast<float>(at)), steps), _mm_loadu_ps(distances + i));
        const __m128 bases = lanes::roundDown(lanes::Float4 { r }).v;
        const bool straight = n - i >= 4 && at + 3 < size && first + 6 < size
                           && _mm_movemask_ps(_mm_cmpeq_ps(bases, _mm_add_ps(_mm_set1_ps(base0), steps))) == 0xF;
        if (straight)
        {
            _mm_storeu_ps(taps + i, hermite4(_mm_loadu_ps(line + first), _mm_loadu_ps(line + first + 1),
                                             _mm_loadu_ps(line + first + 2), _mm_loadu_ps(line + first + 3),
                                             _mm_sub_ps(r, bases)));
        }
        else
        {
            int32_t w = at;
            for (int k = i; k < std::min(n, i + 4); ++k)
            {
                taps[k] = hermiteNear(line, size, static_cast<float>(w) - distances[k]);
                if (++w == size) w = 0;
            }
        }
        at += 4;
        if (at >= size) at -= size;
    }
}

}  // namespace fernwood::dsp
