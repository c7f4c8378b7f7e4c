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
#include "fx/ReverbInternals.h"
#include "dsp/Constants.h"
#include "dsp/DelayRead.h"
#include "dsp/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace fernwood::reverb
{

using dsp::kTwoPi;
using dsp::hermiteNear;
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

}  // namespace fernwood::reverb
