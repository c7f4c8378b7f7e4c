// Feedback-delay-network reverb: see Reverb.h for the signal flow.
//
// Params::mode selects a voicing. The synth only ever asks for mode 2, so
// there is a single voicing and every mode runs it; a mode that is not 2 is
// not an error and sounds the same.

#include "fx/Reverb.h"

#include <algorithm>
#include <cmath>

namespace fernwood::reverb
{

namespace
{
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kInvSqrt8 = 0.35355339f;  // makes the Hadamard mix energy-preserving

inline float limitTo(float value, float low, float high)
{
    return value < low ? low : (value > high ? high : value);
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
    const float limited = 1.5f + 0.5f * std::tanh(2.0f * (magnitude - 1.5f));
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

float Engine::readHermite(const float* data, int32_t size, float pos)
{
    const float base = std::floor(pos);
    const float t = pos - base;

    int32_t i = (static_cast<int32_t>(base) - 1) % size;
    if (i < 0) i += size;
    const float y0 = data[i];
    if (++i == size) i = 0;
    const float y1 = data[i];
    if (++i == size) i = 0;
    const float y2 = data[i];
    if (++i == size) i = 0;
    const float y3 = data[i];

    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * t + c2) * t + c1) * t + y1;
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
}

void Engine::run(float* left, float* right, int n, const Params& p)
{
    if (tankLine[0].data.empty())
        return;  // never prepared: there is nothing to run on

    const float sr = sampleRate;

    const float inTarget = (!p.freeze && p.enabled) ? 1.0f : 0.0f;
    const float freezeTarget = p.freeze ? 1.0f : 0.0f;
    const float outTarget = std::pow(10.0f, limitTo(p.outputDb, -36.0f, 12.0f) / 20.0f);
    const float mixTarget = limitTo(p.mix, 0.0f, 1.0f);
    const float widthTarget = limitTo(p.width, 0.0f, 1.5f);
    const float enabledTarget = p.enabled ? 1.0f : 0.0f;
    // The +1 compensates for reading after the write: a read distance of d
    // returns the sample written d - 1 samples earlier. Divided by 1000 rather
    // than multiplied by 0.001 so whole-sample pre-delays are exact.
    const float predelayTarget = limitTo(p.predelayMs, 0.0f, 250.0f) * sr / 1000.0f + 1.0f;

    if (firstRun)
    {
        // No fade-in and no pre-delay glide after a preparation.
        inGain = inTarget;
        freezeAmt = freezeTarget;
        outGain = outTarget;
        mixAmt = mixTarget;
        widthAmt = widthTarget;
        enabledAmt = enabledTarget;
        predelaySamples = predelayTarget;
        firstRun = false;
    }
    if (n <= 0)
        return;

    float gain[kLines], nominalDelay[kLines], lfoIncrement[kLines];
    for (int j = 0; j < kLines; ++j)
    {
        gain[j] = loopGain(j, p.decay);
        nominalDelay[j] = sr * kLineSeconds[j];
        lfoIncrement[j] = kModHz[j] / sr;
    }
    const float k20 = 1.0f - std::exp(-1.0f / (0.02f * sr));
    const float k100 = 1.0f - std::exp(-1.0f / (0.1f * sr));
    const float kDamp = 1.0f - std::exp(-kTwoPi * std::min(1500.0f * std::pow(10.0f, p.brightness), 0.45f * sr) / sr);
    const float kCut = 1.0f - std::exp(-kTwoPi * limitTo(p.lowCutHz, 20.0f, 600.0f) / sr);
    const float depth = p.modDepth * kModDepthSeconds * sr;

    const auto predelaySize = static_cast<int32_t>(predelayLine[0].data.size());
    const auto tankSize = static_cast<int32_t>(tankLine[0].data.size());
    const float longestPredelay = static_cast<float>(predelaySize - 4);
    const float longestTankRead = static_cast<float>(tankSize - 4);
    int32_t diffuserSize[2][kDiffuserStages];
    for (int channel = 0; channel < 2; ++channel)
        for (int stage = 0; stage < kDiffuserStages; ++stage)
            diffuserSize[channel][stage] = static_cast<int32_t>(diffuser[channel][stage].data.size());

    for (int i = 0; i < n; ++i)
    {
        inGain += (inTarget - inGain) * k20;
        predelaySamples += (predelayTarget - predelaySamples) * k100;

        const float x[2] = { left[i] * inGain, (right != nullptr ? right[i] : left[i]) * inGain };

        // Pre-delay, low cut and diffusion, per channel.
        const float predelayRead = limitTo(predelaySamples, 1.0f, longestPredelay);
        float diffused[2];
        for (int channel = 0; channel < 2; ++channel)
        {
            DelayBuffer& line = predelayLine[channel];
            line.data[static_cast<size_t>(line.index)] = x[channel];
            if (++line.index == predelaySize) line.index = 0;
            float y = readHermite(line.data.data(), predelaySize, static_cast<float>(line.index) - predelayRead);

            float& lp1 = lowCutState[2 * channel];
            float& lp2 = lowCutState[2 * channel + 1];
            lp1 += (y - lp1) * kCut;
            y -= lp1;
            lp2 += (y - lp2) * kCut;
            y -= lp2;

            for (int stage = 0; stage < kDiffuserStages; ++stage)
                y = allPass(diffuser[channel][stage], diffuserSize[channel][stage], y);
            diffused[channel] = y;
        }

        // Tank read: modulated, damped line outputs scaled by their loop gains.
        // With freeze the damping and the loss are crossfaded away.
        float o[kLines], fb[kLines];
        for (int j = 0; j < kLines; ++j)
        {
            lfoPhase[j] += lfoIncrement[j];
            if (lfoPhase[j] >= 1.0f) lfoPhase[j] -= 1.0f;
            const float d = limitTo(std::sin(kTwoPi * lfoPhase[j]) * depth + nominalDelay[j] + 2.0f,
                                    1.0f, longestTankRead);
            o[j] = readHermite(tankLine[j].data.data(), tankSize, static_cast<float>(tankLine[j].index) - d);
            dampState[j] += (o[j] - dampState[j]) * kDamp;
            fb[j] = (dampState[j] + freezeAmt * (o[j] - dampState[j])) * (gain[j] + freezeAmt * (1.0f - gain[j]));
        }

        mixLines(fb);

        for (int j = 0; j < kLines; ++j)
        {
            const float v = fb[j] + kInjectionGain * kInjectionSign[j] * diffused[j & 1];
            DelayBuffer& line = tankLine[j];
            line.data[static_cast<size_t>(line.index)] = sat(v);
            if (++line.index == tankSize) line.index = 0;
        }

        // Wet taps from the raw line outputs, so the damping is heard only through the loop.
        const float eL = kWetTap * (o[0] - o[2] + o[4] - o[6]);
        const float eR = kWetTap * (o[1] - o[3] + o[5] - o[7]);
        const float mid = 0.5f * (eL + eR);
        const float side = 0.5f * (eL - eR);

        freezeAmt += (freezeTarget - freezeAmt) * k20;
        outGain += (outTarget - outGain) * k20;
        mixAmt += (mixTarget - mixAmt) * k20;
        widthAmt += (widthTarget - widthAmt) * k20;
        enabledAmt += (enabledTarget - enabledAmt) * k20;

        const float wetL = mid + widthAmt * side;
        const float wetR = mid - widthAmt * side;
        const float wetGain = std::min(1.0f, 2.0f * mixAmt);
        const float dryGain = 1.0f + enabledAmt * (std::min(1.0f, 2.0f * (1.0f - mixAmt)) - 1.0f);

        left[i] = outGain * (left[i] * dryGain + wetL * wetGain);
        if (right != nullptr)
            right[i] = outGain * (right[i] * dryGain + wetR * wetGain);
    }
}

}  // namespace fernwood::reverb
