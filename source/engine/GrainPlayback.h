#pragma once
// Grain playback, the innermost loop of velour::Engine: one grain rendered
// over a run of consecutive output samples and added into its voice's stereo
// sum. A run is played grain by grain rather than sample by sample, so four
// samples at a time (eight with AVX2, dsp/WideVectors.h) share one pass
// through the window polynomial and the interpolating read.

#include "ParamTable.h"
#include "grain/OwnSound.h"
#include "grain/Sources.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace velour
{

// A read position in units of 2^-32 source samples. Each step of a grain is a
// whole number of these units, so its positions are sums of integers: exact,
// and the same however a render is split into calls. 32 fractional bits hold
// every float step of 2^-9 and above exactly; smaller steps (notes some seven
// octaves below the source) round by less than 2^-33 sample per step. The
// longest source, an own sound of a minute (2,880,000 samples), is 1.3e16
// units long: positions and steps wrapped into it leave 64 bits ample room.
using FixedPosition = int64_t;

constexpr int kFixedFractionBits = 32;

// A source the grains read, built-in or a player's own: sample 0 of a copy
// that holds kSourcePad samples of the source's own other end before and
// after it, so that a run crossing either end reads straight on.
struct GrainSource
{
    static constexpr int kSourcePad = 4096;

    const float* samples = nullptr;  // samples -kSourcePad .. length + kSourcePad are readable
    int32_t length = 0;              // in samples, 1 .. grain::OwnSound::kMaxSamples
    FixedPosition fixedLength = 0;   // the same length in fixed units
    // 0 for the built-in sources, which live as long as the program. An own
    // sound's copy is numbered by the hand-over that made it (OwnSoundHandOver),
    // so the engine can tell which copies a grain may still read.
    uint64_t serial = 0;
};

// A position in source samples, wrapped into the source, in fixed units.
// Non-finite positions give 0, as the reference engine's read does.
FixedPosition toFixedPosition(double position, const GrainSource& source);

// A grain step in fixed units, reduced modulo the source's length.
FixedPosition toFixedStep(float step, const GrainSource& source);

// Brings any fixed position back into [0, the source's length in fixed units).
inline FixedPosition wrapFixedPosition(FixedPosition position, const GrainSource& source)
{
    const FixedPosition length = source.fixedLength;
    if (position >= 0 && position < length)
        return position;
    position %= length;
    return position < 0 ? position + length : position;
}

// A grain's step as its runs take it, derived once when the grain starts
// (a run would otherwise pay for a division and a rounding every time).
struct GrainStride
{
    FixedPosition step = 0;  // toFixedStep() of the grain's step
    // How many samples a run may read from a wrapped position before it
    // leaves the source's padding (at most 2^30). 0 sends every run down
    // the sample-by-sample path, which is right for any step.
    int32_t reach = 0;
};

GrainStride grainStride(float step, const GrainSource& source);

// The eight sources of the bank, each padded with its own other end. A run is
// re-wrapped before it could leave the padding, never per sample.
class WrappedSources
{
public:
    static constexpr int kSourcePad = GrainSource::kSourcePad;

    // Built from grain::Sources on first use (thread-safe), shared and
    // read-only afterwards. The engine fetches it in prepare(), never on the
    // audio thread.
    static const WrappedSources& get();

    // Source `index` (0..7).
    const GrainSource& source(int index) const;

private:
    WrappedSources();
    float* storage;
    GrainSource sources[grain::Sources::kSourceCount];
};

// A player's own sound (grain/OwnSound.h) as the grains read it: its samples
// padded like the built-in ones, the padding taken modulo the sound's length
// so that even a sound of a few samples repeats through it. Built away from
// the audio thread (it allocates); read-only afterwards.
class OwnSoundSource
{
public:
    // A sound with no samples, or none at all, gives a copy with no source:
    // the hand-over's way of saying that no own sound is loaded. A sound longer
    // than grain::OwnSound::kMaxSamples keeps its first minute; a sample that
    // is not a number plays as silence.
    OwnSoundSource(std::shared_ptr<const grain::OwnSound> sound, uint64_t serial);

    // What the grains read, or null.
    const GrainSource* source() const { return record.length > 0 ? &record : nullptr; }
    const std::shared_ptr<const grain::OwnSound>& sound() const { return kept; }
    uint64_t serial() const { return record.serial; }

    OwnSoundSource(const OwnSoundSource&) = delete;
    OwnSoundSource& operator=(const OwnSoundSource&) = delete;

private:
    std::shared_ptr<const grain::OwnSound> kept;
    std::vector<float> padded;
    GrainSource record;
};

// One grain over `count` consecutive samples, from sample `first` of the sum
// buffers on.
struct GrainRun
{
    int32_t first = 0;
    int32_t count = 0;
    FixedPosition position = 0;  // read position at the first sample, wrapped
    GrainStride stride;          // grainStride() of the grain's step in its source
    int32_t age = 0;             // the grain's age at the first sample
    int32_t length = 16;
    WindowShape window = WindowShape::smooth;
    float gainLeft = 0.7f;
    float gainRight = 0.7f;
    // The grain's window written out by age (WindowTable), or null to
    // evaluate it; the values are the same either way.
    const float* windowValues = nullptr;
};

// A grain window written out for one length and shape: the value at every age
// 0 .. length - 1, computed exactly as a run computes it, so grains of that
// length read their window instead of evaluating it. While the grain size
// holds still every grain has the same length, and one table serves them all.
class WindowTable
{
public:
    // Makes room for the longest grain; the only allocation.
    void prepare(int32_t longestGrain);

    // The table for a run of `count` samples of a grain with this length and
    // shape, or null. A table is built once grains of one length and shape
    // have asked for as many samples as it holds: from then on it pays.
    const float* lookUp(int32_t grainLength, WindowShape grainShape, int32_t count)
    {
        if (grainLength == length && tableKey(grainShape) == shape)
            return values.data();
        return lookUpOther(grainLength, grainShape, count);
    }

private:
    // SHARP and PERC are their own windows; every other setting plays SMOOTH.
    static WindowShape tableKey(WindowShape grainShape)
    {
        return (grainShape == WindowShape::sharp || grainShape == WindowShape::perc) ? grainShape : WindowShape::smooth;
    }
    const float* lookUpOther(int32_t grainLength, WindowShape grainShape, int32_t count);
    void build(int32_t length, WindowShape shape);

    std::vector<float> values;
    int32_t length = -1;
    WindowShape shape = WindowShape::smooth;  // meaningful once length >= 0
    int32_t candidateLength = -1;
    WindowShape candidateShape = WindowShape::smooth;
    int64_t candidateSamples = 0;
};

// The number of samples a sum buffer (and a window table) needs past the last
// sample of any run: the last group of four or eight is computed whole and
// only its valid lanes are kept.
constexpr int kRunSlack = 8;

// Adds the run's samples y * w * gain into `sum`, which holds a (left, right)
// pair per sample: sample i at sum[2 i] and sum[2 i + 1], read from `source`
// (built-in or own, through the same code). Every sample is computed from
// the grain's own position and age alone, so a grain sounds the same
// whichever way its samples are split into runs; the window differs from the
// reference engine's cosine and power law by less than 2e-7, the read from
// its double-precision position by less than 1e-9 sample. `wide` chooses the
// eight-lane loops
// (fernwood::wideVectors()).
void renderGrainRun(const GrainSource& source, const GrainRun& run, float* sum, bool wide);

// The three windows as the run computes them, for one t in [0, 1]; the tests
// hold them against the reference engine's grainWindow().
float fastGrainWindow(WindowShape shape, float t);

}  // namespace velour
