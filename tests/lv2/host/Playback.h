#pragma once
// Playing a score of notes on instances of the plug-in, block by block, and
// what came out.

#include "Instance.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lv2host
{

// What one instance played over a score.
struct Take
{
    std::vector<float> left, right;
    int midiEventsOut = 0;
    bool validSequences = true;
};

struct Score
{
    struct Note
    {
        uint32_t on, off;
        uint8_t key, velocity;
    };
    std::vector<Note> notes;
    uint32_t length = 0;
    std::vector<std::pair<std::string, float>> settings;  // patch:Set at frame 0: parameter URI, value
};

// Plays the score on each of the instances, block by block in turns, so that
// instances alive together share nothing that changes what they play. Blocks
// vary in size, so that events land anywhere in a block.
std::vector<Take> play(std::vector<Instance*> instances, const Score& score);

// RMS of both channels over frames from..to.
double rms(const Take& take, uint32_t from, uint32_t to);

}  // namespace lv2host
