#pragma once
// A host's transport as the tests script it: stretches of blocks, each with
// the transport playing from a timeline position or stopped there, and the
// play head the host reports before every block. Header-only, so that the
// VST3 host, which links none of Velour's code, scripts it the same way.

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace velour::test
{

// Notes at samples from the segment's start (while stopped, a player's, live).
template <class Midi>
struct TransportSegment
{
    static TransportSegment playFrom(juce::int64 from, juce::int64 length, std::vector<Midi> notes = {},
                                     bool everyBlock = true)
    {
        return { true, from, length, std::move(notes), everyBlock };
    }

    static TransportSegment stopAt(juce::int64 from, juce::int64 length, std::vector<Midi> notes = {},
                                   bool everyBlock = true)
    {
        return { false, from, length, std::move(notes), everyBlock };
    }

    bool playing;
    juce::int64 from;
    juce::int64 length;
    std::vector<Midi> notes;
    // False: a position only in the first block, as LV2 hosts send one only
    // when the transport changes (the framework's LV2 wrapper then has none).
    bool everyBlock = true;
};

class ScriptedPlayHead final : public juce::AudioPlayHead
{
public:
    explicit ScriptedPlayHead(double rateIn) : rate(rateIn) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!reporting || neverReports)
            return {};
        PositionInfo info;
        info.setIsPlaying(playing);
        info.setTimeInSamples(time);
        info.setTimeInSeconds((double) time / rate);
        return info;
    }

    // What the host reports for the block `offset` samples into `segment`:
    // a stopped transport stands still.
    template <class Midi>
    void enter(const TransportSegment<Midi>& segment, juce::int64 offset)
    {
        reporting = segment.everyBlock || offset == 0;
        playing = segment.playing;
        time = segment.playing ? segment.from + offset : segment.from;
    }

    bool neverReports = false;  // a play head with no position at all

private:
    double rate;
    bool reporting = true;
    bool playing = false;
    juce::int64 time = 0;
};

}  // namespace velour::test
