// velour::Engine::renderVoices and process: one render call. Working values
// are derived once per call; the LFO and then every active voice (glide,
// envelope, grains, filter, gain) make the voices' mix, which then goes
// through the echo, the reverb and the output stage.

#include "engine/Engine.h"

#include "fx/FastMath.h"
#include "grain/Sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELOUR_RENDER_SSE2 1
#endif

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
// from full level in the set time.
constexpr float kFallLog = 9.210440f;
// Sustain follows changes of `as` with a 500-sample time constant.
constexpr float kSustainFollow = 0.002f;

// Voices' overall scale before the mode factor: at full velocity and level a
// poly voice comes out at 1.26, a mono voice at 2.24.
constexpr float kVoiceScale = 2.8f;

// Interval table of the 5TH random-steps mode, semitones.
constexpr float kFifthSteps[6] = { -12.0f, -5.0f, 0.0f, 7.0f, 12.0f, 19.0f };

// x - floor(x), and 0 where that rounds up to 1. The scan offset is kept
// within one cycle: a float that grew without bound would, after some minutes
// of a held note, swallow its per-sample step and freeze the scan. Positions
// are taken modulo the source anyway, so the sound is the same.
float wrapUnit(float x)
{
    if (x >= 0.0f && x < 1.0f)
        return x;
    const float f = x - std::floor(x);
    return f < 1.0f ? f : 0.0f;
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
    // Rounding lifts the curve one step above 1 just below |y| = 3.
    return std::clamp(y * (27.0f + y2) / (27.0f + 9.0f * y2), -1.0f, 1.0f);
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

namespace
{
// One envelope sample, as stepEnvelope() below; inline for the render loop.
inline bool envelopeSample(Envelope& env)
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
}  // namespace

bool stepEnvelope(Envelope& env)
{
    return envelopeSample(env);
}

// ---- The render call ---------------------------------------------------------------
//
// A call is rendered in chunks of kChunk samples. Within a chunk, the values
// all voices share (smoothing, LFO, grain length, normalisation, the cutoff
// exponent without an envelope sweep) are computed first, sample by sample.
// Then each voice in index order:
//   1. its envelope over the chunk, then its grain starts, found from the
//      countdown without walking to them, each with the glide and scan run
//      forward to its sample and the seeded draws in the reference engine's order;
//   2. its grains, one run of consecutive samples per grain in slot order
//      (GrainPlayback.h), into the voice's stereo sum;
//   3. the gain and cutoff exponent its filter will need.
// Last, the filters of all voices run side by side, two voices' left and
// right in the four lanes of a vector, and add into the mix in voice order.
// Every sample sums its grains and then its voices in the reference engine's order, a
// recursion that stands still (a settled envelope or glide, a steady cutoff)
// is recognised by a step that does not move it, and nothing depends on where
// a chunk or a call begins, so a render split into calls of any length gives
// the same samples. The hard stop on a non-finite mix (reference engine) is kept by
// undoing the random draws made after the stopping sample.

struct Engine::CallValues
{
    const float* source;  // the selected source in the wrapped bank
    float targetGain;
    float targetCutoff;
    float glideFactor;
    float voiceFactor;
    float transpose;
    float bend;
    float stepScale;
    float damping;
    int windowShape;
    int randomSteps;
    int filterType;
    int lfoShape;
    float lfoIncrement;
    float lfoKappa;
    float scanStep;
    float intervalDensity;
    float pscat;
    float spray;
    float reverseShare;
    float width;
    float fenv;
    float lcut;
    float lpos;
    float lsize;
    float size;
    float density;
    float pos;
};

namespace
{
// ---- Coefficients of a moving cutoff -----------------------------------------------
//
// Where the cutoff exponent has just moved, the coefficients come from
// polynomials instead of exp2f and tanf: 2^f for f in [0, 1] (relative error
// 8.6e-8) and sin x for x in [0, pi/2] (1.0e-7), tan x taken as
// sin x / sin(pi/2 - x), within 2.3e-7 up to the 0.45 pi the clamp allows.
// A cutoff that holds still for a sample gets the exact coefficients again.
// The vector form below repeats these operations lane by lane.
constexpr float kSin3 = -0.166666667893f;
constexpr float kSin5 = 0.00833334014904f;
constexpr float kSin7 = -0.000198421978131f;
constexpr float kSin9 = 2.75972629569e-06f;
constexpr float kSin11 = -2.51788518819e-08f;
// pi/2 in two parts, so that pi/2 - x keeps its precision for x near pi/2.
constexpr float kHalfPiHigh = 1.5707963705f;
constexpr float kHalfPiLow = -4.3711388287e-08f;

inline float exp2Approx(float e)
{
    return fernwood::fastmath::exp2(std::min(std::max(e, -126.0f), 127.0f));
}

inline float sinPoly(float x)
{
    const float z = x * x;
    float p = kSin11;
    p = p * z + kSin9;
    p = p * z + kSin7;
    p = p * z + kSin5;
    p = p * z + kSin3;
    return x + x * z * p;
}

SvfCoefficients approximateCoefficients(float exponent, float k, float sampleRate)
{
    const float raw = exp2Approx(exponent);
    const float fc = raw >= 16.0f ? std::min(raw, 0.45f * sampleRate) : 16.0f;
    const float x = kPi * fc / sampleRate;
    SvfCoefficients c;
    c.cutoff = fc;
    c.g = sinPoly(x) / sinPoly((kHalfPiHigh - x) + kHalfPiLow);
    c.k = k;
    c.a1 = 1.0f / (1.0f + c.g * (c.g + k));
    c.a2 = c.g * c.a1;
    c.a3 = c.g * c.a2;
    return c;
}

#if VELOUR_RENDER_SSE2
inline __m128 sinPoly4(__m128 x)
{
    const __m128 z = _mm_mul_ps(x, x);
    __m128 p = _mm_set1_ps(kSin11);
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kSin9));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kSin7));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kSin5));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kSin3));
    return _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(x, z), p));
}

// exp2Approx() on four lanes, the same operations.
inline __m128 exp2Approx4(__m128 exponent)
{
    return fernwood::fastmath::exp24(_mm_min_ps(_mm_max_ps(exponent, _mm_set1_ps(-126.0f)), _mm_set1_ps(127.0f)));
}

// approximateCoefficients() for four exponents: a1, a2 and a3 into the arrays.
inline void approximateCoefficients4(const float* exponent, float k, float sampleRate, float* a1, float* a2, float* a3)
{
    const __m128 raw = exp2Approx4(_mm_loadu_ps(exponent));
    // raw >= 16 ? min(raw, 0.45 sampleRate) : 16
    const __m128 floorHz = _mm_set1_ps(16.0f);
    const __m128 high = _mm_min_ps(raw, _mm_set1_ps(0.45f * sampleRate));
    const __m128 above = _mm_cmpge_ps(raw, floorHz);
    const __m128 fc = _mm_or_ps(_mm_and_ps(above, high), _mm_andnot_ps(above, floorHz));
    const __m128 x = _mm_div_ps(_mm_mul_ps(_mm_set1_ps(kPi), fc), _mm_set1_ps(sampleRate));
    const __m128 g = _mm_div_ps(sinPoly4(x), sinPoly4(_mm_add_ps(_mm_sub_ps(_mm_set1_ps(kHalfPiHigh), x),
                                                                 _mm_set1_ps(kHalfPiLow))));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 first = _mm_div_ps(one, _mm_add_ps(one, _mm_mul_ps(g, _mm_add_ps(g, _mm_set1_ps(k)))));
    const __m128 second = _mm_mul_ps(g, first);
    _mm_storeu_ps(a1, first);
    _mm_storeu_ps(a2, second);
    _mm_storeu_ps(a3, _mm_mul_ps(g, second));
}
#endif
}  // namespace

void Engine::renderVoices(float* left, float* right, int numSamples)
{
    const int n = std::max(numSamples, 0);
    if (sourceBank == nullptr || wrappedSources == nullptr)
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

    CallValues c;
    c.source = wrappedSources->source(std::clamp(choiceIndex(s[param::src]), 0, 7));
    for (Voice& v : voices)
        refreshEnvelope(v.envelope, s[param::aa], s[param::ad], s[param::as], s[param::ar]);
    c.targetGain = std::pow(10.0f, s[param::volume] / 20.0f);
    c.targetCutoff = std::log2(std::max(s[param::cutoff], 20.0f));
    if (resetSmoothing)
    {
        outputGain = c.targetGain;
        cutoffLog2 = c.targetCutoff;
        resetSmoothing = false;
    }
    c.glideFactor = s[param::glide] > 0.0005f ? std::exp(-1.0f / (s[param::glide] * sampleRate)) : 0.0f;
    c.voiceFactor = monoMode ? 0.8f : 0.45f;
    c.transpose = static_cast<float>(choiceIndex(s[param::oct]) - 2) * 12.0f + s[param::fine] * 0.01f;
    c.bend = 2.0f * pitchBend;
    c.stepScale = kSourceRate / sampleRate;
    c.damping = svfDamping(s[param::reso]);
    c.windowShape = choiceIndex(s[param::window]);
    c.randomSteps = choiceIndex(s[param::quant]);
    c.filterType = choiceIndex(s[param::ftype]);
    c.lfoShape = choiceIndex(s[param::lshape]);
    c.lfoIncrement = s[param::lrate] / sampleRate;
    c.scanStep = s[param::scan] * 0.25f / sampleRate;
    c.intervalDensity = std::max(s[param::density], 0.5f);  // below 0.5 Hz counts as 0.5
    c.pscat = s[param::pscat];
    c.spray = s[param::spray];
    c.reverseShare = s[param::reverse];
    c.width = s[param::width];
    c.fenv = s[param::fenv];
    c.lcut = s[param::lcut];
    c.lpos = s[param::lpos];
    c.lsize = s[param::lsize];
    c.size = s[param::size];
    c.density = s[param::density];
    c.pos = s[param::pos];
    // Square and sample-and-hold steps are softened over about 50 samples.
    c.lfoKappa = (c.lfoShape == 0 || c.lfoShape == 1) ? 1.0f : 0.02f;

    // ---- 2. Per sample, a chunk at a time
    int displayCount = 0;
    for (int offset = 0; offset < n; offset += kChunk)
        renderChunk(c, left + offset, right + offset, std::min(kChunk, n - offset), offset == 0, displayCount);

    // ---- 3. Display bookkeeping
    bool anyActive = false;
    for (const Voice& v : voices)
        anyActive = anyActive || v.active;
    if (displayCount > 0)
    {
        grainDisplayCount = displayCount;
        if (!anyActive)
            playheadPosition = c.pos;
    }
    else if (!anyActive)
    {
        grainDisplayCount = 0;
        playheadPosition = c.pos;
    }
}

void Engine::grainShape(const CallValues& c, float sizeFactor, float& norm, int32_t& length) const
{
    // Grain length and overlap normalisation. The comparison is written so
    // that a NaN length falls to the floor.
    const float g0 = c.size * sizeFactor;
    const float g = g0 >= 0.004f ? std::min(g0, 1.0f) : 0.004f;
    norm = 1.0f / std::sqrt(std::max(1.0f, c.density * g));
    // Single precision on purpose: 48000 * 0.08f gives 3840 here, 3839 in double.
    length = std::max(static_cast<int32_t>(sampleRate * g), int32_t { 16 });
}

void Engine::renderChunk(const CallValues& c, float* left, float* right, int n, bool snapshot, int& displayCount)
{
    // What all voices share, sample by sample. Smoothed values whose next
    // step would not move them stay put for the whole chunk.
    const bool gainSettled = outputGain + smoothingCoef * (c.targetGain - outputGain) == outputGain;
    const bool cutoffSettled = cutoffLog2 + smoothingCoef * (c.targetCutoff - cutoffLog2) == cutoffLog2;
    if (cutoffSettled)
        std::fill(cutoffTrack, cutoffTrack + n, cutoffLog2);
    for (int i = 0; i < n; ++i)
    {
        if (!gainSettled)
            outputGain += smoothingCoef * (c.targetGain - outputGain);
        if (!cutoffSettled)
        {
            cutoffLog2 += smoothingCoef * (c.targetCutoff - cutoffLog2);
            cutoffTrack[i] = cutoffLog2;
        }

        lfoPhase += c.lfoIncrement;
        if (lfoPhase >= 1.0f)
        {
            lfoPhase -= 1.0f;
            sampleHoldValue = drawBipolar(lfoRandom);
        }
        float raw;
        switch (c.lfoShape)
        {
            case 0: raw = std::sin(kTwoPi * lfoPhase); break;
            case 1: raw = 1.0f - 4.0f * std::fabs(lfoPhase - 0.5f); break;
            case 2: raw = lfoPhase < 0.5f ? 1.0f : -1.0f; break;
            default: raw = sampleHoldValue; break;
        }
        lfoValue += c.lfoKappa * (raw - lfoValue);
        lfoTrack[i] = lfoValue;

    }
    if (c.lsize == 0.0f)
    {
        // 2^0 is exactly 1: without an LFO on the size, one length serves the chunk.
        float norm;
        int32_t length;
        grainShape(c, 1.0f, norm, length);
        std::fill(normTrack, normTrack + n, norm);
        std::fill(lengthTrack, lengthTrack + n, length);
    }
    else
    {
        // The LFO scales the size every sample. A grain's length is taken
        // exactly where one starts (startGrain()); the overlap normalisation,
        // a smooth gain, uses a polynomial 2^x within 1e-7.
        const float lsize2 = 2.0f * c.lsize;
#if VELOUR_RENDER_SSE2
        for (int i = 0; i < n; i += 4)
        {
            const __m128 g0 = _mm_mul_ps(_mm_set1_ps(c.size), exp2Approx4(_mm_mul_ps(_mm_set1_ps(lsize2), _mm_loadu_ps(lfoTrack + i))));
            const __m128 floorSize = _mm_set1_ps(0.004f);
            const __m128 atLeast = _mm_cmpge_ps(g0, floorSize);
            const __m128 g = _mm_or_ps(_mm_and_ps(atLeast, _mm_min_ps(g0, _mm_set1_ps(1.0f))), _mm_andnot_ps(atLeast, floorSize));
            _mm_storeu_ps(normTrack + i, _mm_div_ps(_mm_set1_ps(1.0f),
                                                    _mm_sqrt_ps(_mm_max_ps(_mm_mul_ps(_mm_set1_ps(c.density), g), _mm_set1_ps(1.0f)))));
        }
#else
        for (int i = 0; i < n; ++i)
        {
            int32_t unused;
            grainShape(c, exp2Approx(lsize2 * lfoTrack[i]), normTrack[i], unused);
        }
#endif
    }
    cutoffSteady = true;
    for (int i = 1; i < n && !cutoffSettled; ++i)
        cutoffSteady = cutoffSteady && cutoffTrack[i] == cutoffTrack[0];

    // Without an envelope sweep every voice's cutoff exponent is the same:
    // the smoothed cutoff plus the LFO's share (the envelope's zero product
    // adds nothing to a positive number).
    if (c.fenv == 0.0f)
    {
        if (c.lcut == 0.0f)
        {
            sharedExponent = cutoffTrack;
            sharedSteady = cutoffSteady;
        }
        else
        {
            const float lfoAmount = 3.0f * c.lcut;
            sharedSteady = true;
            for (int i = 0; i < n; ++i)
            {
                sharedExponentStore[i] = cutoffTrack[i] + lfoAmount * lfoTrack[i];
                sharedSteady = sharedSteady && sharedExponentStore[i] == sharedExponentStore[0];
            }
            sharedExponent = sharedExponentStore;
        }
    }

    bool rendered[kNumVoices] = {};
    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!voices[index].active)
            continue;
        rendered[index] = true;
        renderVoice(index, c, n, snapshot, displayCount);
    }

    filterVoices(c, left, right, n, rendered);

    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!rendered[index] || !voiceFinished[index])
            continue;
        // It has contributed its last sample (at level 0).
        Voice& v = voices[index];
        v.active = false;
        for (Grain& g : v.grains)
            g.active = false;
        std::fill(std::begin(v.filterState), std::end(v.filterState), 0.0f);
    }

    for (int i = 0; i < n; ++i)
    {
        if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
        {
            hardStopAt(i, n, left, right, rendered);
            break;
        }
    }
}

void Engine::startGrain(int index, int sample, const CallValues& c, float pitch, float scanOffset, float& countdown,
                        int32_t* runStart, int32_t* freeFrom, bool* running)
{
    Voice& v = voices[index];

    // The random draws come in a fixed order (interval, pitch, direction,
    // start, pan) so that every run is identical.
    const float uInterval = drawUniform(v.random);
    // The remainder of the last interval carries over, keeping the mean spacing exact.
    countdown += (0.8f + 0.4f * uInterval) * sampleRate / c.intervalDensity;

    int slot = -1;
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        if (freeFrom[j] <= sample)
        {
            slot = j;
            break;
        }
    }

    if (slot >= 0)
    {
        Grain& grain = v.grains[slot];
        if (running[slot])
        {
            // The grain that played in this slot ended earlier in the chunk:
            // keep its run for the slot-ordered pass.
            SlotRun& ended = endedRuns[endedRunCount++];
            ended.slot = slot;
            ended.run.first = runStart[slot];
            ended.run.count = freeFrom[slot] - runStart[slot];
            ended.run.position = grain.wrappedPosition;
            ended.run.step = grain.step;
            ended.run.age = grain.age;
            ended.run.length = grain.length;
            ended.run.window = grain.window;
            ended.run.gainLeft = grain.gainLeft;
            ended.run.gainRight = grain.gainRight;
        }

        float p = pitch - 60.0f + c.transpose + c.bend;
        if (c.pscat > 0.01f)
        {
            const float b = drawBipolar(v.random);
            if (c.randomSteps == 1)
            {
                // Whole octaves within +-pscat; std::round takes halves away from zero.
                p += 12.0f * std::round(c.pscat * b / 12.0f);
            }
            else if (c.randomSteps == 2)
            {
                const float u2 = drawUniform(v.random);
                const int idx = static_cast<int>(u2 * 5.99f);
                p += std::min(c.pscat / 12.0f, 1.0f) * kFifthSteps[idx];
            }
            else
            {
                p += c.pscat * b;
            }
        }
        float step = std::exp2(p / 12.0f) * c.stepScale;

        if (drawUniform(v.random) < c.reverseShare)
            step = -step;

        const float centre = c.pos + scanOffset + 0.5f * c.lpos * lfoTrack[sample];
        const float x = centre + 0.25f * c.spray * drawBipolar(v.random);
        // The fraction is taken in single precision, then widened.
        grain.position = static_cast<double>(x - std::floor(x)) * kSourceLengthD;
        grain.wrappedPosition = toFixedPosition(grain.position);
        grain.step = step;
        if (c.lsize == 0.0f)
        {
            grain.length = lengthTrack[sample];
        }
        else
        {
            float norm;
            grainShape(c, std::exp2(2.0f * c.lsize * lfoTrack[sample]), norm, grain.length);
        }
        grain.window = c.windowShape;

        const float a = c.width * drawBipolar(v.random);
        grain.gainLeft = std::sqrt((1.0f - a) * 0.5f);
        grain.gainRight = std::sqrt((1.0f + a) * 0.5f);
        grain.age = 0;
        grain.active = true;

        running[slot] = true;
        runStart[slot] = sample;
        freeFrom[slot] = sample + grain.length;
    }

    StartMark& mark = startMarks[index][startMarkCount[index]++];
    mark.sample = sample;
    mark.random = v.random;
}

void Engine::renderVoice(int index, const CallValues& c, int n, bool snapshot, int& displayCount)
{
    Voice& v = voices[index];
    float* const level = levelTrack;

    // ---- Envelope. It alone decides whether the voice ends in this chunk:
    // it then contributes up to and including the sample it ends on.
    int end = n;
    bool finished = false;
    {
        Envelope env = v.envelope;
        // A step that leaves level and stage as they were will do so for the
        // whole call: a settled sustain, but also a decay or release whose
        // single-precision step has become too small to move the level.
        Envelope next = env;
        const bool settled = !envelopeSample(next) && next.level == env.level && next.stage == env.stage;
        if (settled)
        {
            std::fill(level, level + n, env.level);
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                finished = envelopeSample(env);
                level[i] = env.level;
                if (finished)
                {
                    end = i + 1;
                    break;
                }
            }
        }
        v.envelope = env;
    }
    voiceEnd[index] = end;
    voiceFinished[index] = finished;

    // ---- Grain starts. A slot is busy from its grain's first sample in the
    // chunk (runStart) until freeFrom.
    int32_t runStart[kGrainsPerVoice];
    int32_t freeFrom[kGrainsPerVoice];
    bool running[kGrainsPerVoice];
    constexpr int32_t kBeyond = 1 << 30;  // busy past any chunk
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        const Grain& g = v.grains[j];
        running[j] = g.active;
        runStart[j] = 0;
        // Even a grain at or past its length plays one more sample.
        const int64_t remaining = static_cast<int64_t>(g.length) - g.age;
        freeFrom[j] = g.active ? static_cast<int32_t>(std::clamp<int64_t>(remaining, 1, kBeyond)) : 0;
    }
    endedRunCount = 0;
    startMarkCount[index] = 0;
    chunkStartRandom[index] = v.random;

    // Glide and scan are only needed where a grain starts (and for the
    // playhead); both are run forward to such a sample, and skipped once they
    // stand still (a pitch at its target, a scan of zero).
    float pitch = v.pitch;
    const float targetPitch = v.targetPitch;
    float scan = v.scanOffset;
    int pitchDone = 0;  // samples of glide applied so far
    int scanDone = 0;
    const auto pitchThrough = [&](int sample) {
        for (; pitchDone <= sample; ++pitchDone)
        {
            if (pitch == targetPitch)
            {
                pitchDone = end;
                break;
            }
            pitch = targetPitch + (pitch - targetPitch) * c.glideFactor;
        }
    };
    const auto scanThrough = [&](int sample) {
        for (; scanDone <= sample; ++scanDone)
        {
            const float next = wrapUnit(scan + c.scanStep);
            if (next == scan)
            {
                scanDone = end;
                break;
            }
            scan = next;
        }
    };

    bool snapshotPending = snapshot;
    const auto takeSnapshot = [&]() {
        snapshotPending = false;
        for (int j = 0; j < kGrainsPerVoice && displayCount < kDisplayGrains; ++j)
        {
            if (!running[j] || runStart[j] != 0)
                continue;
            // Recorded after the grain's first sample, as the reference engine's loop does.
            const Grain& g = v.grains[j];
            const double fraction = (g.position + g.step) / kSourceLengthD + 10.0;
            const float t = std::clamp(static_cast<float>(g.age) / static_cast<float>(g.length), 0.0f, 1.0f);
            grainDisplayPositions[displayCount] = static_cast<float>(fraction - std::trunc(fraction));
            grainDisplayLevels[displayCount] = grainWindow(g.window, t) * level[0];
            ++displayCount;
        }
        scanThrough(0);
        const float centre = c.pos + scan + 0.5f * c.lpos * lfoTrack[0];
        playheadPosition = centre - std::floor(centre);
    };

    // The countdown drops by exactly 1 per sample (exact in single precision
    // below 2^23), so the next start is found without walking to it; the last
    // decrement, the only one that may round, is the same single subtraction.
    float countdown = v.grainCountdown;
    constexpr float kExactCountdown = 8388608.0f;  // 2^23
    for (int k = 0; k < end;)
    {
        int due;
        if (countdown < kExactCountdown)
        {
            const float decrements = std::max(std::ceil(countdown), 1.0f);
            if (decrements > static_cast<float>(end - k))
            {
                countdown -= static_cast<float>(end - k);
                break;
            }
            due = k + static_cast<int>(decrements) - 1;
            countdown -= decrements;
        }
        else
        {
            due = k;
            countdown -= 1.0f;
            if (countdown > 0.0f)
            {
                k = due + 1;
                continue;
            }
        }
        if (snapshotPending && due > 0)
            takeSnapshot();
        pitchThrough(due);
        scanThrough(due);
        startGrain(index, due, c, pitch, scan, countdown, runStart, freeFrom, running);
        k = due + 1;
    }
    if (snapshotPending)
        takeSnapshot();
    pitchThrough(end - 1);
    scanThrough(end - 1);
    v.pitch = pitch;
    v.scanOffset = scan;
    v.grainCountdown = countdown;

    // ---- Grains, slot by slot, into the voice's sum.
    float* const sum = voiceSum[index];
    std::fill(sum, sum + 2 * (n + kRunSlack), 0.0f);
    for (int j = 0; j < kGrainsPerVoice; ++j)
    {
        for (int r = 0; r < endedRunCount; ++r)
        {
            if (endedRuns[r].slot != j)
                continue;
            GrainRun& ended = endedRuns[r].run;
            ended.windowValues = windowTable.lookUp(ended.length, ended.window, ended.count);
            renderGrainRun(c.source, ended, sum);
        }
        if (!running[j])
            continue;

        Grain& g = v.grains[j];
        GrainRun run;
        run.first = runStart[j];
        run.count = std::min(freeFrom[j], static_cast<int32_t>(end)) - runStart[j];
        run.position = g.wrappedPosition;
        run.step = g.step;
        run.age = g.age;
        run.length = g.length;
        run.window = g.window;
        run.gainLeft = g.gainLeft;
        run.gainRight = g.gainRight;
        run.windowValues = windowTable.lookUp(run.length, run.window, run.count);
        renderGrainRun(c.source, run, sum);

        g.age += run.count;
        g.position += static_cast<double>(run.count) * g.step;
        g.wrappedPosition = wrapFixedPosition(wrapFixedPosition(g.wrappedPosition)
                                              + static_cast<FixedPosition>(run.count) * toFixedStep(g.step));
        g.active = freeFrom[j] > end;
    }

    // ---- What the filter stage needs: the gain (0 once the voice has
    // ended) and the cutoff exponent of every sample.
    float* const gain = voiceGain[index];
    const float velocityGain = 0.6f + 0.4f * v.velocity;
    int i = 0;
#if VELOUR_RENDER_SSE2
    for (; i + 4 <= end; i += 4)
    {
        const __m128 g = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(velocityGain), _mm_loadu_ps(level + i)),
                                               _mm_set1_ps(c.voiceFactor)),
                                    _mm_set1_ps(kVoiceScale));
        _mm_storeu_ps(gain + 2 * i, _mm_unpacklo_ps(g, g));
        _mm_storeu_ps(gain + 2 * i + 4, _mm_unpackhi_ps(g, g));
    }
#endif
    for (; i < end; ++i)
    {
        const float g = velocityGain * level[i] * c.voiceFactor * kVoiceScale;
        gain[2 * i] = g;
        gain[2 * i + 1] = g;
    }
    std::fill(gain + 2 * end, gain + 2 * n, 0.0f);

    // The cutoff follows the envelope and the LFO every sample; without the
    // envelope, as all voices do (renderChunk).
    if (c.fenv == 0.0f)
    {
        voiceExponent[index] = sharedExponent;
        exponentSteady[index] = sharedSteady;
        return;
    }
    float* const exponent = voiceExponentStore[index];
    const float envelopeAmount = 6.0f * c.fenv;
    const float lfoAmount = 3.0f * c.lcut;
    bool steady = true;
    for (int k = 0; k < end; ++k)
    {
        exponent[k] = cutoffTrack[k] + envelopeAmount * level[k] + lfoAmount * lfoTrack[k];
        steady = steady && exponent[k] == exponent[0];
    }
    std::fill(exponent + end, exponent + n, exponent[0]);
    voiceExponent[index] = exponent;
    exponentSteady[index] = steady;
}

const SvfCoefficients& Engine::filterCoefficients(FilterMemo& memo, int sample, float exponent, float damping)
{
    // A steady cutoff keeps its coefficients; a moving one costs a tangent,
    // shared with any other voice at the same cutoff on the same sample.
    if (exponent == memo.exponent && damping == memo.damping)
        return memo.coefficients;
    if (exponent != sampleExponent[sample])
    {
        sampleExponent[sample] = exponent;
        sampleCoefficients[sample] = svfCoefficients(std::exp2(exponent), damping, sampleRate);
    }
    memo.exponent = exponent;
    memo.damping = damping;
    memo.coefficients = sampleCoefficients[sample];
    return memo.coefficients;
}

namespace
{
// One sample of the trapezoidal state-variable filter on one channel.
template <int Type>
inline float svfSample(const SvfCoefficients& c, float x, float& s1, float& s2)
{
    const float d = x - s2;
    const float band = c.a1 * s1 + c.a2 * d;
    const float low = s2 + c.a2 * s1 + c.a3 * d;
    s1 = 2.0f * band - s1;
    s2 = 2.0f * low - s2;
    if constexpr (Type == 0)
        return low;
    else if constexpr (Type == 1)
        return 1.4f * band;
    else
        return x - c.k * band - low;
}

#if VELOUR_RENDER_SSE2
// The same filter on four lanes: two voices, left and right each.
struct SvfLanes
{
    __m128 a1, a2, a3, k;
};

template <int Type>
inline __m128 svfLanes(const SvfLanes& c, __m128 x, __m128& s1, __m128& s2)
{
    const __m128 d = _mm_sub_ps(x, s2);
    const __m128 band = _mm_add_ps(_mm_mul_ps(c.a1, s1), _mm_mul_ps(c.a2, d));
    const __m128 low = _mm_add_ps(_mm_add_ps(s2, _mm_mul_ps(c.a2, s1)), _mm_mul_ps(c.a3, d));
    const __m128 two = _mm_set1_ps(2.0f);
    s1 = _mm_sub_ps(_mm_mul_ps(two, band), s1);
    s2 = _mm_sub_ps(_mm_mul_ps(two, low), s2);
    if constexpr (Type == 0)
        return low;
    else if constexpr (Type == 1)
        return _mm_mul_ps(_mm_set1_ps(1.4f), band);
    else
        return _mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(c.k, band)), low);
}

inline SvfLanes lanesOf(const SvfCoefficients& even, const SvfCoefficients& odd)
{
    return { _mm_setr_ps(even.a1, even.a1, odd.a1, odd.a1), _mm_setr_ps(even.a2, even.a2, odd.a2, odd.a2),
             _mm_setr_ps(even.a3, even.a3, odd.a3, odd.a3), _mm_setr_ps(even.k, even.k, odd.k, odd.k) };
}

// The left and right pair of voice sample i: two floats at pairs + 2 i.
inline __m128 twoPairs(const float* even, const float* odd, int i)
{
    const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(even + 2 * i));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(odd + 2 * i));
}
#endif

// Calls run(type) with the filter type (0 low-pass, 1 band-pass, else
// high-pass) as a compile-time constant, so each type gets its own loop.
template <typename Run>
void withFilterType(int filterType, Run&& run)
{
    if (filterType == 0)
        run(std::integral_constant<int, 0> {});
    else if (filterType == 1)
        run(std::integral_constant<int, 1> {});
    else
        run(std::integral_constant<int, 2> {});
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
        sums[index] = rendered[index] ? voiceSum[index] : silentPairs;
        gains[index] = rendered[index] ? voiceGain[index] : silentPairs;
        if (!rendered[index])
            continue;
        allExact = allExact && exponentSteady[index] && voiceExponent[index][0] == lastExponent[index];
        // A voice that did not sound on the sample before cannot follow the shared rule.
        followShared = followShared && lastExponent[index] == lastSharedExponent;
    }
    for (int i = 0; i < n; ++i)
        sampleExponent[i] = std::numeric_limits<float>::quiet_NaN();  // no coefficients computed yet

    // The coefficients of voice `index` at sample i, by the rule; a silent
    // voice's lanes rest with all coefficients zero.
    static constexpr SvfCoefficients kRest { 16.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    const auto coefficientsAt = [&](int index, int i) -> SvfCoefficients {
        if (!rendered[index])
            return kRest;
        const float exponent = voiceExponent[index][i];
        const float before = i > 0 ? voiceExponent[index][i - 1] : lastExponent[index];
        if (exponent == before)
            return filterCoefficients(voiceFilter[index], i, exponent, c.damping);
        return approximateCoefficients(exponent, c.damping, sampleRate);
    };

    // The shared exponent's coefficients by the same rule, for every sample
    // (the approximations four at a time, then the exact ones over them).
    const bool shared = !allExact && followShared;
    if (c.fenv == 0.0f)
    {
        if (shared)
        {
#if VELOUR_RENDER_SSE2
            for (int i = 0; i < n; i += 4)
                approximateCoefficients4(sharedExponent + i, c.damping, sampleRate, sharedA1 + i, sharedA2 + i,
                                         sharedA3 + i);
#else
            for (int i = 0; i < n; ++i)
            {
                const SvfCoefficients k = approximateCoefficients(sharedExponent[i], c.damping, sampleRate);
                sharedA1[i] = k.a1;
                sharedA2[i] = k.a2;
                sharedA3[i] = k.a3;
            }
#endif
            float before = lastSharedExponent;
            for (int i = 0; i < n; ++i)
            {
                if (sharedExponent[i] == before)
                {
                    const SvfCoefficients& k = filterCoefficients(sharedFilter, i, sharedExponent[i], c.damping);
                    sharedA1[i] = k.a1;
                    sharedA2[i] = k.a2;
                    sharedA3[i] = k.a3;
                }
                before = sharedExponent[i];
            }
        }
        lastSharedExponent = sharedExponent[n - 1];
    }
    else
    {
        lastSharedExponent = std::numeric_limits<float>::quiet_NaN();
    }

#if VELOUR_RENDER_SSE2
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

    // A shared moving cutoff sets the same coefficients in every lane
    // (silent lanes stay at rest whatever their coefficients).
    const auto run = [&](auto type) {
        constexpr int kType = decltype(type)::value;
        SvfLanes lanes[kNumVoices / 2];
        if (allExact)
            for (int q = 0; q < kNumVoices / 2; ++q)
                lanes[q] = lanesOf(coefficientsAt(2 * q, 0), coefficientsAt(2 * q + 1, 0));
        const __m128 k4 = _mm_set1_ps(c.damping);
        for (int i = 0; i < n; ++i)
        {
            SvfLanes same;
            if (shared)
            {
                same = { _mm_set1_ps(sharedA1[i]), _mm_set1_ps(sharedA2[i]), _mm_set1_ps(sharedA3[i]), k4 };
            }
            else if (!allExact)
            {
                for (int q = 0; q < kNumVoices / 2; ++q)
                    lanes[q] = lanesOf(coefficientsAt(2 * q, i), coefficientsAt(2 * q + 1, i));
            }
            const __m128 norm = _mm_set1_ps(normTrack[i]);
            // The mix adds the voices in index order, each voice's left and
            // right in lanes 0 and 1.
            __m128 mix = _mm_setzero_ps();
            for (int p = 0; p < pairCount; ++p)
            {
                const int q = sounding[p];
                const __m128 x = _mm_mul_ps(norm, twoPairs(sums[2 * q], sums[2 * q + 1], i));
                const __m128 out = svfLanes<kType>(shared ? same : lanes[q], x, s1[q], s2[q]);
                const __m128 scaled = _mm_mul_ps(out, twoPairs(gains[2 * q], gains[2 * q + 1], i));
                mix = _mm_add_ps(mix, scaled);
                mix = _mm_add_ps(mix, _mm_movehl_ps(scaled, scaled));
            }
            _mm_store_ss(left + i, mix);
            _mm_store_ss(right + i, _mm_shuffle_ps(mix, mix, _MM_SHUFFLE(1, 1, 1, 1)));
        }
    };
    withFilterType(c.filterType, run);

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
#else
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!rendered[index])
            continue;
        float* state = voices[index].filterState;
        const auto run = [&](auto type) {
            constexpr int kType = decltype(type)::value;
            for (int i = 0; i < voiceEnd[index]; ++i)
            {
                const SvfCoefficients& k = coefficientsAt(index, i);
                const float norm = normTrack[i];
                const float outL = svfSample<kType>(k, norm * sums[index][2 * i], state[0], state[1]);
                const float outR = svfSample<kType>(k, norm * sums[index][2 * i + 1], state[2], state[3]);
                left[i] += outL * gains[index][2 * i];
                right[i] += outR * gains[index][2 * i + 1];
            }
        };
        withFilterType(c.filterType, run);
    }
#endif

    for (int index = 0; index < kNumVoices; ++index)
        lastExponent[index] = rendered[index] && !voiceFinished[index] ? voiceExponent[index][n - 1]
                                                                         : std::numeric_limits<float>::quiet_NaN();
}

void Engine::hardStopAt(int sample, int n, float* left, float* right, const bool* rendered)
{
    // A non-finite mix stops everything after this sample. The voices have already
    // been run to the end of the chunk; their generators go back to where
    // they stood after this sample. (Pitch, scan and countdown need no undoing:
    // every note start sets them afresh.)
    for (int index = 0; index < kNumVoices; ++index)
    {
        if (!rendered[index])
            continue;
        uint32_t random = chunkStartRandom[index];
        for (int m = 0; m < startMarkCount[index] && startMarks[index][m].sample <= sample; ++m)
            random = startMarks[index][m].random;
        voices[index].random = random;
    }

    allNotesOff(true);
    for (float& exponent : lastExponent)
        exponent = std::numeric_limits<float>::quiet_NaN();
    // Unlike other hard stops, clear the filter memory too: it may hold the
    // very value that went non-finite, and the next note on that voice would
    // poison the mix again.
    for (Voice& v : voices)
        std::fill(std::begin(v.filterState), std::end(v.filterState), 0.0f);
    std::fill(left + sample, left + n, 0.0f);
    std::fill(right + sample, right + n, 0.0f);
}

void Engine::process(float* left, float* right, int numSamples)
{
    renderVoices(left, right, numSamples);
    const int n = std::max(numSamples, 0);
    if (sourceBank == nullptr)
        return;

    // ---- 4. Echo
    const float dmix = setting(param::dmix);
    fernwood::echo::Settings echoSettings;
    echoSettings.delaySeconds = fernwood::echo::delaySecondsForTempo(tempoBpm);
    echoSettings.feedback = 0.45f;
    echoSettings.mix = std::clamp(0.5f * dmix, 0.0f, 1.0f);
    echoSettings.width = 1.2f;
    echoSettings.on = dmix > 0.001f ? 1.0f : 0.0f;
    echo.process(left, right, n, echoSettings);

    // ---- 5. Reverb, in chunks its scratch buffer can hold
    const float rmix = setting(param::rmix);
    fernwood::reverb::Params reverbParams;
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
    int i = 0;
#if VELOUR_RENDER_SSE2
    // softClip() and the peak four samples at a time, the same operations
    // (and, like std::max, a peak that passes over a NaN).
    const __m128 gain4 = _mm_set1_ps(gain);
    const __m128 three = _mm_set1_ps(3.0f);
    const __m128 minusThree = _mm_set1_ps(-3.0f);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const auto clip = [&](__m128 y) {
        const __m128 y2 = _mm_mul_ps(y, y);
        const __m128 rational = _mm_div_ps(_mm_mul_ps(y, _mm_add_ps(_mm_set1_ps(27.0f), y2)),
                                           _mm_add_ps(_mm_set1_ps(27.0f), _mm_mul_ps(_mm_set1_ps(9.0f), y2)));
        // Clamped as softClip() clamps; the curve as the second operand lets a NaN through, as std::clamp does.
        const __m128 curve = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_set1_ps(-1.0f), rational));
        const __m128 high = _mm_cmpgt_ps(y, three);
        const __m128 low = _mm_cmplt_ps(y, minusThree);
        const __m128 limited = _mm_or_ps(_mm_and_ps(high, _mm_set1_ps(1.0f)), _mm_and_ps(low, _mm_set1_ps(-1.0f)));
        return _mm_or_ps(_mm_and_ps(_mm_or_ps(high, low), limited), _mm_andnot_ps(_mm_or_ps(high, low), curve));
    };
    __m128 peak4 = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
    {
        const __m128 l = clip(_mm_mul_ps(_mm_loadu_ps(left + i), gain4));
        const __m128 r = clip(_mm_mul_ps(_mm_loadu_ps(right + i), gain4));
        _mm_storeu_ps(left + i, l);
        _mm_storeu_ps(right + i, r);
        peak4 = _mm_max_ps(_mm_max_ps(_mm_and_ps(r, magnitude), _mm_and_ps(l, magnitude)), peak4);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, peak4);
    for (float lane : lanes)
        peak = std::max(peak, lane);
#endif
    for (; i < n; ++i)
    {
        left[i] = softClip(left[i] * gain);
        right[i] = softClip(right[i] * gain);
        peak = std::max(peak, std::max(std::fabs(left[i]), std::fabs(right[i])));
    }
    peakLevel = std::max(0.9f * peakLevel, peak);
}

}  // namespace velour
