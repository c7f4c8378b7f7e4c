// A host's transport reaches the plug-in as time:Position objects on its atom
// input, sent where the transport changes (as hosts send them); the
// framework's LV2 wrapper hands them to the processor's play head. Two
// playbacks from one position then give the same samples, whatever the
// instance did before.

#include "Checks.h"
#include "Report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace lv2host
{
namespace
{

constexpr double kRate = 48000.0;

uint32_t at(double seconds)
{
    return (uint32_t) std::lround(seconds * kRate);
}

// A stretch of blocks: the transport started at `from` (a position sent in
// its first block), stopped there, or never told (no position at all).
struct Segment
{
    enum class Transport { untold, playing, stopped };
    Transport transport;
    int64_t from;
    uint32_t length;
    bool withNotes;
};

// Three notes with the free-running parts audible under them.
struct Note
{
    uint32_t on, off;
    uint8_t key, velocity;
};
const Note kNotes[] = { { at(0.05), at(0.65), 60, 100 }, { at(0.3), at(0.8), 67, 80 }, { at(0.7), at(1.1), 76, 110 } };
constexpr double kSongSeconds = 2.5;

// The sample-and-hold LFO on the position and the cutoff, the echo, and a
// reverb short enough to ring out within the check.
const std::array<std::pair<const char*, float>, 7> kSettings { { { "lshape", 3.0f },
                                                                 { "lrate", 7.0f },
                                                                 { "lpos", 0.5f },
                                                                 { "lcut", 0.4f },
                                                                 { "dmix", 0.5f },
                                                                 { "rmix", 0.5f },
                                                                 { "rsize", 1.5f } } };

// Block sizes that do not divide each other; `phase` picks where in the
// pattern an instance starts, so two instances cut the same song apart
// differently.
constexpr std::array<uint32_t, 5> kBlockPattern { 512, 333, 77, 480, 256 };

// Plays the segments on the instance (its settings set in the first block)
// and returns the last segment's samples, left then right.
std::vector<float> perform(const Host& host, Instance& instance, const std::vector<Segment>& script, size_t phase)
{
    std::vector<float> left, right;
    bool first = true;
    size_t b = phase;
    for (const Segment& s : script)
    {
        left.clear();
        right.clear();
        for (uint32_t start = 0; start < s.length; ++b)
        {
            const uint32_t n = std::min(kBlockPattern[b % kBlockPattern.size()], s.length - start);
            if (first)
                for (const auto& [id, value] : kSettings)
                    instance.queuePatchSet(0, parameterUri(host.pluginUri, id), value);
            first = false;
            if (start == 0 && s.transport != Segment::Transport::untold)
                instance.queuePosition(0, s.from, s.transport == Segment::Transport::playing ? 1.0f : 0.0f);
            if (s.withNotes)
                for (const Note& note : kNotes)
                {
                    if (note.on >= start && note.on < start + n)
                        instance.queueMidi(note.on - start, 0x90, note.key, note.velocity);
                    if (note.off >= start && note.off < start + n)
                        instance.queueMidi(note.off - start, 0x80, note.key, 0);
                }
            instance.run(n);
            left.insert(left.end(), instance.audioOutput(0), instance.audioOutput(0) + n);
            right.insert(right.end(), instance.audioOutput(1), instance.audioOutput(1) + n);
            start += n;
        }
    }
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

size_t differingSamples(const std::vector<float>& a, const std::vector<float>& b)
{
    size_t differing = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        differing += std::memcmp(&a[i], &b[i], sizeof(float)) != 0 ? 1 : 0;
    return differing + std::max(a.size(), b.size()) - std::min(a.size(), b.size());
}

// The RMS of the difference against the RMS of `b`, in dB.
double differenceDb(const std::vector<float>& a, const std::vector<float>& b)
{
    double diff = 0.0, signal = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    {
        diff += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
        signal += (double) b[i] * b[i];
    }
    return 10.0 * std::log10(diff / signal);
}

}  // namespace

void checkTransport(const Host& host)
{
    using Transport = Segment::Transport;
    const uint32_t song = at(kSongSeconds);
    const int64_t ten = at(10.0);

    // Two instances that ran for different times before the host played
    // the song from 10 s; the first then stopped, rang out, and played it
    // from 10 s again.
    Instance a(host.world, host.ports, host.urids, kRate), b(host.world, host.ports, host.urids, kRate);
    const auto song10 = [&](uint32_t idle) {
        return std::vector<Segment> { { Transport::untold, 0, idle, false }, { Transport::playing, ten, song, true } };
    };
    const auto first = perform(host, a, song10(at(1.1)), 0);
    const auto second = perform(host, b, song10(at(0.2)), 2);
    const auto again = perform(host, a,
                               { { Transport::stopped, ten + song, at(40.0), false },
                                 { Transport::playing, ten, song, true } },
                               3);

    float peak = 0.0f;
    for (const float v : first)
        peak = std::max(peak, std::abs(v));
    if (!(peak > 1e-2f))
        fail("transport: the song is silent (peak %g)", (double) peak);
    const size_t betweenInstances = differingSamples(first, second), betweenPlaybacks = differingSamples(first, again);
    if (betweenInstances != 0)
        fail("transport: two instances playing from 10 s differ in %zu of %zu samples (%.1f dB)", betweenInstances,
             first.size(), differenceDb(second, first));
    if (betweenPlaybacks != 0)
        fail("transport: the second playback from 10 s differs from the first in %zu of %zu samples (%.1f dB)",
             betweenPlaybacks, first.size(), differenceDb(again, first));

    // The same two instances without a position: the free-running parts
    // run free, so the song depends on how long each had run before.
    Instance c(host.world, host.ports, host.urids, kRate), d(host.world, host.ports, host.urids, kRate);
    const auto untoldSong = [&](uint32_t idle) {
        return std::vector<Segment> { { Transport::untold, 0, idle, false }, { Transport::untold, 0, song, true } };
    };
    const auto freeFirst = perform(host, c, untoldSong(at(1.1)), 0);
    const auto freeSecond = perform(host, d, untoldSong(at(0.2)), 2);
    const double freeDb = differenceDb(freeSecond, freeFirst);
    if (differingSamples(freeFirst, freeSecond) == 0)
        fail("transport: without a position two instances that ran for different times still play alike");

    note("transport: the song from 10 s by two instances after 1.1 s and 0.2 s: %s; again after a stop and 40 s: %s; "
         "without a position the two differ by %.1f dB",
         betweenInstances == 0 ? "identical to the bit" : "DIFFERENT",
         betweenPlaybacks == 0 ? "identical to the bit" : "DIFFERENT", freeDb);
}

}  // namespace lv2host
