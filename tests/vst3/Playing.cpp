// MIDI played through the bundle block by block.

#include "Playing.h"

#include "Bundle.h"
#include "render/PlayHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace vst3host
{

// Plays a time-ordered list of MIDI events through a plug-in instance and gathers the stereo
// result. Time is cut into blocks, and one cursor walks the events once, handing each to the block
// that contains it. The play head lives on this function's stack, so it is moved to the block's
// start before the plug-in runs and detached before returning.
juce::MidiMessage noteOn(int note, int velocity)
{
    return juce::MidiMessage::noteOn(1, note, (juce::uint8) velocity);
}

juce::MidiMessage noteOff(int note)
{
    return juce::MidiMessage::noteOff(1, note);
}

juce::MidiMessage controller(int number, int value)
{
    return juce::MidiMessage::controllerEvent(1, number, value);
}

juce::AudioBuffer<float> renderThroughBundle(juce::AudioPluginInstance& plugin, const std::vector<TimedMidi>& events,
                                             juce::int64 length, bool withFileTempo, const BlockHook& beforeBlock,
                                             double* processSeconds)
{
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end(),
                               [](const auto& a, const auto& b) { return a.position < b.position; }));
    plugin.setNonRealtime(true);
    plugin.prepareToPlay(kRate, kBlock);
    velour::render::ScorePlayHead playHead({ { 0, kFileBpm } }, kRate);
    plugin.setPlayHead(withFileTempo ? &playHead : nullptr);

    juce::AudioBuffer<float> out(2, (int) length);
    juce::AudioBuffer<float> block(2, kBlock);
    juce::MidiBuffer midi;
    size_t next = 0;
    for (juce::int64 start = 0; start < length; start += kBlock)
    {
        const int n = (int) std::min<juce::int64>(kBlock, length - start);
        block.setSize(2, n, false, false, true);
        block.clear();
        midi.clear();
        // The cursor never moves back, which is why the list has to be sorted. Offsets count from
        // the block's start: were kBlock 512, an event at 1000 would go into the block starting at
        // 512, at offset 488. Events at or beyond `length` are not sent.
        while (next < events.size() && events[next].position < start + n)
        {
            midi.addEvent(events[next].message, (int) (events[next].position - start));
            ++next;
        }
        if (beforeBlock)
            beforeBlock(start);
        playHead.setBlockStart(start);
        const auto blockStarted = std::chrono::steady_clock::now();
        plugin.processBlock(block, midi);
        // Only adds, so the caller sets the starting value and can total several renders.
        if (processSeconds != nullptr)
            *processSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - blockStarted).count();
        for (int c = 0; c < 2; ++c)
            out.copyFrom(c, (int) start, block, c, 0, n);
    }
    plugin.setPlayHead(nullptr);
    plugin.releaseResources();
    return out;
}

}  // namespace vst3host
