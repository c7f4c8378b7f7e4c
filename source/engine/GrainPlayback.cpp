// Grain playback: the wrapped source bank and own sounds, fixed-point read
// positions and the run renderer (four samples at a time, and eight with AVX2 where the
// processor running it has that).

#include "engine/GrainPlayback.h"
#include "engine/GrainWindow.h"

#include "dsp/FastMath.h"
#include "dsp/WideVectors.h"
#include "grain/Sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <emmintrin.h>

// The eight-lane path (dsp/WideVectors.h). Without FMA in its target the
// compiler cannot fuse a multiply and an add, and every lane computes what
// the four-lane path does.
#include <immintrin.h>

namespace velour
{

namespace
{
namespace fastmath = fernwood::fastmath;
namespace lanes = fernwood::lanes;

constexpr int kSourceLength = grain::Sources::kSourceLength;
constexpr int kSourceCount = grain::Sources::kSourceCount;
constexpr int kPad = GrainSource::kSourcePad;

// The samples a padded copy of `length` samples takes: the last one is the
// +1 neighbour of the last padded sample.
constexpr size_t paddedSize(int32_t length)
{
    return static_cast<size_t>(length) + 2 * kPad + 1;
}
constexpr size_t kStride = paddedSize(kSourceLength);

constexpr double kFixedScale = 4294967296.0;  // 2^32
// A run may travel this far from its wrapped start before it must be
// re-wrapped: the padding less the interpolation neighbour and a margin.
constexpr FixedPosition kFixedTravel = static_cast<FixedPosition>(kPad - 2) << kFixedFractionBits;

constexpr float kFractionScale = 1.0f / 16777216.0f;  // 2^-24: the top 24 bits of the fraction

// SHARP: each edge, kSharpEdge of the grain, is the rising half of a sin^2
// whose period is twice as long. PERC: the rise over kPercRise of the grain.
constexpr float kSharpScale = 1.0f / (2.0f * kSharpEdge);
constexpr float kPercRiseScale = 1.0f / kPercRise;

// The grain windows for t in [0, 1], one template over the lanes: the
// SMOOTH window is cos^2(pi (t - 1/2)), the SHARP window its edges squeezed
// into 12 % of the grain each, the PERC window a linear rise times (1 - t)^2.2.
template <WindowShape Shape, class V>
FERNWOOD_INLINE V window(V t)
{
    using lanes::min;
    if constexpr (Shape == WindowShape::sharp)
    {
        const V u = min(t, 1.0f - t);
        const V v = min(u * kSharpScale, 0.5f);
        return fastmath::cosPiSquared(v - 0.5f);
    }
    else if constexpr (Shape == WindowShape::perc)
    {
        const V r = 1.0f - t;
        const V rise = min(t * kPercRiseScale, 1.0f);
        const lanes::MaskOf<V> positive = r > 0.0f;
        // r = 0 (t = 1) would take the logarithm of zero; the window is 0 there.
        const V safeR = lanes::select(positive, r, lanes::splat<V>(1.0f));
        return lanes::onlyWhere(positive, rise * fastmath::powerOfUnit(safeR, kPercPower));
    }
    else
    {
        return fastmath::cosPiSquared(t - 0.5f);
    }
}

inline float windowScalar(WindowShape shape, float t)
{
    t = std::min(std::max(t, 0.0f), 1.0f);
    switch (shape)
    {
        case WindowShape::sharp: return window<WindowShape::sharp>(t);
        case WindowShape::perc: return window<WindowShape::perc>(t);
        default: return window<WindowShape::smooth>(t);
    }
}

// One sample read at a fixed position already inside the padded range.
inline float readAt(const float* source, FixedPosition position)
{
    const auto index = static_cast<int64_t>(position >> kFixedFractionBits);
    const auto fractionBits = static_cast<uint32_t>(position & 0xFFFFFFFF);
    const float f = static_cast<float>(static_cast<int32_t>(fractionBits >> 8)) * kFractionScale;
    const float a = source[index];
    const float b = source[index + 1];
    return a + (b - a) * f;
}

inline FixedPosition wrapInto(FixedPosition position, FixedPosition fixedLength)
{
    if (position >= 0 && position < fixedLength)
        return position;
    position %= fixedLength;
    return position < 0 ? position + fixedLength : position;
}

// Sample by sample with a wrap at every read: for steps so large that the
// padding would not last four samples.
void renderRunScalar(const float* source, FixedPosition fixedLength, FixedPosition position, FixedPosition step,
                     int32_t age, float invLength, WindowShape shape, float gainLeft, float gainRight, float* sum,
                     int count)
{
    for (int k = 0; k < count; ++k)
    {
        const float t = static_cast<float>(age + k) * invLength;
        const float w = windowScalar(shape, t);
        const float y = readAt(source, position);
        const float yw = y * w;
        sum[2 * k] += yw * gainLeft;
        sum[2 * k + 1] += yw * gainRight;
        position = wrapInto(position + step, fixedLength);
    }
}

// Four consecutive samples per pass. Positions stay unwrapped within the run:
// the caller keeps the run short enough for the padding. Ages stay below the
// length, so t needs no clamp. The window comes from `windowValues` when
// given, else from the polynomials.
//
// The sample indices are taken from a scalar copy of the position (moving
// them out of a vector register costs more than the integer adds), the
// fractions from a vector of the positions' low 32 bits, which step modulo
// 2^32 exactly as the full positions do.
template <WindowShape Shape, bool Tabled>
void renderRunVector(const float* source, FixedPosition position, FixedPosition step, int32_t age, float invLength,
                     const float* windowValues, float gainLeft, float gainRight, float* sum, int count)
{
    const auto lowStep = static_cast<uint32_t>(step);
    const auto low = static_cast<uint32_t>(position);
    __m128i fractionBits = _mm_setr_epi32(static_cast<int32_t>(low), static_cast<int32_t>(low + lowStep),
                                          static_cast<int32_t>(low + 2 * lowStep),
                                          static_cast<int32_t>(low + 3 * lowStep));
    const __m128i fractionStep = _mm_set1_epi32(static_cast<int32_t>(4 * lowStep));
    __m128 ages = _mm_cvtepi32_ps(_mm_setr_epi32(age, age + 1, age + 2, age + 3));
    const __m128 four = _mm_set1_ps(4.0f);
    const __m128 invLength4 = _mm_set1_ps(invLength);
    const __m128 gainL = _mm_set1_ps(gainLeft);
    const __m128 gainR = _mm_set1_ps(gainRight);
    const __m128 fractionScale = _mm_set1_ps(kFractionScale);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);

    for (int k = 0; k < count; k += 4)
    {
        __m128 w;
        if constexpr (Tabled)
        {
            w = _mm_loadu_ps(windowValues + age + k);
        }
        else
        {
            w = window<Shape>(lanes::Float4 { _mm_mul_ps(ages, invLength4) }).v;
            ages = _mm_add_ps(ages, four);
        }

        // Each load brings a sample and its right-hand neighbour.
        const FixedPosition i0 = position >> kFixedFractionBits;
        const FixedPosition i1 = (position + step) >> kFixedFractionBits;
        const FixedPosition i2 = (position + 2 * step) >> kFixedFractionBits;
        const FixedPosition i3 = (position + 3 * step) >> kFixedFractionBits;
        position += 4 * step;
        __m128 pairs01 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(source + i0));
        pairs01 = _mm_loadh_pi(pairs01, reinterpret_cast<const __m64*>(source + i1));
        __m128 pairs23 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(source + i2));
        pairs23 = _mm_loadh_pi(pairs23, reinterpret_cast<const __m64*>(source + i3));
        const __m128 a = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1));
        // The top 24 bits of each fraction.
        const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(fractionBits, 8)), fractionScale);
        fractionBits = _mm_add_epi32(fractionBits, fractionStep);
        const __m128 y = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), f));
        const __m128 yw = _mm_mul_ps(y, w);

        const __m128 toLeft = _mm_mul_ps(yw, gainL);
        const __m128 toRight = _mm_mul_ps(yw, gainR);
        // (left, right) pairs: samples 0 and 1, then 2 and 3.
        const __m128 oldLow = _mm_loadu_ps(sum + 2 * k);
        const __m128 oldHigh = _mm_loadu_ps(sum + 2 * k + 4);
        __m128 newLow = _mm_add_ps(oldLow, _mm_unpacklo_ps(toLeft, toRight));
        __m128 newHigh = _mm_add_ps(oldHigh, _mm_unpackhi_ps(toLeft, toRight));
        if (count - k < 4)
        {
            // The last, partial group: samples past the run keep their sums.
            const __m128 keep = _mm_castsi128_ps(_mm_cmplt_epi32(lanes, _mm_set1_epi32(count - k)));
            const __m128 keepLow = _mm_unpacklo_ps(keep, keep);
            const __m128 keepHigh = _mm_unpackhi_ps(keep, keep);
            newLow = _mm_or_ps(_mm_and_ps(keepLow, newLow), _mm_andnot_ps(keepLow, oldLow));
            newHigh = _mm_or_ps(_mm_and_ps(keepHigh, newHigh), _mm_andnot_ps(keepHigh, oldHigh));
        }
        _mm_storeu_ps(sum + 2 * k, newLow);
        _mm_storeu_ps(sum + 2 * k + 4, newHigh);
    }
}

// renderRunVector() eight samples per pass, lane for lane the same operations.
template <WindowShape Shape, bool Tabled>
FERNWOOD_AVX2 void renderRunWide(const float* source, FixedPosition position, FixedPosition step, int32_t age,
                               float invLength, const float* windowValues, float gainLeft, float gainRight, float* sum,
                               int count)
{
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const auto lowStep = static_cast<uint32_t>(step);
    const auto low = static_cast<uint32_t>(position);
    // low + k lowStep, modulo 2^32 like the full positions' low halves.
    __m256i fractionBits = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(low)),
                                            _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int32_t>(lowStep)), lanes));
    const __m256i fractionStep = _mm256_set1_epi32(static_cast<int32_t>(8 * lowStep));
    __m256 ages = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(age), lanes));
    const __m256 eight = _mm256_set1_ps(8.0f);
    const __m256 invLength8 = _mm256_set1_ps(invLength);
    const __m256 gainL = _mm256_set1_ps(gainLeft);
    const __m256 gainR = _mm256_set1_ps(gainRight);
    const __m256 fractionScale = _mm256_set1_ps(kFractionScale);

    for (int k = 0; k < count; k += 8)
    {
        __m256 w;
        if constexpr (Tabled)
        {
            w = _mm256_loadu_ps(windowValues + age + k);
        }
        else
        {
            w = window<Shape>(lanes::Float8 { _mm256_mul_ps(ages, invLength8) }).v;
            ages = _mm256_add_ps(ages, eight);
        }

        const auto pairAt = [&](int lane) {
            return reinterpret_cast<const __m64*>(source + ((position + lane * step) >> kFixedFractionBits));
        };
        const __m128 pairs01 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pairAt(0)), pairAt(1));
        const __m128 pairs23 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pairAt(2)), pairAt(3));
        const __m128 pairs45 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pairAt(4)), pairAt(5));
        const __m128 pairs67 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pairAt(6)), pairAt(7));
        position += 8 * step;
        // (0, 1 | 4, 5) and (2, 3 | 6, 7): each 128-bit half then shuffles as in the four-lane path.
        const __m256 pairsA = _mm256_insertf128_ps(_mm256_castps128_ps256(pairs01), pairs45, 1);
        const __m256 pairsB = _mm256_insertf128_ps(_mm256_castps128_ps256(pairs23), pairs67, 1);
        const __m256 a = _mm256_shuffle_ps(pairsA, pairsB, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 b = _mm256_shuffle_ps(pairsA, pairsB, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fractionBits, 8)), fractionScale);
        fractionBits = _mm256_add_epi32(fractionBits, fractionStep);
        const __m256 y = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), f));
        const __m256 yw = _mm256_mul_ps(y, w);

        const __m256 toLeft = _mm256_mul_ps(yw, gainL);
        const __m256 toRight = _mm256_mul_ps(yw, gainR);
        // (left, right) pairs of samples 0, 1 | 4, 5 and 2, 3 | 6, 7, then in order.
        const __m256 pairsLow = _mm256_unpacklo_ps(toLeft, toRight);
        const __m256 pairsHigh = _mm256_unpackhi_ps(toLeft, toRight);
        const __m256 first = _mm256_permute2f128_ps(pairsLow, pairsHigh, 0x20);
        const __m256 second = _mm256_permute2f128_ps(pairsLow, pairsHigh, 0x31);
        const __m256 oldFirst = _mm256_loadu_ps(sum + 2 * k);
        const __m256 oldSecond = _mm256_loadu_ps(sum + 2 * k + 8);
        __m256 newFirst = _mm256_add_ps(oldFirst, first);
        __m256 newSecond = _mm256_add_ps(oldSecond, second);
        if (count - k < 8)
        {
            // The last, partial group: the values of samples past the run
            // (from 2 (count - k) on) keep their sums.
            const int kept = 2 * (count - k);
            const __m256 keepFirst = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(kept), lanes));
            const __m256 keepSecond = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(kept - 8), lanes));
            newFirst = _mm256_blendv_ps(oldFirst, newFirst, keepFirst);
            newSecond = _mm256_blendv_ps(oldSecond, newSecond, keepSecond);
        }
        _mm256_storeu_ps(sum + 2 * k, newFirst);
        _mm256_storeu_ps(sum + 2 * k + 8, newSecond);
    }
}

}  // namespace

// ---- Fixed positions ---------------------------------------------------------------

namespace
{
// x rounded to the nearest integer, halves away from zero; for |x| < 2^62.
inline FixedPosition roundToFixed(double x)
{
    auto r = static_cast<FixedPosition>(x);  // toward zero
    const double rest = x - static_cast<double>(r);
    if (rest >= 0.5)
        ++r;
    else if (rest <= -0.5)
        --r;
    return r;
}
}  // namespace

FixedPosition toFixedPosition(double position, const GrainSource& source)
{
    const double length = source.length;
    double q = position;
    if (!(q >= 0.0 && q < length))
    {
        q = std::fmod(position, length);
        if (q < 0.0)
            q += length;
        if (!(q < length))  // also NaN, from a non-finite position
            q = 0.0;
    }
    // q * 2^32 is exact; rounding to the unit moves the read by under 2^-33 sample.
    const FixedPosition fixed = roundToFixed(q * kFixedScale);
    return fixed < source.fixedLength ? fixed : fixed - source.fixedLength;
}

FixedPosition toFixedStep(float step, const GrainSource& source)
{
    if (!std::isfinite(step))
        return 0;  // an absurd setting; the grain holds its start
    // Positions are taken modulo the source, so a step may be too: it keeps
    // the product with 2^32 far inside 64 bits. The reduction is exact, so
    // the reduced step moves every position to the same place in the source.
    const double length = source.length;
    double reduced = step;
    if (!(std::fabs(reduced) < length))
        reduced = std::fmod(reduced, length);
    return roundToFixed(reduced * kFixedScale);
}

GrainStride grainStride(float step, const GrainSource& source)
{
    GrainStride stride;
    stride.step = toFixedStep(step, source);
    const FixedPosition travel = stride.step < 0 ? -stride.step : stride.step;
    stride.reach = static_cast<int32_t>(std::min<FixedPosition>(travel == 0 ? kFixedTravel : kFixedTravel / travel, 1 << 30));
    return stride;
}

// ---- Padded copies -----------------------------------------------------------------------

namespace
{
// Writes paddedSize(length) samples to `to`: padded sample i is
// from[(i - kPad) mod length], so a source shorter than the padding repeats
// through it as often as it takes. A sample that is not a number plays as
// silence: one would otherwise stop every note that reads it.
void padAround(const float* from, int32_t length, float* to)
{
    int32_t j = (length - kPad % length) % length;  // (-kPad) mod length
    const size_t size = paddedSize(length);
    for (size_t i = 0; i < size; ++i)
    {
        const float value = from[j];
        to[i] = std::isfinite(value) ? value : 0.0f;
        if (++j == length)
            j = 0;
    }
}

GrainSource describe(const float* paddedCopy, int32_t length, uint64_t serial)
{
    GrainSource source;
    source.samples = paddedCopy + kPad;
    source.length = length;
    source.fixedLength = static_cast<FixedPosition>(length) << kFixedFractionBits;
    source.serial = serial;
    return source;
}
}  // namespace

WrappedSources::WrappedSources()
{
    // Allocated once for the life of the program, like the bank it copies.
    storage = new float[static_cast<size_t>(kSourceCount) * kStride];
    const grain::Sources& bank = grain::Sources::get();
    for (int s = 0; s < kSourceCount; ++s)
    {
        float* to = storage + static_cast<size_t>(s) * kStride;
        padAround(bank.source(s), kSourceLength, to);
        sources[s] = describe(to, kSourceLength, 0);
    }
}

const WrappedSources& WrappedSources::get()
{
    static const WrappedSources instance;
    return instance;
}

const GrainSource& WrappedSources::source(int index) const
{
    return sources[index];
}

OwnSoundSource::OwnSoundSource(std::shared_ptr<const grain::OwnSound> sound, uint64_t serial)
    : kept(std::move(sound))
{
    record.serial = serial;
    if (kept == nullptr || kept->samples.empty())
        return;
    const auto length = static_cast<int32_t>(
        std::min(kept->samples.size(), static_cast<size_t>(grain::OwnSound::kMaxSamples)));
    padded.resize(paddedSize(length));
    padAround(kept->samples.data(), length, padded.data());
    record = describe(padded.data(), length, serial);
}

// ---- Window tables ---------------------------------------------------------------------

void WindowTable::prepare(int32_t longestGrain)
{
    // Room for the last group of a run, read whole past a grain's end.
    values.assign(static_cast<size_t>(std::max(longestGrain, int32_t { 16 })) + kRunSlack, 0.0f);
    length = candidateLength = -1;
    candidateSamples = 0;
}

const float* WindowTable::lookUpOther(int32_t grainLength, WindowShape grainShape, int32_t count)
{
    const WindowShape key = tableKey(grainShape);
    if (grainLength <= 0 || static_cast<size_t>(grainLength) + kRunSlack > values.size())
        return nullptr;
    if (grainLength != candidateLength || key != candidateShape)
    {
        candidateLength = grainLength;
        candidateShape = key;
        candidateSamples = 0;
    }
    candidateSamples += count;
    if (candidateSamples < grainLength)
        return nullptr;
    build(grainLength, key);
    return values.data();
}

void WindowTable::build(int32_t grainLength, WindowShape grainShape)
{
    length = grainLength;
    shape = grainShape;
    const float invLength = 1.0f / static_cast<float>(grainLength);
    float* out = values.data();
    // The very operations of a run: ages as floats, times the reciprocal.
    __m128 ages = _mm_cvtepi32_ps(_mm_setr_epi32(0, 1, 2, 3));
    const __m128 invLength4 = _mm_set1_ps(invLength);
    for (int32_t age = 0; age < grainLength; age += 4)
    {
        const __m128 t = _mm_mul_ps(ages, invLength4);
        const lanes::Float4 t4 { t };
        const __m128 w = grainShape == WindowShape::sharp ? window<WindowShape::sharp>(t4).v
                          : grainShape == WindowShape::perc ? window<WindowShape::perc>(t4).v
                                                             : window<WindowShape::smooth>(t4).v;
        _mm_storeu_ps(out + age, w);
        ages = _mm_add_ps(ages, _mm_set1_ps(4.0f));
    }
    std::fill(out + grainLength, out + values.size(), 0.0f);
}

// ---- Runs ------------------------------------------------------------------------------

float fastGrainWindow(WindowShape shape, float t)
{
    return windowScalar(shape, t);
}

namespace
{
constexpr RunLoops kNarrowLoops { 4, renderRunVector<WindowShape::smooth, true>, renderRunVector<WindowShape::smooth, false>,
                                  renderRunVector<WindowShape::sharp, false>, renderRunVector<WindowShape::perc, false> };
constexpr RunLoops kWideLoops { 8, renderRunWide<WindowShape::smooth, true>, renderRunWide<WindowShape::smooth, false>,
                                renderRunWide<WindowShape::sharp, false>, renderRunWide<WindowShape::perc, false> };
}  // namespace

const RunLoops& runLoops(bool wide)
{
    return wide ? kWideLoops : kNarrowLoops;
}

void renderGrainRun(const GrainSource& grainSource, const GrainRun& run, float* sum, bool wide)
{
    if (run.count <= 0)
        return;
    const float* const source = grainSource.samples;
    const FixedPosition fixedLength = grainSource.fixedLength;
    const FixedPosition step = run.stride.step;
    const float invLength = 1.0f / static_cast<float>(std::max(run.length, int32_t { 1 }));
    FixedPosition position = wrapInto(run.position, fixedLength);
    float* pairs = sum + 2 * run.first;

    const RunLoops& loops = runLoops(wide);
    const int longest = longestInOneGo(run.stride, loops.lanes);
    // A grain set at or past its length (only a test does that) plays its one
    // sample with the clamped window.
    const bool agesInRange = run.age >= 0 && static_cast<int64_t>(run.age) + run.count <= run.length;
    if (longest <= 0 || !agesInRange)
    {
        renderRunScalar(source, fixedLength, position, step, run.age, invLength, run.window, run.gainLeft,
                        run.gainRight, pairs, run.count);
        return;
    }
    const RunLoops::Loop loop = loops.loopFor(run.windowValues, run.window);
    // Whole groups, so only a run's last group is partial.
    for (int done = 0; done < run.count;)
    {
        const int n = std::min(longest, run.count - done);
        loop(source, position, step, run.age + done, invLength, run.windowValues, run.gainLeft, run.gainRight,
             pairs + 2 * done, n);
        done += n;
        if (done < run.count)
            position = wrapInto(position + static_cast<FixedPosition>(n) * step, fixedLength);
    }
}

}  // namespace velour
