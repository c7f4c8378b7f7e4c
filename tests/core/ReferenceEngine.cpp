// velourref: the straightforward engine, echo and reverb (see ReferenceEngine.h).

#include "ReferenceEngine.h"

#include "grain/Sources.h"

#include <algorithm>
#include <cmath>

namespace velourref
{

namespace echo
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

}  // namespace echo

namespace reverb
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

}  // namespace reverb

// ---- Preparation and note operations ---------------------------------------------

Engine::Engine()
    : defaults(velour::defaultSettings())
{
}

float Engine::setting(int index) const
{
    const float value = settings[index];
    return std::isfinite(value) ? value : defaults[static_cast<size_t>(index)];
}

void Engine::prepare(double newSampleRate, int maxBlock)
{
    // Build the bank now so that no render call ever pays for its synthesis.
    sourceBank = grain::Sources::get().samples.data();
    for (int k = 0; k < grain::Sources::kSourceCount; ++k)
    {
        bankSources[k].samples = grain::Sources::get().source(k);
        bankSources[k].length = grain::Sources::kSourceLength;
    }

    sampleRate = static_cast<float>(newSampleRate);
    notes.prepare(sampleRate);
    smoothingCoef = 1.0f - std::exp(-1.0f / (0.004f * sampleRate));

    echo.prepare(newSampleRate);
    reverb.prepare(newSampleRate, std::max(64, maxBlock));

    resetSmoothing = true;
}

void Engine::noteOn(int note, float velocity)
{
    notes.noteOn(note, velocity, setting(param::vmode), setting(param::glide));
}

void Engine::noteOff(int note)
{
    notes.noteOff(note);
}

void Engine::setSustainPedal(bool down)
{
    notes.setSustainPedal(down);
}

void Engine::allNotesOff(bool hard)
{
    notes.allNotesOff(hard);
}

void Engine::setPitchBend(int value)
{
    // A wheel value outside 14 bits (data bytes above 127 from a broken
    // stream) would bend further than the two semitones the wheel has.
    pitchBend = static_cast<float>(std::clamp(value, 0, 16383) - 8192) / 8192.0f;
}

void Engine::setTempo(double bpm)
{
    if (bpm > 20.0 && bpm < 400.0)
        tempoBpm = static_cast<float>(bpm);
}

// ---- The render call ----------------------------------------------------------------

namespace
{
constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530717959f;
constexpr float kSourceRate = static_cast<float>(grain::Sources::kSourceRate);

// ln(1.3 / 0.3): the attack aims at 1.3, so it crosses 1 after the attack time.
constexpr float kAttackLog = 1.466337f;
// ln(10001): decay and release aim 0.0001 below their target, an 80 dB fall
// from full level in the set time.
constexpr float kFallLog = 9.210440f;
// Sustain follows changes of `as` with a 500-sample time constant.
constexpr float kSustainFollow = 0.002f;

// Voices' overall scale before the mode factor: at full velocity and level a
// poly voice comes out at 1.26, a mono voice at 2.24.
constexpr float kVoiceScale = 2.8f;

// Interval table of the 5TH random-steps mode, semitones.
constexpr float kFifthSteps[6] = { -12.0f, -5.0f, 0.0f, 7.0f, 12.0f, 19.0f };

// x - floor(x), and 0 where that rounds up to 1: the scan offset stays
// within one cycle, so a long hold never swallows its per-sample step.
float wrapUnit(float x)
{
    if (x >= 0.0f && x < 1.0f)
        return x;
    const float f = x - std::floor(x);
    return f < 1.0f ? f : 0.0f;
}

double wrapUnit(double x)
{
    if (x >= 0.0 && x < 1.0)
        return x;
    const double f = x - std::floor(x);
    return f < 1.0 ? f : 0.0;
}

// trunc() of a choice setting. The clamp only keeps an absurd finite value
// from overflowing the integer conversion; every real choice index passes.
int choiceIndex(float value)
{
    return static_cast<int>(std::clamp(value, -1024.0f, 1024.0f));
}

}  // namespace

// ---- Small DSP pieces, shared with the tests -------------------------------------

float svfDamping(float reso)
{
    return 2.0f - 1.9f * reso;
}

SvfCoefficients svfCoefficients(float cutoffHz, float k, float sampleRate)
{
    // Written so that a NaN cutoff also lands on the floor.
    const float fc = cutoffHz >= 16.0f ? std::min(cutoffHz, 0.45f * sampleRate) : 16.0f;
    SvfCoefficients c;
    c.cutoff = fc;
    c.g = std::tan(kPi * fc / sampleRate);
    c.k = k;
    c.a1 = 1.0f / (1.0f + c.g * (c.g + k));
    c.a2 = c.g * c.a1;
    c.a3 = c.g * c.a2;
    return c;
}

float softClip(float y)
{
    if (y > 3.0f)
        return 1.0f;
    if (y < -3.0f)
        return -1.0f;
    const float y2 = y * y;
    return y * (27.0f + y2) / (27.0f + 9.0f * y2);
}

float grainWindow(WindowShape shape, float t)
{
    switch (shape)
    {
        case WindowShape::sharp:  // 12 % raised-cosine edges around a flat top
            if (t < 0.12f)
                return 0.5f - 0.5f * std::cos(kPi * t / 0.12f);
            if (t > 0.88f)
                return 0.5f - 0.5f * std::cos(kPi * (1.0f - t) / 0.12f);
            return 1.0f;
        case WindowShape::perc:  // 3 % linear rise, then a power-law fall
            return std::min(t / 0.03f, 1.0f) * std::pow(1.0f - t, 2.2f);
        default:  // Hann
            return 0.5f - 0.5f * std::cos(kTwoPi * t);
    }
}

float readSource(const velour::GrainSource& source, double position)
{
    const double length = source.length;
    double q = std::fmod(position, length);
    if (q < 0.0)
        q += length;
    // A tiny negative position rounds to exactly the length after the
    // addition; that is index 0. A non-finite position (fmod gives NaN) must
    // never reach the index computation either; it reads index 0 as well.
    if (!(q < length))
        q = 0.0;
    const int i = static_cast<int>(q);
    const int j = i >= source.length - 1 ? 0 : i + 1;
    const float f = static_cast<float>(q - i);
    return source.samples[i] + (source.samples[j] - source.samples[i]) * f;
}

velour::GrainSource plainSource(const std::vector<float>& samples)
{
    velour::GrainSource source;
    source.samples = samples.data();
    source.length = static_cast<int32_t>(samples.size());
    return source;
}

void refreshEnvelope(Envelope& env, float attackTime, float decayTime, float sustainLevel, float releaseTime)
{
    // The cache holds the setting itself, before the floors below, so an
    // unchanged setting never costs an exponential.
    if (attackTime != env.attackTime)
    {
        env.attackTime = attackTime;
        const float a = std::max(attackTime, 0.0005f);
        env.attackCoef = std::exp(-kAttackLog / (a * env.sampleRate));
        env.attackBase = 1.3f * (1.0f - env.attackCoef);
    }
    if (decayTime != env.decayTime)
    {
        env.decayTime = decayTime;
        const float d = std::max(decayTime, 0.001f);
        env.decayCoef = std::exp(-kFallLog / (d * env.sampleRate));
    }
    if (releaseTime != env.releaseTime)
    {
        env.releaseTime = releaseTime;
        const float r = std::max(releaseTime, 0.001f);
        env.releaseCoef = std::exp(-kFallLog / (r * env.sampleRate));
    }
    env.sustainLevel = sustainLevel;
}

bool stepEnvelope(Envelope& env)
{
    switch (env.stage)
    {
        case Envelope::attack:
            env.level = env.level * env.attackCoef + env.attackBase;
            if (env.level >= 1.0f)
            {
                env.level = 1.0f;
                env.stage = Envelope::decay;
            }
            return false;
        case Envelope::decay:
            env.level = env.decayCoef * env.level + (1.0f - env.decayCoef) * (env.sustainLevel - 0.0001f);
            if (env.level <= env.sustainLevel)
            {
                env.level = env.sustainLevel;
                env.stage = Envelope::sustain;
            }
            return false;
        case Envelope::sustain:
            env.level += kSustainFollow * (env.sustainLevel - env.level);
            return false;
        case Envelope::release:
            env.level = env.releaseCoef * env.level + (1.0f - env.releaseCoef) * -0.0001f;
            if (env.level <= 0.0f)
            {
                env.level = 0.0f;
                env.stage = Envelope::idle;
                return true;
            }
            return false;
        default:
            return env.stage == Envelope::idle;
    }
}

// ---- The render call ---------------------------------------------------------------

void Engine::renderVoices(float* left, float* right, int numSamples)
{
    const int n = std::max(numSamples, 0);
    if (sourceBank == nullptr)
    {
        // Not prepared: nothing can sound, and the effects have no memory yet.
        std::fill(left, left + n, 0.0f);
        std::fill(right, right + n, 0.0f);
        return;
    }

    // ---- 1. Working values, derived once per call
    float s[kNumParams];
    for (int i = 0; i < kNumParams; ++i)
        s[i] = setting(i);

    // New grains read the own sound if one is set, else the built-in `src`.
    const velour::GrainSource* source =
        ownSound != nullptr ? ownSound : &bankSources[std::clamp(choiceIndex(s[param::src]), 0, 7)];
    const double sourceLength = source->length;
    for (Voice& v : voices)
        refreshEnvelope(v.envelope, s[param::aa], s[param::ad], s[param::as], s[param::ar]);
    const float targetGain = std::pow(10.0f, s[param::volume] / 20.0f);
    const float targetCutoff = std::log2(std::max(s[param::cutoff], 20.0f));
    if (resetSmoothing)
    {
        outputGain = targetGain;
        cutoffLog2 = targetCutoff;
        resetSmoothing = false;
    }
    const float glideFactor = s[param::glide] > 0.0005f ? std::exp(-1.0f / (s[param::glide] * sampleRate)) : 0.0f;
    const float voiceFactor = notes.monoMode ? 0.8f : 0.45f;
    const float transpose = static_cast<float>(choiceIndex(s[param::oct]) - 2) * 12.0f + s[param::fine] * 0.01f;
    const float bend = 2.0f * pitchBend;
    const float stepScale = kSourceRate / sampleRate;
    const float damping = svfDamping(s[param::reso]);
    const auto windowShape = static_cast<WindowShape>(choiceIndex(s[param::window]));
    const auto randomSteps = static_cast<velour::RandomSteps>(choiceIndex(s[param::quant]));
    const auto filterType = static_cast<velour::FilterType>(choiceIndex(s[param::ftype]));
    const auto lfoShape = static_cast<velour::LfoShape>(choiceIndex(s[param::lshape]));
    const float lfoIncrement = s[param::lrate] / sampleRate;
    // Scan at +1 moves through the source in real time: a quarter of a
    // built-in source a second, in single precision; through an own sound
    // in double precision.
    const float scanStep = s[param::scan] * 0.25f / sampleRate;
    const double ownScanStep = static_cast<double>(s[param::scan]) * (kSourceRate / sourceLength) / sampleRate;
    const float intervalDensity = std::max(s[param::density], 0.5f);  // below 0.5 Hz counts as 0.5

    const float pscat = s[param::pscat];
    const float spray = s[param::spray];
    const float reverseShare = s[param::reverse];
    const float width = s[param::width];
    const float fenv = s[param::fenv];
    const float lcut = s[param::lcut];
    const float lpos = s[param::lpos];
    const float lsize = s[param::lsize];
    const float size = s[param::size];
    const float density = s[param::density];
    const float pos = s[param::pos];
    // Square and sample-and-hold steps are softened over about 50 samples.
    const float lfoKappa = (lfoShape == velour::LfoShape::sine || lfoShape == velour::LfoShape::triangle) ? 1.0f : 0.02f;

    int displayCount = 0;

    // ---- 2. Per sample
    for (int i = 0; i < n; ++i)
    {
        outputGain += smoothingCoef * (targetGain - outputGain);
        cutoffLog2 += smoothingCoef * (targetCutoff - cutoffLog2);

        // LFO
        lfoPhase += lfoIncrement;
        if (lfoPhase >= 1.0f)
        {
            lfoPhase -= 1.0f;
            sampleHoldValue = drawBipolar(lfoRandom);
        }
        float raw;
        switch (lfoShape)
        {
            case velour::LfoShape::sine: raw = std::sin(kTwoPi * lfoPhase); break;
            case velour::LfoShape::triangle: raw = 1.0f - 4.0f * std::fabs(lfoPhase - 0.5f); break;
            case velour::LfoShape::square: raw = lfoPhase < 0.5f ? 1.0f : -1.0f; break;
            default: raw = sampleHoldValue; break;
        }
        lfoValue += lfoKappa * (raw - lfoValue);

        // Grain length and overlap normalisation, shared by all voices. The
        // comparison is written so that a NaN length falls to the floor.
        const float g0 = size * std::exp2(2.0f * lsize * lfoValue);
        const float g = g0 >= 0.004f ? std::min(g0, 1.0f) : 0.004f;
        const float norm = 1.0f / std::sqrt(std::max(1.0f, density * g));
        // Single precision on purpose: 48000 * 0.08f gives 3840 here, 3839 in double.
        const int32_t grainLength = std::max(static_cast<int32_t>(sampleRate * g), int32_t { 16 });

        const bool snapshot = (i == 0);
        float mixL = 0.0f;
        float mixR = 0.0f;

        for (Voice& v : voices)
        {
            if (!v.active)
                continue;

            v.pitch = v.targetPitch + (v.pitch - v.targetPitch) * glideFactor;
            const bool finished = stepEnvelope(v.envelope);
            const float level = v.envelope.level;

            // Scan, centre, and a grain when one is due.
            if (ownSound != nullptr)
                v.scanOffset = wrapUnit(v.scanOffset + ownScanStep);
            else
                v.scanOffset = wrapUnit(static_cast<float>(v.scanOffset) + scanStep);
            const float centre = pos + static_cast<float>(v.scanOffset) + 0.5f * lpos * lfoValue;
            v.grainCountdown -= 1.0f;
            if (v.grainCountdown <= 0.0f)
            {
                // The random draws come in a fixed order (interval, pitch,
                // direction, start, pan) so that every run is identical.
                const float uInterval = drawUniform(v.random);
                // The remainder of the last interval carries over, keeping the mean spacing exact.
                v.grainCountdown += (0.8f + 0.4f * uInterval) * sampleRate / intervalDensity;

                Grain* grain = nullptr;
                for (Grain& candidate : v.grains)
                {
                    if (!candidate.active)
                    {
                        grain = &candidate;
                        break;
                    }
                }

                if (grain != nullptr)
                {
                    float p = v.pitch - 60.0f + transpose + bend;
                    if (pscat > 0.01f)
                    {
                        const float b = drawBipolar(v.random);
                        if (randomSteps == velour::RandomSteps::octaves)
                        {
                            // Whole octaves within +-pscat; std::round takes halves away from zero.
                            p += 12.0f * std::round(pscat * b / 12.0f);
                        }
                        else if (randomSteps == velour::RandomSteps::fifths)
                        {
                            const float u2 = drawUniform(v.random);
                            const int idx = static_cast<int>(u2 * 5.99f);
                            p += std::min(pscat / 12.0f, 1.0f) * kFifthSteps[idx];
                        }
                        else
                        {
                            p += pscat * b;
                        }
                    }
                    float step = std::exp2(p / 12.0f) * stepScale;

                    if (drawUniform(v.random) < reverseShare)
                        step = -step;

                    const float x = centre + 0.25f * spray * drawBipolar(v.random);
                    // The fraction is taken in single precision, then widened.
                    grain->source = source;
                    grain->position = static_cast<double>(x - std::floor(x)) * sourceLength;
                    grain->step = step;
                    grain->length = grainLength;
                    grain->window = windowShape;

                    const float a = width * drawBipolar(v.random);
                    grain->gainLeft = std::sqrt((1.0f - a) * 0.5f);
                    grain->gainRight = std::sqrt((1.0f + a) * 0.5f);
                    grain->age = 0;
                    grain->active = true;
                }
            }

            // Sum the grains.
            float sumL = 0.0f;
            float sumR = 0.0f;
            for (Grain& grain : v.grains)
            {
                if (!grain.active)
                    continue;
                const float t = std::clamp(static_cast<float>(grain.age) / static_cast<float>(grain.length), 0.0f, 1.0f);
                const float win = grainWindow(grain.window, t);
                const float y = readSource(*grain.source, grain.position);
                grain.position += grain.step;
                if (++grain.age >= grain.length)
                    grain.active = false;
                sumL += y * win * grain.gainLeft;
                sumR += y * win * grain.gainRight;

                if (snapshot && displayCount < kDisplayGrains)
                {
                    const double fraction = grain.position / grain.source->length;
                    grainDisplayPositions[displayCount] = static_cast<float>(fraction - std::floor(fraction));
                    grainDisplayLevels[displayCount] = win * level;
                    ++displayCount;
                }
            }
            if (snapshot)
                playheadPosition = centre - std::floor(centre);

            // Filter: the cutoff follows the envelope and the LFO every sample.
            const SvfCoefficients c = svfCoefficients(std::exp2(cutoffLog2 + 6.0f * fenv * level + 3.0f * lcut * lfoValue),
                                                      damping, sampleRate);
            const float gain = (0.6f + 0.4f * v.velocity) * level * voiceFactor * kVoiceScale;
            const float in[2] = { norm * sumL, norm * sumR };
            float out[2];
            for (int ch = 0; ch < 2; ++ch)
            {
                float& s1 = v.filterState[2 * ch];
                float& s2 = v.filterState[2 * ch + 1];
                const float x = in[ch];
                const float d = x - s2;
                const float band = c.a1 * s1 + c.a2 * d;
                const float low = s2 + c.a2 * s1 + c.a3 * d;
                s1 = 2.0f * band - s1;
                s2 = 2.0f * low - s2;
                if (filterType == velour::FilterType::lowPass)
                    out[ch] = low;
                else if (filterType == velour::FilterType::bandPass)
                    out[ch] = 1.4f * band;
                else
                    out[ch] = x - c.k * band - low;
            }
            mixL += out[0] * gain;
            mixR += out[1] * gain;

            if (finished)
            {
                // It has contributed its last sample (at level 0).
                v.active = false;
                for (Grain& grain : v.grains)
                    grain.active = false;
                std::fill(std::begin(v.filterState), std::end(v.filterState), 0.0f);
            }
        }

        if (!std::isfinite(mixL) || !std::isfinite(mixR))
        {
            allNotesOff(true);
            // Unlike other hard stops, clear the filter memory too: it may hold
            // the very value that went non-finite, and the next note on that
            // voice would poison the mix again.
            for (Voice& v : voices)
                std::fill(std::begin(v.filterState), std::end(v.filterState), 0.0f);
            mixL = 0.0f;
            mixR = 0.0f;
        }

        left[i] = mixL;
        right[i] = mixR;
    }

    // ---- 3. Display bookkeeping
    bool anyActive = false;
    for (const Voice& v : voices)
        anyActive = anyActive || v.active;
    if (displayCount > 0)
    {
        grainDisplayCount = displayCount;
        if (!anyActive)
            playheadPosition = pos;
    }
    else if (!anyActive)
    {
        grainDisplayCount = 0;
        playheadPosition = pos;
    }

}

void Engine::process(float* left, float* right, int numSamples)
{
    renderVoices(left, right, numSamples);
    const int n = std::max(numSamples, 0);
    if (sourceBank == nullptr)
        return;

    // ---- 4. Echo
    const float dmix = setting(param::dmix);
    echo::Settings echoSettings;
    echoSettings.delaySeconds = echo::delaySecondsForTempo(tempoBpm);
    echoSettings.feedback = 0.45f;
    echoSettings.mix = std::clamp(0.5f * dmix, 0.0f, 1.0f);
    echoSettings.width = 1.2f;
    echoSettings.on = dmix > 0.001f ? 1.0f : 0.0f;
    echo.process(left, right, n, echoSettings);

    // ---- 5. Reverb, in chunks its scratch buffer can hold
    const float rmix = setting(param::rmix);
    reverb::Params reverbParams;
    reverbParams.mode = 2;
    reverbParams.decay = setting(param::rsize);
    reverbParams.predelayMs = 25.0f;
    reverbParams.brightness = 0.55f;
    reverbParams.modDepth = 0.4f;
    reverbParams.lowCutHz = 100.0f;
    reverbParams.width = 1.3f;
    reverbParams.mix = 0.5f * rmix;
    reverbParams.outputDb = 0.0f;
    reverbParams.freeze = false;
    reverbParams.enabled = rmix > 0.001f;
    const int chunk = std::max(1, reverb.getScratchLength());
    for (int offset = 0; offset < n; offset += chunk)
        reverb.run(left + offset, right + offset, std::min(chunk, n - offset), reverbParams);

    // ---- 6. Output stage and peak meter. One gain for the whole call: the
    // value the smoothing reached at the call's last sample.
    const float gain = outputGain;
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        left[i] = softClip(left[i] * gain);
        right[i] = softClip(right[i] * gain);
        peak = std::max(peak, std::max(std::fabs(left[i]), std::fabs(right[i])));
    }
    peakLevel = std::max(0.9f * peakLevel, peak);
}

}  // namespace velourref
