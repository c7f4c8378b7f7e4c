#pragma once
// A small host for the reliability tests: a play head whose tempo the test
// sets, the processor prepared as a host prepares it, the parameters in table
// order, and a check of every output sample.

#include "plugin/OndoProcessor.h"
#include "RealtimeWatcher.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <memory>
#include <string>

namespace velour::rt
{

// The host's transport: reports a tempo (any value, including ones the
// engine refuses) or, with tempo 0, a position without one.
class TempoHead final : public juce::AudioPlayHead
{
public:
    double bpm = 120.0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        if (bpm > 0.0)
            info.setBpm(bpm);
        info.setIsPlaying(true);
        return info;
    }
};

// What a host does before audio starts or when the device changes.
inline void prepare(OndoProcessor& processor, double sampleRate, int blockSize)
{
    processor.setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);
}

// Parameter `index` in table order, as hosts and the editor write it.
inline juce::RangedAudioParameter& parameterAt(OndoProcessor& processor, int index)
{
    return *static_cast<juce::RangedAudioParameter*>(processor.getParameters()[index]);
}

inline void setNormalised(OndoProcessor& processor, int index, float value)
{
    parameterAt(processor, index).setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, value));
}

inline void setReal(OndoProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

inline void setReals(OndoProcessor& processor, std::initializer_list<std::pair<const char*, float>> values)
{
    for (const auto& [id, value] : values)
        setReal(processor, id, value);
}

// Every output sample must be a finite number within the soft clipper's [-1, 1].
struct OutputCheck
{
    std::int64_t samples = 0;
    std::int64_t nonFinite = 0;
    std::int64_t beyondFullScale = 0;
    std::int64_t firstBad = -1;  // sample index of the first bad sample
    double peak = 0.0;  // the largest finite magnitude, beyond full scale or not

    void add(const juce::AudioBuffer<float>& buffer, int numSamples)
    {
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        {
            const float* data = buffer.getReadPointer(channel);
            for (int i = 0; i < numSamples; ++i)
            {
                const float x = data[i];
                const bool finite = std::isfinite(x);
                if (!finite)
                    ++nonFinite;
                else
                    peak = std::max(peak, (double) std::fabs(x));
                if (finite && std::fabs(x) > 1.0f)
                    ++beyondFullScale;
                if ((!finite || std::fabs(x) > 1.0f) && firstBad < 0)
                    firstBad = samples + i;
            }
        }
        samples += numSamples;
    }

    bool clean() const { return nonFinite == 0 && beyondFullScale == 0; }
};

// The keyboard state's lock is the one lock the audio thread may take (the
// on-screen keyboard's notes are merged into the block under it). Finds it by
// watching a call that takes it and nothing else, and allows it; false when
// that call took anything but exactly one lock.
inline bool allowKeyboardLock(OndoProcessor& processor, std::string& why)
{
    allowLock(nullptr);
    Watch watch;
    processor.keyboardState.reset();
    const Tally seen = watch.stop();
    if (seen.locks != 1 || seen.allocations != 0 || seen.frees != 0 || seen.firstLock == nullptr)
    {
        why = "resetting the keyboard state took more than its own lock: " + seen.describe();
        return false;
    }
    allowLock(seen.firstLock);
    return true;
}

}  // namespace velour::rt
