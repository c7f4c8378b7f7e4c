#pragma once
// The host transport of an offline render: playing from the start, with the
// tempo a MIDI file's tempo map has in force at the start of each block.
// Header-only, so that the VST3 host test can report the very transport
// velour-render reports while it renders its reference.

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace velour::render
{

struct TempoChange
{
    juce::int64 position;  // in samples
    double bpm;
};

class ScorePlayHead final : public juce::AudioPlayHead
{
public:
    // An empty tempo map reports no tempo: the engine keeps its own.
    ScorePlayHead(const std::vector<TempoChange>& tempoIn, double rateIn) : tempo(tempoIn), rate(rateIn) {}

    void setBlockStart(juce::int64 sample) { blockStart = sample; }

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples(blockStart);
        info.setTimeInSeconds((double) blockStart / rate);

        if (!tempo.empty())
        {
            // Quarter notes elapsed, segment by segment of constant tempo.
            double bpm = tempo.front().bpm;
            double ppq = 0.0;
            juce::int64 segmentStart = 0;
            for (const auto& change : tempo)
            {
                if (change.position > blockStart)
                    break;
                ppq += (double) (change.position - segmentStart) / rate * bpm / 60.0;
                segmentStart = change.position;
                bpm = change.bpm;
            }
            ppq += (double) (blockStart - segmentStart) / rate * bpm / 60.0;
            info.setBpm(bpm);
            info.setPpqPosition(ppq);
        }
        return info;
    }

private:
    std::vector<TempoChange> tempo;
    double rate;
    juce::int64 blockStart = 0;
};

}  // namespace velour::render
