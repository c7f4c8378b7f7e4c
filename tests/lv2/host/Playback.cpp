// Scores played on instances, block by block.

#include "Playback.h"

#include <algorithm>
#include <cmath>

namespace lv2host
{
namespace
{

// Block sizes that do not divide each other, so events land anywhere in a block.
constexpr std::array<uint32_t, 6> kBlockPattern { 512, 333, 512, 128, 77, 480 };

}  // namespace

// Each block is run on all instances before the next block starts, and takes[k] belongs to
// instances[k]. The pointers stay the caller's. A score of length 0 gives empty takes, and its
// settings are not queued.
std::vector<Take> play(std::vector<Instance*> instances, const Score& score)
{
    std::vector<Take> takes(instances.size());
    for (auto& take : takes)
    {
        take.left.reserve(score.length);
        take.right.reserve(score.length);
    }
    uint32_t start = 0;
    for (size_t b = 0; start < score.length; ++b)
    {
        // The last block is cut to what is left: a length of 1000 runs as 512, 333 and 155.
        const uint32_t n = std::min(kBlockPattern[b % kBlockPattern.size()], score.length - start);
        for (size_t k = 0; k < instances.size(); ++k)
        {
            auto& instance = *instances[k];
            if (start == 0)
                for (const auto& [uri, value] : score.settings)
                    instance.queuePatchSet(0, uri, value);
            for (const auto& event : score.notes)
            {
                // The half-open range puts an event in one block only, at an offset from its
                // start: frame 600 falls in the block 512..844, at offset 88. An event at or past
                // score.length is not sent.
                if (event.on >= start && event.on < start + n)
                    instance.queueMidi(event.on - start, 0x90, event.key, event.velocity);
                if (event.off >= start && event.off < start + n)
                    instance.queueMidi(event.off - start, 0x80, event.key, 0);
            }
            const auto out = instance.run(n);
            takes[k].midiEventsOut += out.midiEvents;
            takes[k].validSequences = takes[k].validSequences && out.validSequence;
            takes[k].left.insert(takes[k].left.end(), instance.audioOutput(0), instance.audioOutput(0) + n);
            takes[k].right.insert(takes[k].right.end(), instance.audioOutput(1), instance.audioOutput(1) + n);
        }
        start += n;
    }
    return takes;
}

double rms(const Take& take, uint32_t from, uint32_t to)
{
    double sum = 0.0;
    for (uint32_t i = from; i < to; ++i)
        sum += (double) take.left[i] * take.left[i] + (double) take.right[i] * take.right[i];
    // Two channels give 2 * (to - from) squares to average. An empty range gives 0 instead of a
    // division by zero; `to` must not exceed the take's length.
    return to > from ? std::sqrt(sum / (2.0 * (to - from))) : 0.0;
}

}  // namespace lv2host
