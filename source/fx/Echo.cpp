// Tape-style ping-pong echo: see Echo.h for the signal flow.

#include "fx/Echo.h"

#include <algorithm>
#include <cmath>

namespace fernwood::echo
{

namespace
{
constexpr float kTwoPi = 6.28318530717958647692f;

// Index into a line of `size` samples, wrapping negative values too.
inline int32_t wrapIndex(int32_t index, int32_t size)
{
    index %= size;
    return index < 0 ? index + size : index;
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
    return std::tanh(1.15f * x) / 1.15f;
}

void Engine::prepare(double newSampleRate)
{
    sampleRate = static_cast<float>(newSampleRate);
    delaySamples = -1.0f;
    feedback = mix = width = -1.0f;
    engaged = 1.0f;

    const auto lineSize = static_cast<size_t>(kLineSeconds * newSampleRate) + 4;
    lineLeft.assign(lineSize, 0.0f);
    lineRight.assign(lineSize, 0.0f);
    writeLeft = writeRight = 0;
    toneState[0] = toneState[1] = 0.0f;
    lowState[0] = lowState[1] = 0.0f;
}

float Engine::readLine(const float* line, int32_t size, int32_t writeIndex, float length)
{
    const float r = static_cast<float>(writeIndex) - length;
    const float base = std::floor(r);
    const float f = r - base;

    int32_t i = wrapIndex(static_cast<int32_t>(base) - 1, size);
    const float ym = line[i];
    if (++i == size) i = 0;
    const float y0 = line[i];
    if (++i == size) i = 0;
    const float y1 = line[i];
    if (++i == size) i = 0;
    const float y2 = line[i];

    const float c1 = 0.5f * (y1 - ym);
    const float c2 = ym - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
    const float c3 = 0.5f * (y2 - ym) + 1.5f * (y0 - y1);
    return y0 + f * (c1 + f * (c2 + f * c3));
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

    const float sr = sampleRate;
    const float timeFactor = 1.0f - std::exp(-1.0f / (kTimeSmoothingSeconds * sr));
    const float settingFactor = 1.0f - std::exp(-1.0f / (kSettingSmoothingSeconds * sr));
    const float toneFactor = 1.0f - std::exp(-kTwoPi * std::min(0.45f * sr, kToneHz) / sr);
    const float lowCutFactor = 1.0f - std::exp(-kTwoPi * kLowCutHz / sr);
    const float wowIncrement = kWowHz / sr;
    const float flutterIncrement = kFlutterHz / sr;
    const float wowDepth = kWowDepthSeconds * sr;
    const auto lineSize = static_cast<int32_t>(lineLeft.size());
    const float longestRead = static_cast<float>(lineSize - 4);

    // The read length is the modulated delay plus 2, kept inside the line.
    const auto readLength = [longestRead](float e) {
        float length = e + 2.0f;
        if (length > longestRead) length = longestRead;
        if (length < 1.0f) length = 1.0f;
        return length;
    };

    float* const lineL = lineLeft.data();
    float* const lineR = lineRight.data();

    for (int i = 0; i < numSamples; ++i)
    {
        modPhase[0] += wowIncrement;
        if (modPhase[0] >= 1.0f) modPhase[0] -= 1.0f;
        modPhase[1] += flutterIncrement;
        if (modPhase[1] >= 1.0f) modPhase[1] -= 1.0f;
        const float m = wowDepth * std::sin(kTwoPi * modPhase[0])
                      + kFlutterShare * wowDepth * std::sin(kTwoPi * modPhase[1]);

        delaySamples += timeFactor * (targetDelay - delaySamples);
        feedback += settingFactor * (settings.feedback - feedback);
        mix += settingFactor * (settings.mix - mix);
        width += settingFactor * (settings.width - width);
        engaged += settingFactor * (settings.on - engaged);

        const float a = left[i];
        const float b = right[i];

        // The right line's modulation is scaled (at width 1.2: -0.4 times the
        // left's) so the two sides drift apart slightly.
        const float lengthL = readLength(delaySamples + m);
        const float lengthR = readLength(delaySamples + m * (1.0f - 1.4f * std::min(1.0f, width)));
        const float pL = readLine(lineL, lineSize, writeLeft, lengthL);
        const float pR = readLine(lineR, lineSize, writeRight, lengthR);

        // Each repeat is narrowed to an 80 Hz .. 3.5 kHz band before it recirculates.
        toneState[0] += toneFactor * (pL - toneState[0]);
        lowState[0] += lowCutFactor * (toneState[0] - lowState[0]);
        const float bandL = toneState[0] - lowState[0];
        toneState[1] += toneFactor * (pR - toneState[1]);
        lowState[1] += lowCutFactor * (toneState[1] - lowState[1]);
        const float bandR = toneState[1] - lowState[1];

        const float qL = satAnalog(feedback * bandL);
        const float qR = satAnalog(feedback * bandR);

        // Input enters the left line only; left feeds right, right feeds left.
        lineL[writeLeft] = 0.5f * (a + b) * engaged + qR;
        lineR[writeRight] = qL;
        if (++writeLeft == lineSize) writeLeft = 0;
        if (++writeRight == lineSize) writeRight = 0;

        // The echoes heard are the unfiltered taps; only the recirculation is band-limited.
        const float mid = 0.5f * (pL + pR);
        const float side = 0.5f * (pL - pR) * width;
        const float wet = std::min(1.0f, 2.0f * mix);
        const float dry = 1.0f + engaged * (std::min(1.0f, 2.0f * (1.0f - mix)) - 1.0f);
        left[i] = a * dry + (mid + side) * wet;
        right[i] = b * dry + (mid - side) * wet;
    }
}

}  // namespace fernwood::echo
