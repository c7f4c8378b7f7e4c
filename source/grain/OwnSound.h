#pragma once
// A player's own sound: any recording, made into a source the grains can be
// cut from like the eight built-in ones. It is prepared once, when the file
// is loaded (mono, at the engine's source rate, levelled like the built-in
// sources, every sample on the 16-bit grid), and then shared read-only by the
// engine, the editor and the saved state, which stores exactly these samples.

#include "grain/Sources.h"

#include <cstdint>
#include <string>
#include <vector>

namespace grain
{

struct OwnSound
{
    // Longer recordings keep their first minute.
    static constexpr double kMaxSeconds = 60.0;
    static constexpr int kMaxSamples = 60 * Sources::kSourceRate;

    // 1 .. kMaxSamples samples at Sources::kSourceRate, each a whole multiple
    // of 2^-15 within [-1, 1), with a peak of 0.9 like the built-in sources
    // (or silent, if the recording was).
    std::vector<float> samples;

    std::string name;  // the file's name, shown on the sheet
    std::string path;  // where it was loaded from, shown, never read again

    // The samples as a saved state stores them (FLAC), made once when the
    // sound is loaded, so that saving a state never encodes them again.
    std::vector<uint8_t> encoded;

    double seconds() const { return (double) samples.size() / Sources::kSourceRate; }
};

}  // namespace grain
