#pragma once
// Grain playback, the innermost loop of velour::Engine: one grain rendered
// over a run of consecutive output samples and added into its voice's stereo
// sum. A run is played grain by grain rather than sample by sample, so four
// samples at a time (eight with AVX2, dsp/WideVectors.h) share one pass
// through the window polynomial and the interpolating read.

#include "ParamTable.h"

#include <cstdint>
#include <vector>

namespace velour
{

// A read position in units of 2^-32 source samples. Each step of a grain is a
// whole number of these units, so its positions are sums of integers: exact,
// and the same however a render is split into calls. 32 fractional bits hold
// every float step of 2^-9 and above exactly; smaller steps (notes some seven
// octaves below the source) round by less than 2^-33 sample per step.
using FixedPosition = int64_t;

constexpr int kFixedFractionBits = 32;

// A position in source samples, wrapped into the source, in fixed units.
// Non-finite positions give 0, as the reference engine's read does.
FixedPosition toFixedPosition(double position);

// A grain step in fixed units.
FixedPosition toFixedStep(float step);

// Brings any fixed position back into [0, the source length in fixed units).
FixedPosition wrapFixedPosition(FixedPosition position);

// The eight sources of the bank, each with kSourcePad samples of its own other
// end copied before and after it. A run that crosses either end of a source
// then reads straight on, with no remainder per sample; the run is re-wrapped
// before it could leave the padding.
class WrappedSources
{
public:
    static constexpr int kSourcePad = 4096;

    // Built from grain::Sources on first use (thread-safe), shared and
    // read-only afterwards. The engine fetches it in prepare(), never on the
    // audio thread.
    static const WrappedSources& get();

    // Sample 0 of source `index` (0..7); samples -kSourcePad .. length + kSourcePad
    // are readable around it.
    const float* source(int index) const;

private:
    WrappedSources();
    float* storage;
};

// One grain over `count` consecutive samples, from sample `first` of the sum
// buffers on.
struct GrainRun
{
    int32_t first = 0;
    int32_t count = 0;
    FixedPosition position = 0;  // read position at the first sample, wrapped
    float step = 1.0f;           // source samples per output sample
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
    const float* lookUp(int32_t length, WindowShape shape, int32_t count);

private:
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
// pair per sample: sample i at sum[2 i] and sum[2 i + 1]. `source` is a
// source of WrappedSources. Every sample is computed from the grain's own
// position and age alone, so a grain sounds the same whichever way its
// samples are split into runs; the window differs from the reference engine's cosine
// and power law by less than 2e-7, the read from its double-precision
// position by less than 1e-9 sample.
void renderGrainRun(const float* source, const GrainRun& run, float* sum);

// The three windows as the run computes them, for one t in [0, 1]; the tests
// hold them against the reference engine's grainWindow().
float fastGrainWindow(WindowShape shape, float t);

}  // namespace velour
