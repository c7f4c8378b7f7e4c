// velour::Engine::process: one render call. Working values are derived once
// per call; the per-sample loop runs the LFO, then every active voice (glide,
// envelope, grains, filter, gain); the mix then goes through the echo, the
// reverb and the output stage.

#include "engine/Engine.h"

#include "grain/Sources.h"

#include <algorithm>
#include <cmath>

namespace velour
{

namespace
{
constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530717959f;
constexpr int kSourceLength = grain::Sources::kSourceLength;
constexpr double kSourceLengthD = kSourceLength;
constexpr float kSourceRate = static_cast<float>(grain::Sources::kSourceRate);

// ln(1.3 / 0.3): the attack aims at 1.3, so it crosses 1 after the attack time.
constexpr float kAttackLog = 1.466337f;
// ln(10001): decay and release aim 0.0001 below their target, an 80 dB fall
// from full level in the stated time.
constexpr float kFallLog = 9.210440f;
// Sustain follows changes of `as` with a 500-sample time constant.
constexpr float kSustainFollow = 0.002f;

// Voices' overall scale before the mode factor: at full velocity and level a
// poly voice comes out at 1.26, a mono voice at 2.24.
constexpr float kVoiceScale = 2.8f;

// Interval table of the 5TH random-steps mode, semitones.
constexpr float kFifthSteps[6] = { -12.0f, -5.0f, 0.0f, 7.0f, 12.0f, 19.0f };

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

float grainWindow(int32_t shape, float t)
{
    switch (shape)
    {
        case 1:  // SHARP: 12 % raised-cosine edges around a flat top
            if (t < 0.12f)
                return 0.5f - 0.5f * std::cos(kPi * t / 0.12f);
            if (t > 0.88f)
                return 0.5f - 0.5f * std::cos(kPi * (1.0f - t) / 0.12f);
            return 1.0f;
        case 2:  // PERC: 3 % linear rise, then a power-law fall
            return std::min(t / 0.03f, 1.0f) * std::pow(1.0f - t, 2.2f);
        default:  // SMOOTH: Hann
            return 0.5f - 0.5f * std::cos(kTwoPi * t);
    }
}

float readSource(const float* source, double position)
{
    double q = std::fmod(position, kSourceLengthD);
    if (q < 0.0)
        q += kSourceLengthD;
    // A tiny negative position rounds to exactly kSourceLength after the
    // addition; that is index 0. A non-finite position (fmod gives NaN) must
    // never reach the index computation either; it reads index 0 as well.
    if (!(q < kSourceLengthD))
        q = 0.0;
    const int i = static_cast<int>(q);
    const int j = i >= kSourceLength - 1 ? 0 : i + 1;
    const float f = static_cast<float>(q - i);
    return source[i] + (source[j] - source[i]) * f;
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

void Engine::process(float* left, float* right, int numSamples)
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

    const float* source = sourceBank + static_cast<long>(std::clamp(choiceIndex(s[param::src]), 0, 7)) * kSourceLength;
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
    const float voiceFactor = monoMode ? 0.8f : 0.45f;
    const float transpose = static_cast<float>(choiceIndex(s[param::oct]) - 2) * 12.0f + s[param::fine] * 0.01f;
    const float bend = 2.0f * pitchBend;
    const float stepScale = kSourceRate / sampleRate;
    const float damping = svfDamping(s[param::reso]);
    const int windowShape = choiceIndex(s[param::window]);
    const int randomSteps = choiceIndex(s[param::quant]);
    const int filterType = choiceIndex(s[param::ftype]);
    const int lfoShape = choiceIndex(s[param::lshape]);
    const float lfoIncrement = s[param::lrate] / sampleRate;
    const float scanStep = s[param::scan] * 0.25f / sampleRate;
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
    const float lfoKappa = (lfoShape == 0 || lfoShape == 1) ? 1.0f : 0.02f;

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
            case 0: raw = std::sin(kTwoPi * lfoPhase); break;
            case 1: raw = 1.0f - 4.0f * std::fabs(lfoPhase - 0.5f); break;
            case 2: raw = lfoPhase < 0.5f ? 1.0f : -1.0f; break;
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
            v.scanOffset += scanStep;
            const float centre = pos + v.scanOffset + 0.5f * lpos * lfoValue;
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
                        if (randomSteps == 1)
                        {
                            // Whole octaves within +-pscat; std::round takes halves away from zero.
                            p += 12.0f * std::round(pscat * b / 12.0f);
                        }
                        else if (randomSteps == 2)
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
                    grain->position = static_cast<double>(x - std::floor(x)) * kSourceLengthD;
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
                const float y = readSource(source, grain.position);
                grain.position += grain.step;
                if (++grain.age >= grain.length)
                    grain.active = false;
                sumL += y * win * grain.gainLeft;
                sumR += y * win * grain.gainRight;

                if (snapshot && displayCount < kDisplayGrains)
                {
                    const double fraction = grain.position / kSourceLengthD + 10.0;
                    grainDisplayPositions[displayCount] = static_cast<float>(fraction - std::trunc(fraction));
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
                if (filterType == 0)
                    out[ch] = low;
                else if (filterType == 1)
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

    // ---- 4. Echo
    const float dmix = s[param::dmix];
    fernwood::echo::Settings echoSettings;
    echoSettings.delaySeconds = fernwood::echo::delaySecondsForTempo(tempoBpm);
    echoSettings.feedback = 0.45f;
    echoSettings.mix = std::clamp(0.5f * dmix, 0.0f, 1.0f);
    echoSettings.width = 1.2f;
    echoSettings.on = dmix > 0.001f ? 1.0f : 0.0f;
    echo.process(left, right, n, echoSettings);

    // ---- 5. Reverb, in chunks its scratch buffer can hold
    const float rmix = s[param::rmix];
    fernwood::reverb::Params reverbParams;
    reverbParams.mode = 2;
    reverbParams.decay = s[param::rsize];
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

}  // namespace velour
