#pragma once
// Comparing and measuring renders: the bundle's against velour-render's, and
// levels and pitch within one.

#include <juce_audio_basics/juce_audio_basics.h>

namespace vst3host
{

struct Difference
{
    float largest = 0.0f;
    juce::int64 firstAt = -1;
};

Difference compare(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

// A failure unless the two stereo renders are the same to the bit.
void expectSameSamples(const juce::AudioBuffer<float>& inProcess, const juce::AudioBuffer<float>& bundle,
                       const juce::String& what);

// RMS over all channels between two times.
double rms(const juce::AudioBuffer<float>& b, double fromSeconds, double toSeconds);

float peakFrom(const juce::AudioBuffer<float>& b, juce::int64 from, juce::int64 to);

// The frequency ratio between two renders of the same notes: the stretch of
// the reference spectrum (`size` samples from `start`, up to `maxHz`) that
// best matches the other one.
double pitchRatio(const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& shifted,
                  juce::int64 start, int size, double maxHz);

}  // namespace vst3host
