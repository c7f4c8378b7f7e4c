// Synthesis of the eight built-in source sounds.
//
// Every recipe fixes its operand order and precision so that the bank comes
// out the same on every run: single-precision literals carry an `f`, integer
// sample indices are converted to float before they meet a float, and only the
// values said to be double (oscillator phases, the double sines) are double.
// This file must not be built with fast-math or floating-point contraction.

#include "grain/Sources.h"

#include "dsp/Constants.h"
#include "dsp/Random.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>

namespace grain
{
namespace
{

constexpr int kLength = Sources::kSourceLength;
constexpr float kRate = 48000.0f;

// Angular frequency and per-sample phase increment (cycles) of the 261.6256 Hz
// reference, as fixed literals rather than recomputed: the increment is the
// single-precision quotient 261.6256f / 48000.0f widened to double.
constexpr float kRefHz = 261.6256f;
constexpr float kRefOmega = 1643.8423f;
constexpr double kRefStep = 0.005450533702969551;
constexpr double kTwoPi = fernwood::dsp::kTwoPiDouble;

// Each noisy recipe's generator starts from kNoiseSeedStride * type +
// kNoiseSeed, so that every build of a source hears the same noise.
constexpr uint32_t kNoiseSeed = 777;
constexpr uint32_t kNoiseSeedStride = 101;

// The synth's xorshift generator; each noisy recipe owns one.
struct Noise
{
    uint32_t x;

    float next()
    {
        return fernwood::dsp::drawBipolar(x);
    }
};

uint32_t noiseSeed(int type) { return kNoiseSeedStride * static_cast<uint32_t>(type) + kNoiseSeed; }

constexpr int kVoiceHarmonics = 34;

// expf(-x^2), skipping the call where the result is exactly zero anyway: expf
// underflows to +0 below about -103.97 (half the smallest subnormal), so from
// x^2 = 120 on the answer is 0 with a wide margin. Most harmonics lie far
// outside both formants, and this halves the cost of the recipe.
float gauss(float x)
{
    const float x2 = x * x;
    return x2 < 120.0f ? std::exp(-x2) : 0.0f;
}

// Source 0: a sung vowel. 34 harmonics weighted by two formants that glide
// through the vowel targets (one segment per second) and a fixed "singer's
// formant" at 2800 Hz, with 5.2 Hz vibrato and a breath of noise.
//
// Rendering can start at any sample `begin`: the harmonic phases and the noise
// state are first run forward from zero, which is cheap next to the formant
// weights and sines, so that a range renders exactly as it would inside a
// full pass. That lets the bank split this, the costliest recipe, over threads.
void renderVoices(float* out, int begin, int end)
{
    static constexpr float F1[5] = {800.0f, 470.0f, 330.0f, 420.0f, 300.0f};
    static constexpr float F2[5] = {1200.0f, 820.0f, 700.0f, 1900.0f, 2300.0f};

    float freq[kVoiceHarmonics + 1];
    float fixedFormant[kVoiceHarmonics + 1];  // the 2800 Hz term never changes
    float rootH[kVoiceHarmonics + 1];
    for (int h = 1; h <= kVoiceHarmonics; ++h)
    {
        freq[h] = static_cast<float>(h) * kRefHz;
        const float c = (freq[h] - 2800.0f) / 300.0f;
        fixedFormant[h] = 0.2f * std::exp(-(c * c));
        rootH[h] = std::sqrt(static_cast<float>(h));
    }

    double phase[kVoiceHarmonics + 1] = {};
    Noise noise{noiseSeed(0)};

    for (int n = 0; n < end; ++n)
    {
        const float vib = std::sin(static_cast<float>(n) * 32.67256f / kRate) * 0.006f + 1.0f;
        for (int h = 1; h <= kVoiceHarmonics; ++h)
            phase[h] += static_cast<double>(freq[h] * vib / kRate);
        const float r = noise.next();
        if (n < begin)
            continue;

        const float v = (static_cast<float>(n) / 192000.0f) * 4.0f;
        const int i = std::min(static_cast<int>(v), 3);
        const float w = v - static_cast<float>(i);
        const float f1 = F1[i] + (F1[i + 1] - F1[i]) * w;
        const float f2 = F2[i] + (F2[i + 1] - F2[i]) * w;

        float sum = 0.0f;
        for (int h = 1; h <= kVoiceHarmonics; ++h)
        {
            const float a = (freq[h] - f1) / 110.0f;
            const float b = (freq[h] - f2) / 170.0f;
            const float weight = ((gauss(a) + 0.6f * gauss(b)) + fixedFormant[h]) / rootH[h];
            sum += static_cast<float>(std::sin(kTwoPi * phase[h])) * weight;
        }
        out[n] = 0.01f * r + sum;
    }
}

// Source 1: four three-note bell chords, one struck each second, each note six
// inharmonic partials whose higher members die away faster.
void renderGlass(float* out)
{
    static constexpr float chord[4][3] = {
        {1.0f, 1.2599f, 1.4983f},
        {0.8909f, 1.1225f, 1.3348f},
        {0.7937f, 1.0f, 1.1892f},
        {0.8409f, 1.0f, 1.2599f},
    };
    static constexpr float ratio[6] = {1.0f, 2.0f, 2.76f, 4.07f, 5.4f, 6.8f};

    for (int n = 0; n < kLength; ++n)
    {
        const int k = n / 48000;
        const float t = static_cast<float>(n % 48000) / kRate;
        float sum = 0.0f;
        for (const float q : chord[k])
        {
            const float omega = q * kRefOmega;
            for (int p = 0; p < 6; ++p)
            {
                const float decay = 1.5f + 1.2f * static_cast<float>(p);
                sum += std::sin(ratio[p] * omega * t) * std::exp(-decay * t) / static_cast<float>(p + 1);
            }
        }
        out[n] = sum;
    }
}

// Source 2: five detuned saws through a one-pole low-pass that opens with a
// half-sine swell peaking at 2 s.
void renderStrings(float* out)
{
    static constexpr float detune[5] = {0.988f, 0.995f, 1.0f, 1.006f, 1.013f};

    double phase[5] = {};
    double inc[5];
    for (int j = 0; j < 5; ++j)
        inc[j] = static_cast<double>((kRefHz * detune[j]) / kRate);

    float y = 0.0f;
    for (int n = 0; n < kLength; ++n)
    {
        float sum = 0.0f;
        for (int j = 0; j < 5; ++j)
        {
            phase[j] += inc[j];
            phase[j] -= std::floor(phase[j]);
            sum += static_cast<float>(2.0 * phase[j] - 1.0);
        }
        const float swell = std::sin((static_cast<float>(n) / 192000.0f) * fernwood::dsp::kPi);
        y = y + (sum - y) * (0.25f * swell + 0.05f);
        out[n] = (0.7f * swell + 0.3f) * y;
    }
}

// Source 3: white noise through a resonant trapezoidal state-variable
// band-pass (damping 0.15) whose centre wanders around 523 Hz, two slow
// incommensurate sines moving it over about four octaves.
void renderWind(float* out)
{
    constexpr float kDamping = 0.15f;
    Noise noise{noiseSeed(3)};
    float ic1 = 0.0f;
    float ic2 = 0.0f;

    for (int n = 0; n < kLength; ++n)
    {
        const float t = static_cast<float>(n) / kRate;
        const float e = 0.5f * std::sin(2.576106f * t) + 1.5f * std::sin(1.0681416f * t);
        const float fc = std::exp2(e) * 523.2512f;
        const float g = std::tan(fc * fernwood::dsp::kPi / kRate);
        const float a1 = 1.0f / ((g + kDamping) * g + 1.0f);
        const float a2 = g * a1;
        const float a3 = g * a2;

        const float r = noise.next();
        const float d = r - ic2;
        const float bp = a1 * ic1 + a2 * d;
        const float lp = a3 * d + (a2 * ic1 + ic2);
        out[n] = bp;
        ic1 = 2.0f * bp - ic1;
        ic2 = 2.0f * lp - ic2;
    }
}

// Source 4: a 261.6 Hz pulse whose duty cycle swings from 50 % down to 8 % and
// back at 0.5 Hz.
void renderPulse(float* out)
{
    double phase = 0.0;
    for (int n = 0; n < kLength; ++n)
    {
        phase += kRefStep;
        phase -= std::floor(phase);
        const float m = std::sin(static_cast<float>(n) * fernwood::dsp::kPi / kRate);
        const float threshold = (m * 0.5f + 0.5f) * -0.42f + 0.5f;
        out[n] = static_cast<double>(threshold) > phase ? 0.8f : -0.8f;
    }
}

// Source 5: two-operator FM. The modulator ratio climbs from 1.41 to 3.61 while
// the index falls from 3 to 1.2, so the tone drifts from bell-like to clangorous
// but thinner. The phases are never wrapped: after 4 s they reach a few
// thousand cycles, where a double still resolves about 1e-12 of a cycle.
void renderMetal(float* out)
{
    double pm = 0.0;
    double pc = 0.0;
    for (int n = 0; n < kLength; ++n)
    {
        const float u = static_cast<float>(n) / 192000.0f;
        pm += static_cast<double>((u * 2.2f + 1.41f) * kRefHz / kRate);
        pc += kRefStep;
        const float index = (u * -0.6f + 1.0f) * 3.0f;
        out[n] = static_cast<float>(std::sin(std::sin(kTwoPi * pm) * static_cast<double>(index) + kTwoPi * pc));
    }
}

// Source 6: a C-major drone of five sines, each slightly sharp of the one below
// and each with its own slow tremolo, so the chord beats and breathes.
void renderDrone(float* out)
{
    for (int n = 0; n < kLength; ++n)
    {
        const float t = static_cast<float>(n) / kRate;
        float sum = 0.0f;
        sum += 0.6f * std::sin(821.92114f * t) * (0.4f * std::sin(0.43982297f * t) + 0.6f);
        sum += 1.0f * std::sin((t * 1643.8423f) * 1.0015f) * (0.4f * std::sin(0.7539823f * t) + 0.6f);
        sum += 0.5f * std::sin((t * 2462.9688f) * 1.003f) * (0.4f * std::sin(1.0681416f * t) + 0.6f);
        sum += 0.4f * std::sin((t * 3287.6846f) * 1.0045f) * (0.4f * std::sin(1.3823009f * t) + 0.6f);
        sum += 0.2f * std::sin((t * 4931.527f) * 1.006f) * (0.4f * std::sin(1.6964601f * t) + 0.6f);
        out[n] = sum;
    }
}

// Source 7: sixteen quarter-second plucks, an eight-note arpeggio played twice;
// eight harmonics per note, the higher ones damped faster like a real string.
void renderPlucks(float* out)
{
    static constexpr float notes[8] = {1.0f, 1.1892f, 1.4983f, 2.0f, 1.4983f, 1.1892f, 0.7491f, 0.8909f};

    for (int n = 0; n < kLength; ++n)
    {
        const int k = n / 12000;
        const float t = static_cast<float>(n % 12000) / kRate;
        const float omega = notes[k % 8] * kRefHz * fernwood::dsp::kTwoPi;
        float sum = 0.0f;
        for (int h = 1; h <= 8; ++h)
        {
            const float hf = static_cast<float>(h);
            sum += std::sin(hf * omega * t) * std::exp(-static_cast<float>(4 + 3 * h) * t) / hf;
        }
        out[n] = sum;
    }
}

// Raw recipe without normalisation.
void render(int type, float* out)
{
    switch (type)
    {
        case 0: renderVoices(out, 0, kLength); break;
        case 1: renderGlass(out); break;
        case 2: renderStrings(out); break;
        case 3: renderWind(out); break;
        case 4: renderPulse(out); break;
        case 5: renderMetal(out); break;
        case 6: renderDrone(out); break;
        case 7: renderPlucks(out); break;
        default: break;
    }
}

// Scales the source so that its largest magnitude is 0.9; the 1e-6 floor keeps
// the factor finite should a recipe ever come out silent.
void normalise(float* out)
{
    float peak = 1e-6f;
    for (int n = 0; n < kLength; ++n)
        peak = std::max(peak, std::fabs(out[n]));
    const float factor = 0.9f / peak;
    for (int n = 0; n < kLength; ++n)
        out[n] *= factor;
}

}  // namespace

const Sources& Sources::get()
{
    static const Sources bank;
    return bank;
}

void Sources::build(int type, float* out)
{
    render(type, out);
    normalise(out);
}

// The recipes take a good fraction of a second one after another, so the
// constructor spreads them over threads. Each job writes only its own region of
// `samples` and every recipe's state is local, so the result is exactly what
// building the sources in order would give. VOICES costs more than the other
// seven together, so it is cut into slices (see renderVoices) and normalised
// once all of them are in; the other recipes each run whole on one thread.
Sources::Sources() : samples(static_cast<size_t>(kSourceCount) * kSourceLength, 0.0f)
{
    float* const voices = samples.data();
    constexpr int kVoiceSlices = 4;
    constexpr int kSliceLength = kSourceLength / kVoiceSlices;
    static_assert(kSliceLength * kVoiceSlices == kSourceLength, "slices must tile the source");

    std::vector<std::thread> workers;
    workers.reserve(kVoiceSlices + kSourceCount - 1);
    // Should the system refuse another thread, the job simply runs here.
    const auto launch = [&workers](auto job) {
        try
        {
            workers.emplace_back(job);
        }
        catch (const std::system_error&)
        {
            job();
        }
    };
    for (int s = 0; s < kVoiceSlices; ++s)
        launch([voices, s] { renderVoices(voices, s * kSliceLength, (s + 1) * kSliceLength); });
    for (int type = 1; type < kSourceCount; ++type)
        launch([this, type] { build(type, samples.data() + static_cast<size_t>(type) * kSourceLength); });

    for (auto& w : workers)
        w.join();
    normalise(voices);
}

}  // namespace grain
