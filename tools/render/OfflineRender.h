#pragma once
// The offline render: the processor prepared at the render's rate and block
// size, the score played into it block by block, and the blocks handed to a
// sink until the render's length or the end of the tail.

#include "Score.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velour::render
{

// Without a length the render plays every event, then stops once the output
// has stayed below this level for kSilenceSeconds, with at most kMaxTailSeconds
// of tail after the last event (a note never let go would ring forever).
constexpr double kSilenceDbfs = -90.0;
constexpr double kSilenceSeconds = 0.5;
constexpr double kMaxTailSeconds = 60.0;

// Set from a signal handler (SIGINT, SIGTERM): the render stops at the next
// block with InputError("interrupted").
extern volatile std::sig_atomic_t interrupted;

struct RenderSettings
{
    double rate = 48000.0;
    int blockSize = 512;
    int channels = 2;
    std::optional<double> length;  // seconds; none: until the tail has died away
};

// Where the rendered blocks go: a WAV file, or memory in the tests.
class BlockSink
{
public:
    virtual ~BlockSink() = default;
    virtual void write(const juce::AudioBuffer<float>& buffer, int numSamples) = 0;
};

// Per-block processing times, for --bench.
struct BenchFigures
{
    std::vector<double> blockSeconds;
    double totalSeconds = 0.0;
};

struct RenderResult
{
    juce::int64 frames = 0;
    bool tailCut = false;  // the tail had not died away kMaxTailSeconds after the last event
};

// The plug-in's processor with `channels` (1 or 2) outputs.
std::unique_ptr<juce::AudioProcessor> makeProcessor(int channels);

// Prepares `processor`, renders the score into `sink` (when given) and
// releases the processor's resources. With `bench` the processor runs as in
// real time and every block is timed.
RenderResult renderScore(juce::AudioProcessor& processor, const RenderSettings& settings, const Score& score,
                         BlockSink* sink, BenchFigures* bench);

// What --bench prints: the real-time factor and the block times.
std::string benchReport(const BenchFigures& figures, juce::int64 frames, const RenderSettings& settings);

}  // namespace velour::render
