// The output stage: gain, the soft clipper and the peak of what leaves.

#include "engine/OutputStage.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

namespace velour
{

float softClip(float y)
{
    if (y > 3.0f)
        return 1.0f;
    if (y < -3.0f)
        return -1.0f;
    const float y2 = y * y;
    // Rounded in single precision the curve comes out one ulp above 1 for
    // |y| in about [2.983, 3): held to full scale (a NaN passes unchanged).
    return std::clamp(y * (27.0f + y2) / (27.0f + 9.0f * y2), -1.0f, 1.0f);
}

float outputStage(float* left, float* right, int n, float gain)
{
    float peak = 0.0f;
    int i = 0;
    // softClip() and the peak four samples at a time, the same operations
    // (and, like std::max, a peak that passes over a NaN).
    const __m128 gain4 = _mm_set1_ps(gain);
    const __m128 three = _mm_set1_ps(3.0f);
    const __m128 minusThree = _mm_set1_ps(-3.0f);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const auto clip = [&](__m128 y) {
        const __m128 y2 = _mm_mul_ps(y, y);
        const __m128 rounded = _mm_div_ps(_mm_mul_ps(y, _mm_add_ps(_mm_set1_ps(27.0f), y2)),
                                          _mm_add_ps(_mm_set1_ps(27.0f), _mm_mul_ps(_mm_set1_ps(9.0f), y2)));
        // Held to full scale as in softClip(); the bound comes first in
        // each so that a NaN passes unchanged.
        const __m128 curve = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_set1_ps(-1.0f), rounded));
        const __m128 high = _mm_cmpgt_ps(y, three);
        const __m128 low = _mm_cmplt_ps(y, minusThree);
        const __m128 limited = _mm_or_ps(_mm_and_ps(high, _mm_set1_ps(1.0f)), _mm_and_ps(low, _mm_set1_ps(-1.0f)));
        return _mm_or_ps(_mm_and_ps(_mm_or_ps(high, low), limited), _mm_andnot_ps(_mm_or_ps(high, low), curve));
    };
    __m128 peak4 = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
    {
        const __m128 l = clip(_mm_mul_ps(_mm_loadu_ps(left + i), gain4));
        const __m128 r = clip(_mm_mul_ps(_mm_loadu_ps(right + i), gain4));
        _mm_storeu_ps(left + i, l);
        _mm_storeu_ps(right + i, r);
        peak4 = _mm_max_ps(_mm_max_ps(_mm_and_ps(r, magnitude), _mm_and_ps(l, magnitude)), peak4);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, peak4);
    for (float lane : lanes)
        peak = std::max(peak, lane);
    for (; i < n; ++i)
    {
        left[i] = softClip(left[i] * gain);
        right[i] = softClip(right[i] * gain);
        peak = std::max(peak, std::max(std::fabs(left[i]), std::fabs(right[i])));
    }
    return peak;
}

}  // namespace velour
