// Feedback-delay-network reverb: see Reverb.h for the signal flow.
//
// A call runs one of two ways, with the same arithmetic per sample as the
// reference engine's reverb: runBlock() takes a block through one stage after
// another (pre-delay, low cut, each all-pass, the tank's reads, the loop, the
// output), which the processor can overlap far better than the signal flow
// sample by sample, and vector units can take four or eight samples or lines
// at a time; runSilent() steps only the modulation and the smoothing while
// the reverb holds nothing and receives nothing (or is switched on, but
// holds and receives nothing but +0). The modulation's sine and
// the limiter's tanh come from polynomials (within 2e-7) rather than the
// library.

#include "fx/Reverb.h"
#include "fx/ReverbInternals.h"
#include "dsp/Constants.h"
#include "dsp/FastMath.h"
#include "dsp/Inaudible.h"
#include "dsp/Phase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace fernwood::reverb
{

using dsp::kTwoPi;
using namespace detail;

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
    return limit(v);
}

void Engine::mixLines(float* x)
{
    lanes::Float4 fours[2] = { lanes::load<lanes::Float4>(x), lanes::load<lanes::Float4>(x + 4) };
    detail::mixLines(fours);
    lanes::store(x, fours[0] * kInvSqrt8);
    lanes::store(x + 4, fours[1] * kInvSqrt8);
}

void Engine::prepare(double newSampleRate, int maxBlock)
{
    sampleRate = static_cast<float>(newSampleRate);

    const auto predelaySize = static_cast<size_t>(kPredelayLineSeconds * newSampleRate) + 4;
    for (dsp::DelayLine& line : predelayLine)
        line.prepare(predelaySize);
    for (int channel = 0; channel < 2; ++channel)
        for (int stage = 0; stage < kDiffuserStages; ++stage)
            diffuser[channel][stage].prepare(static_cast<size_t>(diffuserLength(stage, channel == 1, sampleRate)));
    const auto tankSize = static_cast<size_t>(kTankLineSeconds * newSampleRate) + 4;
    for (dsp::DelayLine& line : tankLine)
        line.prepare(tankSize);
    std::fill(std::begin(dampState), std::end(dampState), 0.0f);
    std::fill(std::begin(lowCutState), std::end(lowCutState), 0.0f);
    scratchLength = std::max(64, maxBlock);
    firstRun = true;
    silentSamples = int64_t { 1 } << 40;  // every buffer holds zeros
    inaudibleSamples = zeroSamples = silentSamples;
}

void Engine::placeAt(int64_t samples)
{
    for (int j = 0; j < kLines; ++j)
        lfoPhase[j] = dsp::cyclePosition(kModStartPhase[j], kModHz[j] / sampleRate, samples).phase;  // run()'s step
    if (!holdsNothingAudible())
        return;
    const bool clearing = !holdsNothing();
    // Lines left as they are keep their zeros' signs, but not where their
    // latest writes lie once the write positions move.
    const bool positiveZeros = clearing || holdsOnlyPositiveZeros();
    const auto restart = [clearing, samples](dsp::DelayLine& line) {
        if (clearing)
            line.clear();
        line.placeWriteAt(samples);
    };
    for (dsp::DelayLine& line : predelayLine)
        restart(line);
    for (auto& stages : diffuser)
        for (dsp::DelayLine& stage : stages)
            restart(stage);
    for (dsp::DelayLine& line : tankLine)
        restart(line);
    std::fill(std::begin(dampState), std::end(dampState), 0.0f);
    std::fill(std::begin(lowCutState), std::end(lowCutState), 0.0f);
    silentSamples = inaudibleSamples = int64_t { 1 } << 40;
    zeroSamples = positiveZeros ? silentSamples : 0;
    firstRun = true;
}

int32_t Engine::longestBuffer() const
{
    int32_t longest = std::max(predelayLine[0].size(), tankLine[0].size());
    for (const auto& stages : diffuser)
        for (const dsp::DelayLine& stage : stages)
            longest = std::max(longest, stage.size());
    return longest;
}

bool Engine::holdsNothing() const
{
    // Every buffer has held only zeros for longer than it is long.
    bool resting = silentSamples >= longestBuffer();
    for (float v : dampState)
        resting = resting && v == 0.0f;
    for (float v : lowCutState)
        resting = resting && v == 0.0f;
    return resting;
}

bool Engine::holdsOnlyPositiveZeros() const
{
    bool zeros = zeroSamples >= longestBuffer();
    for (float v : dampState)
        zeros = zeros && dsp::floatBits(v) == 0;
    for (float v : lowCutState)
        zeros = zeros && dsp::floatBits(v) == 0;
    return zeros;
}

bool Engine::holdsNothingAudible() const
{
    bool quiet = inaudibleSamples >= longestBuffer();
    for (float v : dampState)
        quiet = quiet && dsp::inaudible(v);
    for (float v : lowCutState)
        quiet = quiet && dsp::inaudible(v);
    return quiet;
}

void Engine::run(float* left, float* right, int n, const Params& p)
{
    if (tankLine[0].empty())
        return;  // never prepared: there is nothing to run on

    const float sr = sampleRate;
    CallValues c;

    c.inTarget = (!p.freeze && p.enabled) ? 1.0f : 0.0f;
    c.freezeTarget = p.freeze ? 1.0f : 0.0f;
    // The exponentials and powers are taken again only when what they come
    // from has changed: most calls (thousands a second at small blocks) find
    // the settings as they were.
    Derived& d = derived;
    if (sr != d.rate)
    {
        d = Derived {};
        d.rate = sr;
        for (int j = 0; j < kLines; ++j)
        {
            d.nominalDelay[j] = sr * kLineSeconds[j];
            d.lfoIncrement[j] = kModHz[j] / sr;
        }
        d.k20 = 1.0f - std::exp(-1.0f / (0.02f * sr));
        d.k100 = 1.0f - std::exp(-1.0f / (0.1f * sr));
    }
    if (p.outputDb != d.outputDb)
    {
        d.outputDb = p.outputDb;
        d.outTarget = std::pow(10.0f, limitTo(p.outputDb, -36.0f, 12.0f) / 20.0f);
    }
    c.outTarget = d.outTarget;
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

    if (p.decay != d.decay)
    {
        d.decay = p.decay;
        for (int j = 0; j < kLines; ++j)
            d.gain[j] = loopGain(j, p.decay);
    }
    if (p.brightness != d.brightness)
    {
        d.brightness = p.brightness;
        d.kDamp = 1.0f - std::exp(-kTwoPi * std::min(1500.0f * std::pow(10.0f, p.brightness), 0.45f * sr) / sr);
    }
    if (p.lowCutHz != d.lowCutHz)
    {
        d.lowCutHz = p.lowCutHz;
        d.kCut = 1.0f - std::exp(-kTwoPi * limitTo(p.lowCutHz, 20.0f, 600.0f) / sr);
    }
    std::copy(std::begin(d.gain), std::end(d.gain), c.gain);
    std::copy(std::begin(d.nominalDelay), std::end(d.nominalDelay), c.nominalDelay);
    std::copy(std::begin(d.lfoIncrement), std::end(d.lfoIncrement), c.lfoIncrement);
    c.k20 = d.k20;
    c.k100 = d.k100;
    c.kDamp = d.kDamp;
    c.kCut = d.kCut;
    c.depth = p.modDepth * kModDepthSeconds * sr;

    c.predelaySize = predelayLine[0].size();
    c.tankSize = tankLine[0].size();
    c.longestPredelay = static_cast<float>(c.predelaySize - 4);
    c.longestTankRead = static_cast<float>(c.tankSize - 4);
    int32_t shortestStage = c.tankSize;
    for (int channel = 0; channel < 2; ++channel)
        for (int stage = 0; stage < kDiffuserStages; ++stage)
        {
            c.diffuserSize[channel][stage] = diffuser[channel][stage].size();
            shortestStage = std::min(shortestStage, c.diffuserSize[channel][stage]);
        }

    // Nothing in, nothing stored: the reverb holds nothing and the input
    // stays off. Only the modulation, the smoothing and the write positions
    // move on.
    bool restful = restingAllowed && c.inTarget == 0.0f && inGain == 0.0f && holdsNothing();
    for (int i = 0; restful && i < n; ++i)
        restful = std::isfinite(left[i]) && (right == nullptr || std::isfinite(right[i]));  // 0 * inf would be NaN
    // Or: switched on, but with nothing but +0 in it and +0 coming in, as
    // when an instance has not sounded since it was prepared. The staged
    // path would produce +0 everywhere, the output too, at the cost of a
    // block that sounds: a synth waiting for its first note, and every
    // instance in a host's session that is not playing, would pay it.
    if (restingAllowed && !restful && holdsOnlyPositiveZeros())
    {
        uint32_t bits = 0;
        for (int i = 0; i < n; ++i)
            bits |= dsp::floatBits(left[i]) | (right != nullptr ? dsp::floatBits(right[i]) : 0u);
        restful = bits == 0;
    }
    if (restful)
    {
        runSilent(left, right, n, c);
        return;
    }

    // Blocks no longer than the shortest all-pass, so that no all-pass reads
    // within a block what it wrote within it. The tank's shortest loop is far
    // longer.
    const int block = std::min(kBlock, static_cast<int>(shortestStage));
    for (int done = 0; done < n; done += block)
    {
        const int m = std::min(block, n - done);
        runBlock(left + done, right != nullptr ? right + done : nullptr, m, c);
    }
}

void Engine::runSilent(float* left, float* right, int n, const CallValues& c)
{
    // Smoothing that has come to rest (its next step would not move it) is
    // left where it is, as runBlock() leaves it; the modulation then steps
    // all eight lines at once and the output takes one gain for the block.
    if (inputSettled(c) && outputSettled(c))
    {
        __m128 phases[2] = { _mm_loadu_ps(lfoPhase), _mm_loadu_ps(lfoPhase + 4) };
        const __m128 increments[2] = { _mm_loadu_ps(c.lfoIncrement), _mm_loadu_ps(c.lfoIncrement + 4) };
        const __m128 one = _mm_set1_ps(1.0f);
        for (int i = 0; i < n; ++i)
            for (int h = 0; h < 2; ++h)
            {
                // p += inc, then p -= 1 where p >= 1 (p - 0 is p itself).
                const __m128 p = _mm_add_ps(phases[h], increments[h]);
                phases[h] = _mm_sub_ps(p, _mm_and_ps(_mm_cmpge_ps(p, one), one));
            }
        _mm_storeu_ps(lfoPhase, phases[0]);
        _mm_storeu_ps(lfoPhase + 4, phases[1]);
        // mixOutput() with silent taps and the gains at rest, four samples
        // at a time: the same products and sums per sample.
        const float wetGain = std::min(1.0f, 2.0f * mixAmt);
        const float dryGain = 1.0f + enabledAmt * (std::min(1.0f, 2.0f * (1.0f - mixAmt)) - 1.0f);
        const float mid = 0.5f * (0.0f + 0.0f);
        const float side = 0.5f * (0.0f - 0.0f);
        const __m128 wetL = _mm_set1_ps((mid + widthAmt * side) * wetGain);
        const __m128 wetR = _mm_set1_ps((mid - widthAmt * side) * wetGain);
        const __m128 dry = _mm_set1_ps(dryGain);
        const __m128 gain = _mm_set1_ps(outGain);
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            _mm_storeu_ps(left + i, _mm_mul_ps(gain, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(left + i), dry), wetL)));
            if (right != nullptr)
                _mm_storeu_ps(right + i, _mm_mul_ps(gain, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(right + i), dry), wetR)));
        }
        for (; i < n; ++i)
            mixOutput(left, right, i, 0.0f, 0.0f, c);
    }
    else
    {
        runSilentSampleBySample(left, right, n, c);
    }
    for (dsp::DelayLine& line : predelayLine)
        line.advance(n);
    for (auto& stages : diffuser)
        for (dsp::DelayLine& stage : stages)
            stage.advance(n);
    for (dsp::DelayLine& line : tankLine)
        line.advance(n);
    silentSamples = std::min<int64_t>(silentSamples + n, int64_t { 1 } << 40);
    inaudibleSamples = std::min<int64_t>(inaudibleSamples + n, int64_t { 1 } << 40);
    // Nothing is written: lines that held only +0 still do; of others, where
    // their latest +0 writes lie is no longer known.
    zeroSamples = zeroSamples >= longestBuffer() ? std::min<int64_t>(zeroSamples + n, int64_t { 1 } << 40) : 0;
}

void Engine::runSilentSampleBySample(float* left, float* right, int n, const CallValues& c)
{
    // Each sample's steps of runBlock() that do not touch the buffers.
    for (int i = 0; i < n; ++i)
    {
        inGain += (c.inTarget - inGain) * c.k20;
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
}

}  // namespace fernwood::reverb
