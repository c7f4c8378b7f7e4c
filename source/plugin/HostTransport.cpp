// A host's transport followed from block to block: see HostTransport.h.

#include "plugin/HostTransport.h"

#include <cmath>

namespace
{

// Beyond 2^62 samples (millions of years) a host is not telling a time, and
// counting blocks on from there could overflow.
constexpr juce::int64 kFarthestTime = juce::int64 { 1 } << 62;

// The block's first sample on the timeline: the host's sample count, or its
// seconds at the prepared rate (rounded, so a host counting in seconds lands
// on the same sample every time), or nothing.
juce::Optional<juce::int64> timelineSample(const juce::AudioPlayHead::PositionInfo& position, double rate)
{
    if (const auto samples = position.getTimeInSamples())
    {
        if (*samples > -kFarthestTime && *samples < kFarthestTime)
            return *samples;
        return {};
    }
    if (const auto seconds = position.getTimeInSeconds())
    {
        const double at = *seconds * rate;
        if (std::fabs(at) < (double) kFarthestTime)
            return (juce::int64) std::llround(at);
    }
    return {};
}

}  // namespace

void HostTransport::reset(double sampleRate)
{
    rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    playing = false;
    expected = 0;
    previousTime = {};
}

HostTransport::Placings HostTransport::nextBlock(const juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                                                 int numSamples)
{
    Placings placings;
    const juce::int64 n = numSamples > 0 ? numSamples : 0;
    const auto at = position ? timelineSample(*position, rate) : juce::Optional<juce::int64> {};
    const bool reportsPlaying = at && position->getIsPlaying();
    const bool standsStill = reportsPlaying && playing && previousTime == at && *at != expected;
    previousTime = reportsPlaying ? at : juce::Optional<juce::int64> {};

    if (at && !standsStill)
    {
        if (!reportsPlaying)
        {
            playing = false;
            return placings;
        }
        if (!playing || *at != expected)
            placings.at[placings.count++] = { 0, *at };
        playing = true;
        expected = *at;
    }
    if (!playing)
        return placings;

    // Crossing zero: from there the song is what a render from zero plays.
    if (expected < 0 && expected + n > 0)
        placings.at[placings.count++] = { (int) -expected, 0 };
    expected += n;
    return placings;
}
