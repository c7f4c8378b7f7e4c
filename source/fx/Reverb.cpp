// Feedback-delay-network reverb: see Reverb.h for the signal flow.
//
// Params::mode selects a voicing. The synth only ever asks for mode 2, so
// there is a single voicing and every mode runs it; a mode that is not 2 is
// not an error and sounds the same.
//
// A call runs one of three ways, all with the same arithmetic per sample:
// runSamples() walks the signal flow sample by sample; runBlock() takes a
// block through one stage after another (pre-delay, low cut, each all-pass,
// the tank's reads, the loop, the output), which the processor can overlap
// far better, and vector units can take four samples or lines at a time;
// runSilent() steps only the modulation and the smoothing while the reverb
// holds nothing and receives nothing. The modulation's sine and the limiter's
// tanh come from polynomials (within 2e-7) rather than the library.

#include "fx/Reverb.h"
#include "dsp/Constants.h"
#include "dsp/DelayRead.h"
#include "dsp/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

// The tank's modulation, reads and loop also come eight lanes wide
// (dsp/WideVectors.h): the same operations, lane for lane.
#include <immintrin.h>

namespace fernwood::reverb
{

namespace
{
using dsp::kTwoPi;
using dsp::hermiteNear;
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
    const __m128 tanhT = fastmath::tanhOfLimited4(t);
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
        const __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(fastmath::sinTwoPi8(phase), depth8), nominal), two);
        _mm256_storeu_ps(distances[i], _mm256_min_ps(_mm256_max_ps(d, one), longest8));
    }
    _mm256_storeu_ps(phases, phase);
}

// One line's taps for n samples, eight at a time: `values` holds the read
// distances and receives the line outputs. While the distance moves by less
// than a sample the taps of consecutive samples are consecutive, one load
// each; elsewhere (and around the buffer's end) sample by sample.
FERNWOOD_AVX2 void lineTaps8(const float* data, int32_t size, int32_t index, float* values, int n)
{
    const __m256 steps = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    const __m256 eight = _mm256_set1_ps(8.0f);
    const __m256 sizeF = _mm256_set1_ps(static_cast<float>(size));
    int32_t at = index;
    __m256 atF = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(index)), steps);  // at + 0..7, unwrapped
    int32_t first = -1;     // where the four taps of this group's first sample start
    __m256 expected = atF;  // first + 1 + 0..7 as floats: the floors the group should have
    for (int i = 0; i < n; i += 8)
    {
        const __m256 pos = _mm256_sub_ps(atF, _mm256_loadu_ps(values + i));
        const __m256 bases = fastmath::floor8(pos);
        const bool straight = n - i >= 8 && at + 7 < size && first >= 0 && first + 10 < size
                           && _mm256_movemask_ps(_mm256_cmp_ps(bases, expected, _CMP_EQ_OQ)) == 0xFF;
        if (straight)
        {
            _mm256_storeu_ps(values + i, dsp::hermite8(_mm256_loadu_ps(data + first), _mm256_loadu_ps(data + first + 1),
                                                  _mm256_loadu_ps(data + first + 2), _mm256_loadu_ps(data + first + 3),
                                                  _mm256_sub_ps(pos, bases)));
        }
        else
        {
            const float base0 = std::floor(static_cast<float>(at) - values[i]);
            int32_t w = at;
            for (int k = i; k < std::min(n, i + 8); ++k)
            {
                values[k] = hermiteNear(data, size, static_cast<float>(w) - values[k]);
                if (++w == size) w = 0;
            }
            first = static_cast<int32_t>(base0) - 1;
            if (first < 0) first += size;
            expected = _mm256_add_ps(_mm256_set1_ps(base0), steps);
        }
        at += 8;
        atF = _mm256_add_ps(atF, eight);
        first += 8;
        expected = _mm256_add_ps(expected, eight);
        if (at >= size)
        {
            at -= size;
            atF = _mm256_sub_ps(atF, sizeF);
            first = -1;
        }
        else if (first >= size)
        {
            first = -1;
        }
    }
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

// One-sample Schroeder all-pass through `stage`.
inline float allPass(Engine::DelayBuffer& stage, int32_t length, float x)
{
    float& stored = stage.data[static_cast<size_t>(stage.index)];
    const float out = stored - Engine::kDiffusion * x;
    stored = x + Engine::kDiffusion * out;
    if (++stage.index == length) stage.index = 0;
    return out;
}
}  // namespace

float Engine::loopGain(int j, float decay)
{
    const float rt60 = limitTo(decay, 0.2f, 20.0f);
    // 10^(-3 L / RT60): each pass through a line of L seconds loses its share of 60 dB.
    return std::pow(10.0f, -3.0f * kLineSeconds[j] / rt60);
}

int32_t Engine::diffuserLength(int stage, bool rightChannel, float rate)
{
    // Multiplied in this order in single precision; the lengths are fixed tables
    // and a different rounding order could move one by a sample.
    const float k = rightChannel ? kRightDiffuserScale : 1.0f;
    const auto length = static_cast<int32_t>(k * kDiffuserMs[stage] * 0.001f * rate);
    return std::max<int32_t>(1, length);
}

float Engine::sat(float v)
{
    const float magnitude = std::fabs(v);
    if (magnitude < 1.5f)
        return v;
    const float limited = 1.5f + 0.5f * fastmath::tanhOfPositive(2.0f * (magnitude - 1.5f));
    return v < 0.0f ? -limited : limited;
}

void Engine::mixLines(float* x)
{
    // Three butterfly passes give the natural (Sylvester) order.
    for (int span = 1; span < kLines; span *= 2)
        for (int block = 0; block < kLines; block += 2 * span)
            for (int k = block; k < block + span; ++k)
            {
                const float a = x[k];
                const float b = x[k + span];
                x[k] = a + b;
                x[k + span] = a - b;
            }
    for (int k = 0; k < kLines; ++k)
        x[k] *= kInvSqrt8;
}

void Engine::prepare(double newSampleRate, int maxBlock)
{
    sampleRate = static_cast<float>(newSampleRate);

    const auto predelaySize = static_cast<size_t>(kPredelayLineSeconds * newSampleRate) + 4;
    for (auto& line : predelayLine)
    {
        line.data.assign(predelaySize, 0.0f);
        line.index = 0;
    }
    for (int channel = 0; channel < 2; ++channel)
        for (int stage = 0; stage < kDiffuserStages; ++stage)
        {
            auto& allPassBuffer = diffuser[channel][stage];
            allPassBuffer.data.assign(static_cast<size_t>(diffuserLength(stage, channel == 1, sampleRate)), 0.0f);
            allPassBuffer.index = 0;
        }
    const auto tankSize = static_cast<size_t>(kTankLineSeconds * newSampleRate) + 4;
    for (auto& line : tankLine)
    {
        line.data.assign(tankSize, 0.0f);
        line.index = 0;
    }
    std::fill(std::begin(dampState), std::end(dampState), 0.0f);
    std::fill(std::begin(lowCutState), std::end(lowCutState), 0.0f);
    scratchLength = std::max(64, maxBlock);
    firstRun = true;
    silentSamples = int64_t { 1 } << 40;  // every buffer holds zeros
}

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

void Engine::run(float* left, float* right, int n, const Params& p)
{
    if (tankLine[0].data.empty())
        return;  // never prepared: there is nothing to run on

    const float sr = sampleRate;
    CallValues c;

    c.inTarget = (!p.freeze && p.enabled) ? 1.0f : 0.0f;
    c.freezeTarget = p.freeze ? 1.0f : 0.0f;
    c.outTarget = std::pow(10.0f, limitTo(p.outputDb, -36.0f, 12.0f) / 20.0f);
    c.mixTarget = limitTo(p.mix, 0.0f, 1.0f);
    c.widthTarget = limitTo(p.width, 0.0f, 1.5f);
    c.enabledTarget = p.enabled ? 1.0f : 0.0f;
    // The +1 compensates for reading after the write: a read distance of d
    // returns the sample written d - 1 samples earlier. Divided by 1000 rather
    // than multiplied by 0.001 so whole-sample pre-delays are exact.
    c.predelayTarget = limitTo(p.predelayMs, 0.0f, 250.0f) * sr / 1000.0f + 1.0f;

    if (firstRun)
    {
        // No fade-in and no pre-delay glide after a preparation.
        inGain = c.inTarget;
        freezeAmt = c.freezeTarget;
        outGain = c.outTarget;
        mixAmt = c.mixTarget;
        widthAmt = c.widthTarget;
        enabledAmt = c.enabledTarget;
        predelaySamples = c.predelayTarget;
        firstRun = false;
    }
    if (n <= 0)
        return;

    for (int j = 0; j < kLines; ++j)
    {
        c.gain[j] = loopGain(j, p.decay);
        c.nominalDelay[j] = sr * kLineSeconds[j];
        c.lfoIncrement[j] = kModHz[j] / sr;
    }
    c.k20 = 1.0f - std::exp(-1.0f / (0.02f * sr));
    c.k100 = 1.0f - std::exp(-1.0f / (0.1f * sr));
    c.kDamp = 1.0f - std::exp(-kTwoPi * std::min(1500.0f * std::pow(10.0f, p.brightness), 0.45f * sr) / sr);
    c.kCut = 1.0f - std::exp(-kTwoPi * limitTo(p.lowCutHz, 20.0f, 600.0f) / sr);
    c.depth = p.modDepth * kModDepthSeconds * sr;

    c.predelaySize = static_cast<int32_t>(predelayLine[0].data.size());
    c.tankSize = static_cast<int32_t>(tankLine[0].data.size());
    c.longestPredelay = static_cast<float>(c.predelaySize - 4);
    c.longestTankRead = static_cast<float>(c.tankSize - 4);
    int32_t shortestStage = c.tankSize;
    for (int channel = 0; channel < 2; ++channel)
        for (int stage = 0; stage < kDiffuserStages; ++stage)
        {
            c.diffuserSize[channel][stage] = static_cast<int32_t>(diffuser[channel][stage].data.size());
            shortestStage = std::min(shortestStage, c.diffuserSize[channel][stage]);
        }

    // Nothing in, nothing stored: every buffer has held only zeros for longer
    // than it is long, the filters rest at zero and the input stays off. Only
    // the modulation, the smoothing and the write positions move on.
    int32_t longestBuffer = std::max(c.predelaySize, c.tankSize);
    for (int channel = 0; channel < 2; ++channel)
        for (int stage = 0; stage < kDiffuserStages; ++stage)
            longestBuffer = std::max(longestBuffer, c.diffuserSize[channel][stage]);
    bool restful = silentSamples >= longestBuffer && c.inTarget == 0.0f && inGain == 0.0f;
    for (float v : dampState)
        restful = restful && v == 0.0f;
    for (float v : lowCutState)
        restful = restful && v == 0.0f;
    for (int i = 0; restful && i < n; ++i)
        restful = std::isfinite(left[i]) && (right == nullptr || std::isfinite(right[i]));  // 0 * inf would be NaN
    if (restful)
    {
        runSilent(left, right, n, c);
        return;
    }

    // The staged path needs the lines to share their write position (they
    // always do: they are prepared together and advance together) and blocks
    // no longer than the shortest all-pass, so that no all-pass reads within
    // a block what it wrote within it. The tank's shortest loop is far longer.
    bool together = predelayLine[1].index == predelayLine[0].index;
    for (const DelayBuffer& line : tankLine)
        together = together && line.index == tankLine[0].index;
    if (together)
    {
        const int block = std::min(kBlock, static_cast<int>(shortestStage));
        for (int done = 0; done < n; done += block)
        {
            const int m = std::min(block, n - done);
            runBlock(left + done, right != nullptr ? right + done : nullptr, m, c);
        }
        return;
    }
    runSamples(left, right, n, c);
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

void Engine::runSilent(float* left, float* right, int n, const CallValues& c)
{
    // The per-sample updates of runSamples() that do not involve the buffers.
    for (int i = 0; i < n; ++i)
    {
        predelaySamples += (c.predelayTarget - predelaySamples) * c.k100;
        for (int j = 0; j < kLines; ++j)
        {
            lfoPhase[j] += c.lfoIncrement[j];
            if (lfoPhase[j] >= 1.0f) lfoPhase[j] -= 1.0f;
        }
        freezeAmt += (c.freezeTarget - freezeAmt) * c.k20;
        // Silent taps give a wet signal of exactly zero.
        mixOutput(left, right, i, 0.0f, 0.0f, c);
    }
    const auto advance = [n](DelayBuffer& buffer, int32_t size) {
        buffer.index = static_cast<int32_t>((static_cast<int64_t>(buffer.index) + n) % size);
    };
    for (DelayBuffer& line : predelayLine)
        advance(line, c.predelaySize);
    for (int channel = 0; channel < 2; ++channel)
        for (int stage = 0; stage < kDiffuserStages; ++stage)
            advance(diffuser[channel][stage], c.diffuserSize[channel][stage]);
    for (DelayBuffer& line : tankLine)
        advance(line, c.tankSize);
    silentSamples = std::min<int64_t>(silentSamples + n, int64_t { 1 } << 40);
}

void Engine::runSamples(float* left, float* right, int n, const CallValues& c)
{
    for (int i = 0; i < n; ++i)
    {
        inGain += (c.inTarget - inGain) * c.k20;
        predelaySamples += (c.predelayTarget - predelaySamples) * c.k100;

        const float x[2] = { left[i] * inGain, (right != nullptr ? right[i] : left[i]) * inGain };
        bool silent = x[0] == 0.0f && x[1] == 0.0f;

        // Pre-delay, low cut and diffusion, per channel.
        const float predelayRead = limitTo(predelaySamples, 1.0f, c.longestPredelay);
        float diffused[2];
        for (int channel = 0; channel < 2; ++channel)
        {
            DelayBuffer& line = predelayLine[channel];
            line.data[static_cast<size_t>(line.index)] = x[channel];
            if (++line.index == c.predelaySize) line.index = 0;
            float y = hermiteNear(line.data.data(), c.predelaySize, static_cast<float>(line.index) - predelayRead);

            float& lp1 = lowCutState[2 * channel];
            float& lp2 = lowCutState[2 * channel + 1];
            lp1 += (y - lp1) * c.kCut;
            y -= lp1;
            lp2 += (y - lp2) * c.kCut;
            y -= lp2;

            for (int stage = 0; stage < kDiffuserStages; ++stage)
            {
                DelayBuffer& allPassBuffer = diffuser[channel][stage];
                silent = silent && y == 0.0f && allPassBuffer.data[static_cast<size_t>(allPassBuffer.index)] == 0.0f;
                y = allPass(allPassBuffer, c.diffuserSize[channel][stage], y);
            }
            diffused[channel] = y;
        }

        // Tank read: modulated, damped line outputs scaled by their loop gains.
        // With freeze the damping and the loss are crossfaded away.
        float o[kLines], fb[kLines];
        for (int j = 0; j < kLines; ++j)
        {
            lfoPhase[j] += c.lfoIncrement[j];
            if (lfoPhase[j] >= 1.0f) lfoPhase[j] -= 1.0f;
            const float d = limitTo(fastmath::sinTwoPi(lfoPhase[j]) * c.depth + c.nominalDelay[j] + 2.0f, 1.0f, c.longestTankRead);
            o[j] = hermiteNear(tankLine[j].data.data(), c.tankSize, static_cast<float>(tankLine[j].index) - d);
            dampState[j] += (o[j] - dampState[j]) * c.kDamp;
            fb[j] = (dampState[j] + freezeAmt * (o[j] - dampState[j])) * (c.gain[j] + freezeAmt * (1.0f - c.gain[j]));
        }

        mixLines(fb);

        for (int j = 0; j < kLines; ++j)
        {
            const float v = sat(fb[j] + kInjectionGain * kInjectionSign[j] * diffused[j & 1]);
            silent = silent && v == 0.0f && dampState[j] == 0.0f;
            DelayBuffer& line = tankLine[j];
            line.data[static_cast<size_t>(line.index)] = v;
            if (++line.index == c.tankSize) line.index = 0;
        }
        silentSamples = silent ? std::min<int64_t>(silentSamples + 1, int64_t { 1 } << 40) : 0;

        // Wet taps from the raw line outputs, so the damping is heard only through the loop.
        const float eL = kWetTap * (o[0] - o[2] + o[4] - o[6]);
        const float eR = kWetTap * (o[1] - o[3] + o[5] - o[7]);

        freezeAmt += (c.freezeTarget - freezeAmt) * c.k20;
        mixOutput(left, right, i, eL, eR, c);
    }
}

void Engine::runBlock(float* left, float* right, int n, const CallValues& c)
{
    // ---- Inputs, with the gains each sample sees. A smoothed value whose
    // next step would not move it stays put for the whole block.
    float* const inL = blockLeft;
    float* const inR = blockRight;
    const auto settled = [](float value, float target, float factor) {
        return value + (target - value) * factor == value;
    };
    const bool steadyInput = settled(inGain, c.inTarget, c.k20) && settled(predelaySamples, c.predelayTarget, c.k100)
                          && settled(freezeAmt, c.freezeTarget, c.k20);
    if (steadyInput)
    {
        const float* rightIn = right != nullptr ? right : left;
        for (int i = 0; i < n; ++i)
        {
            inL[i] = left[i] * inGain;
            inR[i] = rightIn[i] * inGain;
        }
        std::fill(blockPredelay, blockPredelay + n, limitTo(predelaySamples, 1.0f, c.longestPredelay));
        std::fill(blockFreeze, blockFreeze + n, freezeAmt);
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            inGain += (c.inTarget - inGain) * c.k20;
            predelaySamples += (c.predelayTarget - predelaySamples) * c.k100;
            inL[i] = left[i] * inGain;
            inR[i] = (right != nullptr ? right[i] : left[i]) * inGain;
            blockPredelay[i] = limitTo(predelaySamples, 1.0f, c.longestPredelay);
            // The tank sees the freeze amount before this sample's step.
            blockFreeze[i] = freezeAmt;
            freezeAmt += (c.freezeTarget - freezeAmt) * c.k20;
        }
    }
    uint32_t written = 0;  // the bits of everything written, to know silence
    const auto bitsOf = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };

    // ---- Pre-delay. With a steady read distance of more than two samples
    // the block is written first and read after, four samples at a time
    // from four neighbouring taps; a shorter pre-delay reads what this very
    // block wrote and goes sample by sample.
    {
        float* dataL = predelayLine[0].data.data();
        float* dataR = predelayLine[1].data.data();
        const int32_t size = c.predelaySize;
        int32_t index = predelayLine[0].index;
        const float distance = blockPredelay[0];
        if (steadyInput && distance > 2.0f)
        {
            const int32_t start = index;
            for (int i = 0; i < n; ++i)
            {
                dataL[index] = inL[i];
                dataR[index] = inR[i];
                written |= bitsOf(inL[i]) | bitsOf(inR[i]);
                if (++index == size) index = 0;
            }
            int32_t at = start;  // the read of sample i comes after the write advanced the index
            for (int i = 0; i < n; i += 4)
            {
                int32_t at0 = at + 1;
                if (at0 >= size) at0 -= size;
                const float pos0 = static_cast<float>(at0) - distance;
                const float base0 = std::floor(pos0);
                int32_t first = static_cast<int32_t>(base0) - 1;
                if (first < 0) first += size;
                // Four samples whose taps run on, one step apart, without a wrap.
                const __m128 steps = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
                const __m128 pos = _mm_sub_ps(_mm_add_ps(_mm_set1_ps(static_cast<float>(at0)), steps),
                                              _mm_set1_ps(distance));
                const __m128 bases = fastmath::floor4(pos);
                const bool straight = n - i >= 4 && at0 + 3 < size && first + 6 < size
                                   && _mm_movemask_ps(_mm_cmpeq_ps(bases, _mm_add_ps(_mm_set1_ps(base0), steps))) == 0xF;
                if (straight)
                {
                    const __m128 t = _mm_sub_ps(pos, bases);
                    _mm_storeu_ps(inL + i, dsp::hermite4(_mm_loadu_ps(dataL + first), _mm_loadu_ps(dataL + first + 1),
                                                    _mm_loadu_ps(dataL + first + 2), _mm_loadu_ps(dataL + first + 3), t));
                    _mm_storeu_ps(inR + i, dsp::hermite4(_mm_loadu_ps(dataR + first), _mm_loadu_ps(dataR + first + 1),
                                                    _mm_loadu_ps(dataR + first + 2), _mm_loadu_ps(dataR + first + 3), t));
                    at += 4;
                    if (at >= size) at -= size;
                    continue;
                }
                for (int k = i; k < std::min(n, i + 4); ++k)
                {
                    if (++at == size) at = 0;
                    const float pos = static_cast<float>(at) - distance;
                    inL[k] = hermiteNear(dataL, size, pos);
                    inR[k] = hermiteNear(dataR, size, pos);
                }
            }
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                dataL[index] = inL[i];
                dataR[index] = inR[i];
                written |= bitsOf(inL[i]) | bitsOf(inR[i]);
                if (++index == size) index = 0;
                const float pos = static_cast<float>(index) - blockPredelay[i];
                inL[i] = hermiteNear(dataL, size, pos);
                inR[i] = hermiteNear(dataR, size, pos);
            }
        }
        predelayLine[0].index = index;
        predelayLine[1].index = index;
    }

    // ---- Low cut: two one-poles per channel.
    {
        float lp1L = lowCutState[0], lp2L = lowCutState[1], lp1R = lowCutState[2], lp2R = lowCutState[3];
        for (int i = 0; i < n; ++i)
        {
            float y = inL[i];
            lp1L += (y - lp1L) * c.kCut;
            y -= lp1L;
            lp2L += (y - lp2L) * c.kCut;
            inL[i] = y - lp2L;
            y = inR[i];
            lp1R += (y - lp1R) * c.kCut;
            y -= lp1R;
            lp2R += (y - lp2R) * c.kCut;
            inR[i] = y - lp2R;
        }
        lowCutState[0] = lp1L;
        lowCutState[1] = lp2L;
        lowCutState[2] = lp1R;
        lowCutState[3] = lp2R;
    }

    // ---- Diffusion, one all-pass at a time over the whole block: the block
    // is shorter than any all-pass, so every read is of an earlier block.
    const __m128 g = _mm_set1_ps(kDiffusion);
    __m128i writtenBits = _mm_setzero_si128();
    for (int channel = 0; channel < 2; ++channel)
    {
        float* y = channel == 0 ? inL : inR;
        for (int stage = 0; stage < kDiffuserStages; ++stage)
        {
            DelayBuffer& buffer = diffuser[channel][stage];
            const int32_t size = c.diffuserSize[channel][stage];
            float* data = buffer.data.data();
            int32_t index = buffer.index;
            for (int i = 0; i < n;)
            {
                // Up to the buffer's end, then around.
                const int span = std::min(n - i, static_cast<int>(size - index));
                int k = 0;
                for (; k + 4 <= span; k += 4)
                {
                    const __m128 x = _mm_loadu_ps(y + i + k);
                    const __m128 stored = _mm_loadu_ps(data + index + k);
                    const __m128 out = _mm_sub_ps(stored, _mm_mul_ps(g, x));
                    const __m128 kept = _mm_add_ps(x, _mm_mul_ps(g, out));
                    _mm_storeu_ps(data + index + k, kept);
                    _mm_storeu_ps(y + i + k, out);
                    writtenBits = _mm_or_si128(writtenBits, _mm_castps_si128(kept));
                }
                for (; k < span; ++k)
                {
                    float& stored = data[index + k];
                    const float out = stored - kDiffusion * y[i + k];
                    stored = y[i + k] + kDiffusion * out;
                    written |= bitsOf(stored);
                    y[i + k] = out;
                }
                i += span;
                index += span;
                if (index == size) index = 0;
            }
            buffer.index = index;
        }
    }

    // ---- Tank, sample by sample across its eight lines.
    __m128 phaseLo = _mm_loadu_ps(lfoPhase);
    __m128 phaseHi = _mm_loadu_ps(lfoPhase + 4);
    __m128 dampLo = _mm_loadu_ps(dampState);
    __m128 dampHi = _mm_loadu_ps(dampState + 4);
    const __m128 incrementLo = _mm_load_ps(c.lfoIncrement);
    const __m128 incrementHi = _mm_load_ps(c.lfoIncrement + 4);
    const __m128 nominalLo = _mm_load_ps(c.nominalDelay);
    const __m128 nominalHi = _mm_load_ps(c.nominalDelay + 4);
    const __m128 gainLo = _mm_load_ps(c.gain);
    const __m128 gainHi = _mm_load_ps(c.gain + 4);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 depth4 = _mm_set1_ps(c.depth);
    const __m128 longest4 = _mm_set1_ps(c.longestTankRead);
    const __m128 damp4 = _mm_set1_ps(c.kDamp);
    const __m128 invSqrt8 = _mm_set1_ps(kInvSqrt8);
    const __m128 knee = _mm_set1_ps(1.5f);
    const __m128 magnitudeMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    // kInjectionGain * kInjectionSign[j], for lines 0..3 and again 4..7.
    const __m128 injectionLo = _mm_setr_ps(kInjectionGain * kInjectionSign[0], kInjectionGain * kInjectionSign[1],
                                           kInjectionGain * kInjectionSign[2], kInjectionGain * kInjectionSign[3]);
    const __m128 injectionHi = _mm_setr_ps(kInjectionGain * kInjectionSign[4], kInjectionGain * kInjectionSign[5],
                                           kInjectionGain * kInjectionSign[6], kInjectionGain * kInjectionSign[7]);
    float* tankData[kLines];
    for (int j = 0; j < kLines; ++j)
        tankData[j] = tankLine[j].data.data();
    int32_t index = tankLine[0].index;
    __m128i tankBits = _mm_setzero_si128();
    __m128 dampBits = _mm_setzero_ps();

    // First every read of the block, then every write: no read of a block
    // can reach a sample written in it (the shortest loop is some 1400
    // samples, the block shorter than the shortest all-pass). The reads take
    // passes of their own: each sample's eight modulated read distances,
    // those turned line by line, then each line's taps four samples at a
    // time, and the outputs turned back into samples. (Values moved from
    // vector registers into addresses at once stall the processor; out of a
    // finished pass they load freely.)
    const bool wide = fernwood::wideVectors();
    if (wide)
    {
        modulatedDistances8(lfoPhase, c.lfoIncrement, c.nominalDelay, c.depth, c.longestTankRead, blockTaps, n);
        phaseLo = _mm_loadu_ps(lfoPhase);
        phaseHi = _mm_loadu_ps(lfoPhase + 4);
    }
    for (int i = 0; i < n && !wide; ++i)
    {
        phaseLo = _mm_add_ps(phaseLo, incrementLo);
        phaseHi = _mm_add_ps(phaseHi, incrementHi);
        phaseLo = _mm_sub_ps(phaseLo, _mm_and_ps(_mm_cmpge_ps(phaseLo, one), one));
        phaseHi = _mm_sub_ps(phaseHi, _mm_and_ps(_mm_cmpge_ps(phaseHi, one), one));
        // The read distance, as limitTo() bounds it (no NaN can arise here).
        _mm_store_ps(blockTaps[i], _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(fastmath::sinTwoPi4(phaseLo), depth4),
                                                                               nominalLo),
                                                                    two),
                                                         one),
                                              longest4));
        _mm_store_ps(blockTaps[i] + 4, _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(fastmath::sinTwoPi4(phaseHi), depth4),
                                                                                   nominalHi),
                                                                        two),
                                                             one),
                                                  longest4));
    }
    // Rows (a sample's eight lines) into columns (a line's samples), and back.
    const auto turn = [n](const float (*rows)[kLines], float (*columns)[kBlock + 8]) {
        for (int i = 0; i < n; i += 4)
            for (int half = 0; half < kLines; half += 4)
            {
                __m128 r0 = _mm_load_ps(rows[i] + half);
                __m128 r1 = _mm_load_ps(rows[i + 1] + half);
                __m128 r2 = _mm_load_ps(rows[i + 2] + half);
                __m128 r3 = _mm_load_ps(rows[i + 3] + half);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(columns[half] + i, r0);
                _mm_storeu_ps(columns[half + 1] + i, r1);
                _mm_storeu_ps(columns[half + 2] + i, r2);
                _mm_storeu_ps(columns[half + 3] + i, r3);
            }
    };
    turn(blockTaps, lineValues);

    // Each line's four taps for four samples at a time: while the distance
    // moves by less than a sample the taps of consecutive samples are
    // consecutive, one load each. The first tap is carried along, as an
    // integer for the loads and as a float to check it against the computed
    // positions, so that nothing moves between the two register files but
    // the one check.
    const __m128 steps = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 four = _mm_set1_ps(4.0f);
    const __m128 tankSizeF = _mm_set1_ps(static_cast<float>(c.tankSize));
    if (wide)
        for (int j = 0; j < kLines; ++j)
            lineTaps8(tankData[j], c.tankSize, index, lineValues[j], n);
    for (int j = 0; j < kLines && !wide; ++j)
    {
        const float* data = tankData[j];
        float* values = lineValues[j];  // distances in, line outputs out
        int32_t at = index;
        __m128 atF = _mm_add_ps(_mm_set1_ps(static_cast<float>(index)), steps);  // at + 0..3, unwrapped
        int32_t first = -1;        // where the four taps of this group's first sample start
        __m128 expected = atF;     // first + 1 + 0..3 as floats: the floors the group should have
        for (int i = 0; i < n; i += 4)
        {
            const __m128 pos = _mm_sub_ps(atF, _mm_loadu_ps(values + i));
            const __m128 bases = fastmath::floor4(pos);
            const bool straight = n - i >= 4 && at + 3 < c.tankSize && first >= 0 && first + 6 < c.tankSize
                               && _mm_movemask_ps(_mm_cmpeq_ps(bases, expected)) == 0xF;
            if (straight)
            {
                _mm_storeu_ps(values + i, dsp::hermite4(_mm_loadu_ps(data + first), _mm_loadu_ps(data + first + 1),
                                                   _mm_loadu_ps(data + first + 2), _mm_loadu_ps(data + first + 3),
                                                   _mm_sub_ps(pos, bases)));
            }
            else
            {
                // Sample by sample, and the carried tap found afresh.
                const float base0 = std::floor(static_cast<float>(at) - values[i]);
                int32_t w = at;
                for (int k = i; k < std::min(n, i + 4); ++k)
                {
                    values[k] = hermiteNear(data, c.tankSize, static_cast<float>(w) - values[k]);
                    if (++w == c.tankSize) w = 0;
                }
                first = static_cast<int32_t>(base0) - 1;
                if (first < 0) first += c.tankSize;
                expected = _mm_add_ps(_mm_set1_ps(base0), steps);
            }
            at += 4;
            atF = _mm_add_ps(atF, four);
            first += 4;
            expected = _mm_add_ps(expected, four);
            if (at >= c.tankSize)
            {
                at -= c.tankSize;
                atF = _mm_sub_ps(atF, tankSizeF);
                first = -1;  // find it afresh after the wrap
            }
            else if (first >= c.tankSize)
            {
                first = -1;
            }
        }
    }
    for (int i = 0; i < n; i += 4)
        for (int half = 0; half < kLines; half += 4)
        {
            __m128 c0 = _mm_loadu_ps(lineValues[half] + i);
            __m128 c1 = _mm_loadu_ps(lineValues[half + 1] + i);
            __m128 c2 = _mm_loadu_ps(lineValues[half + 2] + i);
            __m128 c3 = _mm_loadu_ps(lineValues[half + 3] + i);
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            _mm_store_ps(blockTaps[i] + half, c0);
            _mm_store_ps(blockTaps[i + 1] + half, c1);
            _mm_store_ps(blockTaps[i + 2] + half, c2);
            _mm_store_ps(blockTaps[i + 3] + half, c3);
        }

    // Wet taps from the raw line outputs (so the damping is heard only
    // through the loop), four samples at a time from the lines' columns.
    for (int i = 0; i < n; i += 4)
    {
        const __m128 wet = _mm_set1_ps(kWetTap);
        _mm_storeu_ps(blockWetL + i, _mm_mul_ps(wet, _mm_sub_ps(_mm_add_ps(_mm_sub_ps(_mm_loadu_ps(lineValues[0] + i),
                                                                                      _mm_loadu_ps(lineValues[2] + i)),
                                                                           _mm_loadu_ps(lineValues[4] + i)),
                                                                _mm_loadu_ps(lineValues[6] + i))));
        _mm_storeu_ps(blockWetR + i, _mm_mul_ps(wet, _mm_sub_ps(_mm_add_ps(_mm_sub_ps(_mm_loadu_ps(lineValues[1] + i),
                                                                                      _mm_loadu_ps(lineValues[3] + i)),
                                                                           _mm_loadu_ps(lineValues[5] + i)),
                                                                _mm_loadu_ps(lineValues[7] + i))));
    }

    // The loop itself, sample by sample: damping, loss, the Hadamard mix and
    // the injection. The new line values go to rows first and into the lines
    // afterwards, a line at a time.
    // Without freeze (exactly 0), (d + 0 (o - d)) (g + 0 (1 - g)) is d g.
    const bool thawed = steadyInput && blockFreeze[0] == 0.0f;
    if (wide)
    {
        written |= tankLoop8(blockTaps, inL, inR, blockFreeze, thawed, c.gain, c.kDamp, dampState, n);
        dampLo = _mm_loadu_ps(dampState);
        dampHi = _mm_loadu_ps(dampState + 4);
    }
    for (int i = 0; i < n && !wide; ++i)
    {
        const __m128 oLo = _mm_load_ps(blockTaps[i]);
        const __m128 oHi = _mm_load_ps(blockTaps[i] + 4);
        dampLo = _mm_add_ps(dampLo, _mm_mul_ps(_mm_sub_ps(oLo, dampLo), damp4));
        dampHi = _mm_add_ps(dampHi, _mm_mul_ps(_mm_sub_ps(oHi, dampHi), damp4));
        __m128 fbLo, fbHi;
        if (thawed)
        {
            fbLo = _mm_mul_ps(dampLo, gainLo);
            fbHi = _mm_mul_ps(dampHi, gainHi);
        }
        else
        {
            const __m128 freeze4 = _mm_set1_ps(blockFreeze[i]);
            fbLo = _mm_mul_ps(_mm_add_ps(dampLo, _mm_mul_ps(freeze4, _mm_sub_ps(oLo, dampLo))),
                              _mm_add_ps(gainLo, _mm_mul_ps(freeze4, _mm_sub_ps(one, gainLo))));
            fbHi = _mm_mul_ps(_mm_add_ps(dampHi, _mm_mul_ps(freeze4, _mm_sub_ps(oHi, dampHi))),
                              _mm_add_ps(gainHi, _mm_mul_ps(freeze4, _mm_sub_ps(one, gainHi))));
        }
        mixLines4(fbLo, fbHi);
        fbLo = _mm_mul_ps(fbLo, invSqrt8);
        fbHi = _mm_mul_ps(fbHi, invSqrt8);

        const __m128 diffusedPairs = _mm_setr_ps(inL[i], inR[i], inL[i], inR[i]);
        const __m128 vLo = _mm_add_ps(fbLo, _mm_mul_ps(injectionLo, diffusedPairs));
        const __m128 vHi = _mm_add_ps(fbHi, _mm_mul_ps(injectionHi, diffusedPairs));
        // The limiter only acts from 1.5 on, which the loop rarely reaches.
        const __m128 loud = _mm_or_ps(_mm_cmpge_ps(_mm_and_ps(vLo, magnitudeMask), knee),
                                      _mm_cmpge_ps(_mm_and_ps(vHi, magnitudeMask), knee));
        const bool anyLoud = _mm_movemask_ps(loud) != 0;
        _mm_store_ps(blockTaps[i], anyLoud ? sat4(vLo) : vLo);
        _mm_store_ps(blockTaps[i] + 4, anyLoud ? sat4(vHi) : vHi);
        tankBits = _mm_or_si128(tankBits, _mm_or_si128(_mm_castps_si128(vLo), _mm_castps_si128(vHi)));
    }
    turn(blockTaps, lineValues);
    for (int j = 0; j < kLines; ++j)
    {
        // From the write position on, around the end if need be.
        const int32_t before = std::min(n, static_cast<int>(c.tankSize - index));
        std::memcpy(tankData[j] + index, lineValues[j], sizeof(float) * static_cast<size_t>(before));
        std::memcpy(tankData[j], lineValues[j] + before, sizeof(float) * static_cast<size_t>(n - before));
    }
    index += n;
    if (index >= c.tankSize) index -= c.tankSize;
    dampBits = _mm_or_ps(dampLo, dampHi);
    _mm_storeu_ps(lfoPhase, phaseLo);
    _mm_storeu_ps(lfoPhase + 4, phaseHi);
    _mm_storeu_ps(dampState, dampLo);
    _mm_storeu_ps(dampState + 4, dampHi);
    for (DelayBuffer& line : tankLine)
        line.index = index;

    // ---- Output: the remaining smoothing and the wet/dry mix.
    const bool steadyOutput = settled(outGain, c.outTarget, c.k20) && settled(mixAmt, c.mixTarget, c.k20)
                           && settled(widthAmt, c.widthTarget, c.k20) && settled(enabledAmt, c.enabledTarget, c.k20);
    if (steadyOutput)
    {
        const float wetGain = std::min(1.0f, 2.0f * mixAmt);
        const float dryGain = 1.0f + enabledAmt * (std::min(1.0f, 2.0f * (1.0f - mixAmt)) - 1.0f);
        for (int i = 0; i < n; ++i)
        {
            const float mid = 0.5f * (blockWetL[i] + blockWetR[i]);
            const float side = 0.5f * (blockWetL[i] - blockWetR[i]);
            const float wetL = mid + widthAmt * side;
            left[i] = outGain * (left[i] * dryGain + wetL * wetGain);
            if (right != nullptr)
            {
                const float wetR = mid - widthAmt * side;
                right[i] = outGain * (right[i] * dryGain + wetR * wetGain);
            }
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
            mixOutput(left, right, i, blockWetL[i], blockWetR[i], c);
    }

    // Silence needs every written value zero (the sign bit aside: -0 is silent too).
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_or_si128(writtenBits, tankBits));
    alignas(16) uint32_t dampLanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(dampLanes), _mm_castps_si128(dampBits));
    for (int k = 0; k < 4; ++k)
        written |= lanes[k] | dampLanes[k];
    const bool silent = (written & 0x7FFFFFFFu) == 0;
    silentSamples = silent ? std::min<int64_t>(silentSamples + n, int64_t { 1 } << 40) : 0;
}

}  // namespace fernwood::reverb
