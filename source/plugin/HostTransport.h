#pragma once
// Follows a host's transport from block to block and says where in a block
// the engine is to be placed on the timeline (velour::Engine::placeAt), so
// that a song sounds the same on every playback and every export, whatever
// ran before the host pressed play.
//
// A placing is due where the transport starts to play, where it jumps while
// playing (a block starts elsewhere than the last one led to), and where a
// playing transport crosses the timeline's zero after a pre-roll. A block
// whose play head has no position, or a position without a time, is neither
// a stop nor a jump: a playing transport is taken to have moved on by the
// block, a stopped one stays stopped. (The framework's LV2 wrapper only has a
// position in blocks where the host sent one.) Nor is a playing block that
// reports the very time the block before it reported: that host's clock
// stands still (the framework's VST3 wrapper reports a pre-roll's negative
// times as 0, block after block), so the blocks are counted on from there.
// Without a play head, or with one that never plays, nothing is ever placed.

#include <juce_audio_basics/juce_audio_basics.h>

class HostTransport
{
public:
    struct Placing
    {
        int offset;                   // sample within the block
        juce::int64 timelineSample;   // where the timeline stands there
    };

    // At most two: a start before zero, and the crossing of zero.
    struct Placings
    {
        int count = 0;
        Placing at[2] {};
    };

    // Nothing known yet: the next block that plays with a time is a start.
    // `sampleRate` turns a time given only in seconds into samples.
    void reset(double sampleRate);

    // Reads the next block's position (none: the block had none).
    Placings nextBlock(const juce::Optional<juce::AudioPlayHead::PositionInfo>& position, int numSamples);

    bool isPlaying() const { return playing; }

private:
    double rate = 48000.0;
    bool playing = false;
    juce::int64 expected = 0;  // while playing: the timeline sample the next block starts on
    juce::Optional<juce::int64> previousTime;  // what the block before reported playing, if anything
};
