// Every voice's state-variable filter and gain over one chunk, two voices
// (left and right each) to a vector, into the mix in voice order; the
// coefficients exact where a cutoff holds still and from polynomials where it
// has just moved.

#include "engine/Engine.h"
#include "engine/RenderCall.h"

#include "dsp/FastMath.h"
#include "grain/Sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <emmintrin.h>

namespace velour
{

const dsp::SvfCoefficients& Engine::filterCoefficients(RenderScratch::FilterMemo& memo, int sample, float exponent, float damping)
{
    // A steady cutoff keeps its coefficients; a moving one costs a tangent,
    // shared with any other voice at the same cutoff on the same sample.
    if (exponent == memo.exponent && damping == memo.damping)
        return memo.coefficients;
    if (exponent != scratch.sampleExponent[sample])
    {
        scratch.sampleExponent[sample] = exponent;
        scratch.sampleCoefficients[sample] = dsp::svfCoefficients(std::exp2(exponent), damping, sampleRate);
    }
    memo.exponent = exponent;
    memo.damping = damping;
    memo.coefficients = scratch.sampleCoefficients[sample];
    return memo.coefficients;
}

namespace
{
// The left and right pair of voice sample i: two floats at pairs + 2 i.
inline __m128 twoPairs(const float* even, const float* odd, int i)
{
    const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(even + 2 * i));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(odd + 2 * i));
}
}  // namespace

void Engine::filterVoices(const CallValues& c, float* left, float* right, int n, const bool* rendered)
{
    // Voices that did not render read silence and add +0: with no gain and no
    // input their lanes stay at rest and leave the mix unchanged.
    const float* sums[kNumVoices];
    const float* gains[kNumVoices];
    // The coefficients a sample uses are exact where its exponent equals
    // the one before (the voice's own, or NaN for a voice that has just
    // started), and approximated where it has just moved: a rule of the
    // samples alone, so a render gives the same samples however it is split.
    bool allExact = true;
    bool followShared = c.fenv == 0.0f;
    for (int index = 0; index < kNumVoices; ++index)
    {
        sums[index] = rendered[index] ? scratch.voiceSumAt[index] : scratch.silentPairs;
        gains[index] = rendered[index] ? scratch.voiceGain[index] : scratch.silentPairs;
        if (!rendered[index])
            continue;
        allExact = allExact && scratch.exponentSteady[index] && scratch.voiceExponent[index][0] == scratch.lastExponent[index];
        // A voice that did not sound on the sample before cannot follow the shared rule.
        followShared = followShared && scratch.lastExponent[index] == scratch.lastSharedExponent;
    }
    for (int i = 0; i < n; ++i)
        scratch.sampleExponent[i] = std::numeric_limits<float>::quiet_NaN();  // no coefficients computed yet

    // The coefficients of voice `index` at sample i, by the rule; a silent
    // voice's lanes rest with all coefficients zero.
    static constexpr dsp::SvfCoefficients kRest { 16.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    const auto coefficientsAt = [&](int index, int i) -> dsp::SvfCoefficients {
        if (!rendered[index])
            return kRest;
        const float exponent = scratch.voiceExponent[index][i];
        const float before = i > 0 ? scratch.voiceExponent[index][i - 1] : scratch.lastExponent[index];
        if (exponent == before)
            return filterCoefficients(scratch.voiceFilter[index], i, exponent, c.damping);
        return dsp::svfApproximateCoefficients(exponent, c.damping, sampleRate);
    };

    // The shared exponent's coefficients by the same rule, for every sample
    // (the approximations four at a time, then the exact ones over them).
    const bool shared = !allExact && followShared;
    if (c.fenv == 0.0f)
    {
        if (shared)
        {
            for (int i = 0; i < n; i += 4)
                dsp::svfApproximateCoefficients4(scratch.sharedExponent + i, c.damping, sampleRate, scratch.sharedA1 + i, scratch.sharedA2 + i,
                                              scratch.sharedA3 + i);
            float before = scratch.lastSharedExponent;
            for (int i = 0; i < n; ++i)
            {
                if (scratch.sharedExponent[i] == before)
                {
                    const dsp::SvfCoefficients& k = filterCoefficients(scratch.sharedFilter, i, scratch.sharedExponent[i], c.damping);
                    scratch.sharedA1[i] = k.a1;
                    scratch.sharedA2[i] = k.a2;
                    scratch.sharedA3[i] = k.a3;
                }
                before = scratch.sharedExponent[i];
            }
        }
        scratch.lastSharedExponent = scratch.sharedExponent[n - 1];
    }
    else
    {
        scratch.lastSharedExponent = std::numeric_limits<float>::quiet_NaN();
    }

    __m128 s1[kNumVoices / 2];
    __m128 s2[kNumVoices / 2];
    for (int q = 0; q < kNumVoices / 2; ++q)
    {
        const float* even = voices[2 * q].filterState;
        const float* odd = voices[2 * q + 1].filterState;
        const bool e = rendered[2 * q];
        const bool o = rendered[2 * q + 1];
        s1[q] = _mm_setr_ps(e ? even[0] : 0.0f, e ? even[2] : 0.0f, o ? odd[0] : 0.0f, o ? odd[2] : 0.0f);
        s2[q] = _mm_setr_ps(e ? even[1] : 0.0f, e ? even[3] : 0.0f, o ? odd[1] : 0.0f, o ? odd[3] : 0.0f);
    }
    // Pairs of voices of which neither sounds would only add +0: skip them.
    int sounding[kNumVoices / 2];
    int pairCount = 0;
    for (int q = 0; q < kNumVoices / 2; ++q)
        if (rendered[2 * q] || rendered[2 * q + 1])
            sounding[pairCount++] = q;
    if (pairCount == 0)
    {
        // Nothing sounds: the mix is the +0 the loop below would store, and
        // no filter moves.
        std::fill(left, left + n, 0.0f);
        std::fill(right, right + n, 0.0f);
        std::fill(std::begin(scratch.lastExponent), std::end(scratch.lastExponent),
                  std::numeric_limits<float>::quiet_NaN());
        return;
    }

    // A shared moving cutoff sets the same coefficients in every lane
    // (silent lanes stay at rest whatever their coefficients).
    const auto run = [&](auto type) {
        constexpr dsp::FilterType kType = decltype(type)::value;
        dsp::SvfLanes lanes[kNumVoices / 2];
        if (allExact)
            for (int q = 0; q < kNumVoices / 2; ++q)
                lanes[q] = dsp::svfLanesOf(coefficientsAt(2 * q, 0), coefficientsAt(2 * q + 1, 0));
        const __m128 k4 = _mm_set1_ps(c.damping);
        for (int i = 0; i < n; ++i)
        {
            dsp::SvfLanes same;
            if (shared)
            {
                same = { _mm_set1_ps(scratch.sharedA1[i]), _mm_set1_ps(scratch.sharedA2[i]), _mm_set1_ps(scratch.sharedA3[i]), k4 };
            }
            else if (!allExact)
            {
                for (int q = 0; q < kNumVoices / 2; ++q)
                    lanes[q] = dsp::svfLanesOf(coefficientsAt(2 * q, i), coefficientsAt(2 * q + 1, i));
            }
            const __m128 norm = _mm_set1_ps(scratch.normTrack[i]);
            // The mix adds the voices in index order, each voice's left and
            // right in lanes 0 and 1.
            __m128 mix = _mm_setzero_ps();
            for (int p = 0; p < pairCount; ++p)
            {
                const int q = sounding[p];
                const __m128 x = _mm_mul_ps(norm, twoPairs(sums[2 * q], sums[2 * q + 1], i));
                const __m128 out = dsp::svfSample4<kType>(shared ? same : lanes[q], x, s1[q], s2[q]);
                const __m128 scaled = _mm_mul_ps(out, twoPairs(gains[2 * q], gains[2 * q + 1], i));
                mix = _mm_add_ps(mix, scaled);
                mix = _mm_add_ps(mix, _mm_movehl_ps(scaled, scaled));
            }
            _mm_store_ss(left + i, mix);
            _mm_store_ss(right + i, _mm_shuffle_ps(mix, mix, _MM_SHUFFLE(1, 1, 1, 1)));
        }
    };
    dsp::withFilterType(c.filterType, run);

    for (int q = 0; q < kNumVoices / 2; ++q)
    {
        alignas(16) float a[4];
        alignas(16) float b[4];
        _mm_store_ps(a, s1[q]);
        _mm_store_ps(b, s2[q]);
        for (int side = 0; side < 2; ++side)
        {
            const int index = 2 * q + side;
            if (!rendered[index])
                continue;
            float* state = voices[index].filterState;
            state[0] = a[2 * side];
            state[1] = b[2 * side];
            state[2] = a[2 * side + 1];
            state[3] = b[2 * side + 1];
        }
    }

    for (int index = 0; index < kNumVoices; ++index)
        scratch.lastExponent[index] = rendered[index] && !scratch.voiceFinished[index] ? scratch.voiceExponent[index][n - 1]
                                                                         : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace velour
