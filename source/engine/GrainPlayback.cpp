// Grain playback: the wrapped source bank and own sounds, fixed-point read
// positions and the run renderer (four samples at a time, and eight with AVX2 where the
// processor running it has that).

#include "engine/GrainPlayback.h"
#include "engine/GrainLoops.h"

#include "grain/Sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <emmintrin.h>

namespace velour
{

using namespace grainloops;

namespace
{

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

void renderGrainRun(const GrainSource& grainSource, const GrainRun& run, float* sum, bool wide)
{
    if (run.count <= 0)
        return;
    const FixedPosition fixedLength = grainSource.fixedLength;
    FixedPosition position = wrapInto(run.position, fixedLength);

    const int longest = longestInOneGo(run.stride, wide ? 8 : 4);
    // A grain set at or past its length (only a test does that) plays its one
    // sample with the clamped window.
    const bool agesInRange = run.age >= 0 && static_cast<int64_t>(run.age) + run.count <= run.length;
    if (longest <= 0 || !agesInRange)
    {
        renderRunScalar(grainSource.samples, fixedLength, position, run.stride.step, run.age,
                        1.0f / static_cast<float>(std::max(run.length, int32_t { 1 })), run.window, run.gainLeft,
                        run.gainRight, sum + 2 * run.first, run.count);
        return;
    }
    // Whole groups, so only a run's last group is partial; re-wrapped
    // between passes.
    GrainRun pass = run;
    for (int done = 0; done < run.count;)
    {
        pass.first = run.first + done;
        pass.count = std::min(longest, run.count - done);
        pass.position = position;
        pass.age = run.age + done;
        if (wide)
            playInOneGo<true>(grainSource, pass, sum);
        else
            playInOneGo<false>(grainSource, pass, sum);
        done += pass.count;
        position = wrapInto(position + static_cast<FixedPosition>(pass.count) * run.stride.step, fixedLength);
    }
}

}  // namespace velour
