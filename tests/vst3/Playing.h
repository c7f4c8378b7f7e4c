#pragma once
// Playing MIDI through an instance of the bundle, block by block as
// velour-render plays it, with the transport velour-render reports.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

namespace vst3host
{

// The MIDI files written here run at 960 ticks a quarter note and 120 BPM, so
// one tick is 25 samples at 48 kHz: every event lands on an exact sample.
constexpr int kTicksPerQuarter = 960;
constexpr juce::int64 kSamplesPerTick = 25;
constexpr double kFileBpm = 120.0;

struct TimedMidi
{
    juce::int64 position;
    juce::MidiMessage message;
};

juce::MidiMessage noteOn(int note, int velocity);
juce::MidiMessage noteOff(int note);
juce::MidiMessage controller(int number, int value);

using BlockHook = std::function<void(juce::int64 blockStart)>;

// Prepares the instance and plays `events` (in time order) in blocks of
// kBlock, the last one shorter, exactly as velour-render does. `withFileTempo`
// reports the transport velour-render reports for a MIDI file at kFileBpm;
// `beforeBlock` runs before each block is handed over (a host's automation
// lands on block starts). `processSeconds`, when given, adds up the time
// spent in processBlock.
juce::AudioBuffer<float> renderThroughBundle(juce::AudioPluginInstance& plugin, const std::vector<TimedMidi>& events,
                                             juce::int64 length, bool withFileTempo, const BlockHook& beforeBlock = {},
                                             double* processSeconds = nullptr);

}  // namespace vst3host
