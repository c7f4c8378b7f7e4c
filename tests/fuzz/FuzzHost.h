#pragma once
// A small host for the fuzz targets: it owns one OndoProcessor, prepares it,
// hands it blocks and MIDI as a host would (including hosts that break the
// rules), and after every block checks what must hold whatever the input:
//  - every sample the block wrote is a finite number within [-1, 1];
//  - no MIDI leaves the block;
//  - in steady state - a block no larger than the size given to the last
//    prepareToPlay - processBlock allocates nothing.
// A broken invariant prints what happened and aborts, which libFuzzer turns
// into a crash report with the input that caused it.

#include "plugin/OndoProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace velour::fuzz
{

// The largest block a fuzz input may ask for, and the most channels a host
// hands over (four: more than the stereo bus, as a host that miscounts would).
constexpr int kMaxBlock = 8192;
constexpr int kMaxChannels = 4;

// Prints the message (printf-style) and aborts.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starts the framework once per process (timers and parameters need it).
void initialiseFramework();

class FuzzHost
{
public:
    FuzzHost();

    OndoProcessor& processor() { return *plugin; }

    void prepare(double sampleRate, int blockSize);
    // Queues a raw MIDI message for the next block; sizes are worked out from
    // the status byte the way the framework does for any host.
    void addMidi(const std::uint8_t* bytes, int maxBytes, int position);
    // One processBlock of n samples on `channels` output channels, then the checks.
    void render(int numSamples, int channels = 2);

    int preparedBlock() const { return prepared; }
    std::int64_t renderedSamples() const { return rendered; }

    // Every parameter finite, its normalised value within [0, 1] and its real
    // value within the parameter's range.
    void checkParameters(const char* when);

private:
    std::unique_ptr<OndoProcessor> plugin;
    std::vector<float> storage;
    std::array<float*, kMaxChannels> channelPointers {};
    juce::MidiBuffer midi;
    int prepared = -1;
    std::int64_t rendered = 0;
    int blocks = 0;
};

}  // namespace velour::fuzz
