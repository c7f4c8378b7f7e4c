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

    // The built-in sources' level: every own sound peaks here too.
    static constexpr float kPeak = 0.9f;

    // The 16-bit grid every sample lies on: whole multiples of 2^-15.
    static constexpr double kStepsPerUnit = 32768.0;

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

// What making a recording into an own sound found, for the player to be told.
struct OwnSoundFacts
{
    double rate = 0.0;         // the recording's own sample rate
    int channels = 0;          // and channel count
    long long frames = 0;      // its whole length in frames, also past the first minute
    bool cut = false;          // longer than OwnSound::kMaxSeconds: only its first minute plays
    long long nonFinite = 0;   // NaN or infinite samples, taken as silence
};

// Seconds spent in each step, for the loading figures.
struct OwnSoundTimes
{
    double downmix = 0.0;
    double resample = 0.0;
    double level = 0.0;
};

// Makes a recording into an own sound, block by block as a file is read:
// every block is mixed down to mono as it comes, then the whole is resampled
// once to Sources::kSourceRate, cut to its first minute, levelled to
// OwnSound::kPeak and put on the 16-bit grid. Runs on a loading thread, never
// the audio thread. The same recording gives the same samples to the bit on
// every run.
class OwnSoundMaker
{
public:
    // What a recording may be.
    static constexpr double kMinRate = 8000.0;
    static constexpr double kMaxRate = 384000.0;
    static constexpr int kMaxChannels = 8;

    // A recording of `channels` (1..kMaxChannels) at `rate` (kMinRate..kMaxRate),
    // `frames` long in all.
    OwnSoundMaker(double rate, int channels, long long frames);

    // How many frames add() takes in all: the whole recording, or its first
    // minute and the little past it that the resampler's filter reaches.
    long long framesWanted() const { return wanted; }

    // Adds a block of the recording (one pointer a channel); frames past
    // framesWanted() are ignored. A NaN or infinite sample is counted and
    // taken as silence.
    void add(const float* const* channels, int frames);

    // The sound (its samples; name, path and encoded are the caller's) from
    // everything added. At least one sample, even from a few frames or none.
    // A recording that ended before framesWanted() (a file whose length was
    // only an estimate) is as long as what was added.
    OwnSound make();

    const OwnSoundFacts& facts() const { return found; }
    const OwnSoundTimes& times() const { return spent; }

private:
    OwnSoundFacts found;
    OwnSoundTimes spent;
    long long wanted = 0;
    std::vector<float> mono;
};

}  // namespace grain
