// Tape-style ping-pong echo: see Echo.h for the signal flow.
//
// A call runs one of three ways, all with the same arithmetic per sample:
// switched off and silent, only the modulation, the glides and the write
// positions move; otherwise blocks whose reads all reach back before the
// block go stage by stage (control, read lengths, taps, band limit,
// saturation, writes and output), four samples at a time where the stage
// allows; blocks with too short a delay for that go sample by sample. The
// wow and flutter sines and the saturation's tanh come from polynomials
// (within 2e-7) rather than the library.

#include "fx/Echo.h"
#include "dsp/Constants.h"
#include "dsp/FastMath.h"
#include "dsp/Inaudible.h"
#include "dsp/Phase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace fernwood::echo
{

namespace
{
using dsp::kTwoPi;

// tanh(1.15 x) / 1.15 (satAnalog()) without the library's tanh. The repeats
// pass through it at 0.45 each, so its error (under 2e-7) does not build up.
constexpr float kDrive = 1.15f;

template <class V>
FERNWOOD_INLINE V saturate(V x)
{
    const V y = kDrive * x;
    return lanes::copySign(fastmath::tanhOfPositive(lanes::magnitude(y)), y) / kDrive;
}

}  // namespace

float delaySecondsForTempo(float bpm)
{
    // Three quarters of a beat; a zero tempo gives infinity, which the 2.4 s
    // limit catches.
    const float ms = std::min(60000.0f / bpm * 0.75f, 2400.0f);
    // Written as "not at least 5" so that a NaN tempo also gets the shortest time.
    if (!(ms >= 5.0f))
        return 0.005f;
    // Divided rather than multiplied by 0.001 so that whole milliseconds give
    // exact seconds (375 ms -> 0.375 s -> exactly 18000 samples at 48 kHz).
    return std::min(ms, 2500.0f) / 1000.0f;
}

float Engine::satAnalog(float x)
{
    return saturate(x);
}

void Engine::prepare(double newSampleRate)
{
    sampleRate = static_cast<float>(newSampleRate);
    delaySamples = -1.0f;
    feedback = mix = width = -1.0f;
    engaged = 1.0f;

    const auto lineSize = static_cast<size_t>(kLineSeconds * newSampleRate) + 4;
    lineLeft.prepare(lineSize);
    lineRight.prepare(lineSize);
    toneState[0] = toneState[1] = 0.0f;
    lowState[0] = lowState[1] = 0.0f;
    silentWrites = static_cast<int32_t>(lineSize);
    inaudibleWrites = silentWrites;
}

void Engine::placeAt(int64_t samples)
{
    // The increments process() steps the phases by.
    const float increments[2] = { kWowHz / sampleRate, kFlutterHz / sampleRate };
    for (int k = 0; k < 2; ++k)
        modPhase[k] = dsp::cyclePosition(kModStartPhase[k], increments[k], samples).phase;
    if (!holdsNothingAudible())
        return;
    if (!holdsNothing())
    {
        lineLeft.clear();
        lineRight.clear();
        toneState[0] = toneState[1] = 0.0f;
        lowState[0] = lowState[1] = 0.0f;
        silentWrites = inaudibleWrites = lineLeft.size();
    }
    lineLeft.placeWriteAt(samples);
    lineRight.placeWriteAt(samples);
    // The markers prepare() leaves: the next call starts every glide at its target.
    delaySamples = -1.0f;
    feedback = mix = width = -1.0f;
}

bool Engine::holdsNothing() const
{
    return silentWrites >= lineLeft.size() && toneState[0] == 0.0f && toneState[1] == 0.0f && lowState[0] == 0.0f
        && lowState[1] == 0.0f;
}

bool Engine::holdsNothingAudible() const
{
    return inaudibleWrites >= lineLeft.size() && dsp::inaudible(toneState[0]) && dsp::inaudible(toneState[1])
        && dsp::inaudible(lowState[0]) && dsp::inaudible(lowState[1]);
}

void Engine::process(float* left, float* right, int numSamples, const Settings& settings)
{
    if (lineLeft.empty())
        return;  // not prepared: nothing to delay into

    const float targetDelay = settings.delaySeconds * sampleRate;
    if (delaySamples < 0.0f)
        delaySamples = targetDelay;
    if (feedback < 0.0f)
    {
        // First block after construction or preparation: no glide from the markers.
        feedback = settings.feedback;
        mix = settings.mix;
        width = settings.width;
        engaged = settings.on;
    }
    if (numSamples <= 0)
        return;

    // The factors belong to the rate alone: taken once for it, not once a
    // call (thousands a second at small blocks).
    const float sr = sampleRate;
    if (sr != rateValuesRate)
    {
        CallValues& r = rateValues;
        r.timeFactor = 1.0f - std::exp(-1.0f / (kTimeSmoothingSeconds * sr));
        r.settingFactor = 1.0f - std::exp(-1.0f / (kSettingSmoothingSeconds * sr));
        r.toneFactor = 1.0f - std::exp(-kTwoPi * std::min(kHighestToneShare * sr, kToneHz) / sr);
        r.lowCutFactor = 1.0f - std::exp(-kTwoPi * kLowCutHz / sr);
        r.wowIncrement = kWowHz / sr;
        r.flutterIncrement = kFlutterHz / sr;
        r.wowDepth = kWowDepthSeconds * sr;
        rateValuesRate = sr;
    }
    CallValues c = rateValues;
    c.targetDelay = targetDelay;
    c.lineSize = lineLeft.size();
    c.longestRead = static_cast<float>(c.lineSize - 4);

    int start = 0;
    if (settings.mix == 0.0f && mix == 0.0f && settings.on == 0.0f && engaged == 0.0f && holdsNothing())
    {
        // Switched off and silent: the lines hold zeros and only zeros would
        // be written, the filters rest at zero and the output is the input.
        // Only the modulation, the glides and the write positions move on,
        // exactly as below.
        int quiet = 0;
        while (quiet < numSamples && std::isfinite(left[quiet] + right[quiet]))
            ++quiet;  // past here it would write a NaN: the full path takes over
        const bool glidesSettled = delaySamples + c.timeFactor * (targetDelay - delaySamples) == delaySamples
                                && feedback + c.settingFactor * (settings.feedback - feedback) == feedback
                                && width + c.settingFactor * (settings.width - width) == width;
        for (int i = 0; i < quiet; ++i)
        {
            modPhase[0] += c.wowIncrement;
            if (modPhase[0] >= 1.0f) modPhase[0] -= 1.0f;
            modPhase[1] += c.flutterIncrement;
            if (modPhase[1] >= 1.0f) modPhase[1] -= 1.0f;
        }
        for (int i = 0; i < quiet && !glidesSettled; ++i)
        {
            delaySamples += c.timeFactor * (targetDelay - delaySamples);
            feedback += c.settingFactor * (settings.feedback - feedback);
            width += c.settingFactor * (settings.width - width);
        }
        // The silent taps, times a wet gain of zero, add +0.
        for (int i = 0; i < quiet; ++i)
        {
            left[i] = left[i] + 0.0f;
            right[i] = right[i] + 0.0f;
        }
        start = quiet;
        lineLeft.advance(quiet);
        lineRight.advance(quiet);
    }

    while (start < numSamples)
    {
        // A block may be read ahead of its own writes as long as its reads
        // all reach back beyond it: the shortest read length (the delay less
        // the deepest wow and flutter, plus 2) must exceed the block and the
        // interpolator's reach.
        const float shortestRead = std::min(delaySamples, targetDelay) - 1.2f * c.wowDepth + 2.0f;
        int block = 0;
        if (shortestRead > 8.0f)
            block = std::min({ kBlock, numSamples - start, static_cast<int>(shortestRead) - 5 });
        if (block >= 4)
        {
            runBlock(left + start, right + start, block, settings, c);
            start += block;
            continue;
        }
        block = std::max(1, std::min(numSamples - start, kBlock));
        runSamples(left + start, right + start, block, settings, c);
        start += block;
    }
}

void Engine::runSamples(float* left, float* right, int numSamples, const Settings& settings, const CallValues& c)
{
    // The read length is the modulated delay plus 2, kept inside the line.
    const float longestRead = c.longestRead;
    const auto readLength = [longestRead](float e) {
        float length = e + 2.0f;
        if (length > longestRead) length = longestRead;
        if (length < 1.0f) length = 1.0f;
        return length;
    };

    for (int i = 0; i < numSamples; ++i)
    {
        modPhase[0] += c.wowIncrement;
        if (modPhase[0] >= 1.0f) modPhase[0] -= 1.0f;
        modPhase[1] += c.flutterIncrement;
        if (modPhase[1] >= 1.0f) modPhase[1] -= 1.0f;
        const float m = c.wowDepth * fastmath::sinTwoPi(modPhase[0]) + kFlutterShare * c.wowDepth * fastmath::sinTwoPi(modPhase[1]);

        delaySamples += c.timeFactor * (c.targetDelay - delaySamples);
        feedback += c.settingFactor * (settings.feedback - feedback);
        mix += c.settingFactor * (settings.mix - mix);
        width += c.settingFactor * (settings.width - width);
        engaged += c.settingFactor * (settings.on - engaged);

        const float a = left[i];
        const float b = right[i];

        // The right line's modulation is scaled (at width 1.2: -0.4 times the
        // left's) so the two sides drift apart slightly.
        const float lengthL = readLength(delaySamples + m);
        const float lengthR = readLength(delaySamples + m * (1.0f - 1.4f * std::min(1.0f, width)));
        const float pL = lineLeft.readBehind(lengthL);
        const float pR = lineRight.readBehind(lengthR);

        // Each repeat is narrowed to an 80 Hz .. 3.5 kHz band before it recirculates.
        toneState[0] += c.toneFactor * (pL - toneState[0]);
        lowState[0] += c.lowCutFactor * (toneState[0] - lowState[0]);
        const float bandL = toneState[0] - lowState[0];
        toneState[1] += c.toneFactor * (pR - toneState[1]);
        lowState[1] += c.lowCutFactor * (toneState[1] - lowState[1]);
        const float bandR = toneState[1] - lowState[1];

        const float qL = saturate(feedback * bandL);
        const float qR = saturate(feedback * bandR);

        // Input enters the left line only; left feeds right, right feeds left.
        const float intoLeft = 0.5f * (a + b) * engaged + qR;
        lineLeft.write(intoLeft);
        lineRight.write(qL);
        silentWrites = (intoLeft == 0.0f && qL == 0.0f) ? std::min(silentWrites + 1, c.lineSize) : 0;
        inaudibleWrites = dsp::inaudibleBits(dsp::floatBits(intoLeft) | dsp::floatBits(qL))
                            ? std::min(inaudibleWrites + 1, c.lineSize) : 0;

        // The echoes heard are the unfiltered taps; only the recirculation is band-limited.
        const float mid = 0.5f * (pL + pR);
        const float side = 0.5f * (pL - pR) * width;
        const float wet = std::min(1.0f, 2.0f * mix);
        const float dry = 1.0f + engaged * (std::min(1.0f, 2.0f * (1.0f - mix)) - 1.0f);
        left[i] = a * dry + (mid + side) * wet;
        right[i] = b * dry + (mid - side) * wet;
    }
}

void Engine::runBlock(float* left, float* right, int n, const Settings& settings, const CallValues& c)
{
    // ---- Control: modulation phases and the glides, each sample's values.
    const auto settled = [](float value, float target, float factor) {
        return value + factor * (target - value) == value;
    };
    const bool steady = settled(delaySamples, c.targetDelay, c.timeFactor)
                     && settled(feedback, settings.feedback, c.settingFactor)
                     && settled(mix, settings.mix, c.settingFactor) && settled(width, settings.width, c.settingFactor)
                     && settled(engaged, settings.on, c.settingFactor);
    for (int i = 0; i < n; ++i)
    {
        modPhase[0] += c.wowIncrement;
        if (modPhase[0] >= 1.0f) modPhase[0] -= 1.0f;
        modPhase[1] += c.flutterIncrement;
        if (modPhase[1] >= 1.0f) modPhase[1] -= 1.0f;
        blockWow[i] = modPhase[0];
        blockFlutter[i] = modPhase[1];
    }
    if (steady)
    {
        std::fill(blockDelay, blockDelay + n, delaySamples);
        std::fill(blockFeedback, blockFeedback + n, feedback);
        std::fill(blockMix, blockMix + n, mix);
        std::fill(blockWidth, blockWidth + n, width);
        std::fill(blockEngaged, blockEngaged + n, engaged);
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            delaySamples += c.timeFactor * (c.targetDelay - delaySamples);
            feedback += c.settingFactor * (settings.feedback - feedback);
            mix += c.settingFactor * (settings.mix - mix);
            width += c.settingFactor * (settings.width - width);
            engaged += c.settingFactor * (settings.on - engaged);
            blockDelay[i] = delaySamples;
            blockFeedback[i] = feedback;
            blockMix[i] = mix;
            blockWidth[i] = width;
            blockEngaged[i] = engaged;
        }
    }

    // ---- Read lengths, four samples at a time.
    const __m128 wowDepth = _mm_set1_ps(c.wowDepth);
    const __m128 flutterDepth = _mm_set1_ps(kFlutterShare * c.wowDepth);
    const __m128 longest = _mm_set1_ps(c.longestRead);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 two = _mm_set1_ps(2.0f);
    for (int i = 0; i < n; i += 4)
    {
        const __m128 m = _mm_add_ps(_mm_mul_ps(wowDepth, fastmath::sinTwoPi(lanes::load<lanes::Float4>(blockWow + i)).v),
                                    _mm_mul_ps(flutterDepth, fastmath::sinTwoPi(lanes::load<lanes::Float4>(blockFlutter + i)).v));
        const __m128 delay = _mm_loadu_ps(blockDelay + i);
        const __m128 share = _mm_sub_ps(one, _mm_mul_ps(_mm_set1_ps(1.4f), _mm_min_ps(one, _mm_loadu_ps(blockWidth + i))));
        // readLength(): e + 2, at most the longest read, at least 1.
        _mm_storeu_ps(blockLengthL + i, _mm_max_ps(_mm_min_ps(_mm_add_ps(_mm_add_ps(delay, m), two), longest), one));
        _mm_storeu_ps(blockLengthR + i,
                      _mm_max_ps(_mm_min_ps(_mm_add_ps(_mm_add_ps(delay, _mm_mul_ps(m, share)), two), longest), one));
    }

    // ---- Taps, one Hermite read per sample. All of them reach back before
    // this block, so they are read before any of its writes.
    const int32_t start = lineLeft.writeIndex();
    lineLeft.readTaps(start, blockLengthL, blockTapL, n);
    lineRight.readTaps(start, blockLengthR, blockTapR, n);

    // ---- The repeats' band limit, sample by sample, then their saturation.
    {
        float toneL = toneState[0], lowL = lowState[0], toneR = toneState[1], lowR = lowState[1];
        for (int i = 0; i < n; ++i)
        {
            toneL += c.toneFactor * (blockTapL[i] - toneL);
            lowL += c.lowCutFactor * (toneL - lowL);
            blockFeedL[i] = blockFeedback[i] * (toneL - lowL);
            toneR += c.toneFactor * (blockTapR[i] - toneR);
            lowR += c.lowCutFactor * (toneR - lowR);
            blockFeedR[i] = blockFeedback[i] * (toneR - lowR);
        }
        toneState[0] = toneL;
        lowState[0] = lowL;
        toneState[1] = toneR;
        lowState[1] = lowR;
    }
    for (int i = 0; i < n; i += 4)
    {
        lanes::store(blockFeedL + i, saturate(lanes::load<lanes::Float4>(blockFeedL + i)));
        lanes::store(blockFeedR + i, saturate(lanes::load<lanes::Float4>(blockFeedR + i)));
    }

    // ---- Writes and the output.
    for (int i = 0; i < n; ++i)
    {
        // Input enters the left line only; left feeds right, right feeds left.
        const float intoLeft = 0.5f * (left[i] + right[i]) * blockEngaged[i] + blockFeedR[i];
        lineLeft.write(intoLeft);
        lineRight.write(blockFeedL[i]);
        silentWrites = (intoLeft == 0.0f && blockFeedL[i] == 0.0f) ? std::min(silentWrites + 1, c.lineSize) : 0;
        inaudibleWrites = dsp::inaudibleBits(dsp::floatBits(intoLeft) | dsp::floatBits(blockFeedL[i]))
                            ? std::min(inaudibleWrites + 1, c.lineSize) : 0;

        const float pL = blockTapL[i];
        const float pR = blockTapR[i];
        const float mid = 0.5f * (pL + pR);
        const float side = 0.5f * (pL - pR) * blockWidth[i];
        const float wet = std::min(1.0f, 2.0f * blockMix[i]);
        const float dry = 1.0f + blockEngaged[i] * (std::min(1.0f, 2.0f * (1.0f - blockMix[i])) - 1.0f);
        const float a = left[i];
        const float b = right[i];
        left[i] = a * dry + (mid + side) * wet;
        right[i] = b * dry + (mid - side) * wet;
    }
}

}  // namespace fernwood::echo
