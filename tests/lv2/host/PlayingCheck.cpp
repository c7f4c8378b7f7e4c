// Notes played through the plug-in's MIDI atom port at 44.1 and 48 kHz, and
// a parameter changed with patch:Set.

#include "Checks.h"
#include "Playback.h"
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lv2host
{
namespace
{

// Two notes, the second a little later, released together, then a tail.
Score chordScore(double rate)
{
    Score score;
    const auto at = [rate](double seconds) { return (uint32_t) std::lround(seconds * rate); };
    score.notes.push_back({ at(0.25) + 13, at(1.0), 60, 100 });
    score.notes.push_back({ at(0.35) + 5, at(1.0) + 7, 67, 90 });
    score.length = at(1.6);
    return score;
}

void checkPlayingAt(const Host& host, double rate)
{
    const World& w = host.world;
    const auto& ports = host.ports;
    auto& urids = host.urids;
    const Score score = chordScore(rate);
    const uint32_t firstOn = score.notes[0].on;
    const uint32_t heldFrom = firstOn + (uint32_t) (0.3 * rate), heldTo = score.notes[0].off;

    Instance a(w, ports, urids, rate), b(w, ports, urids, rate);
    const auto takes = play({ &a, &b }, score);
    const Take& take = takes[0];

    size_t nonFinite = 0, firstSound = take.left.size();
    float peak = 0.0f;
    for (size_t i = 0; i < take.left.size(); ++i)
    {
        for (const float s : { take.left[i], take.right[i] })
        {
            if (!std::isfinite(s))
                ++nonFinite;
            else
                peak = std::max(peak, std::abs(s));
            if (s != 0.0f && firstSound == take.left.size())
                firstSound = i;
        }
    }
    const double held = rms(take, heldFrom, heldTo);
    const char* where = rate == 44100.0 ? "44.1 kHz" : "48 kHz";
    if (nonFinite != 0)
        fail("%s: %zu samples are not finite", where, nonFinite);
    if (peak > 1.0f)
        fail("%s: peak %.4f above full scale", where, (double) peak);
    // Nothing may sound before the first note-on, not even in the block that
    // carries it: events are placed to the frame.
    if (firstSound < firstOn)
        fail("%s: sound at frame %zu, before the first note-on at frame %u", where, firstSound, firstOn);
    // -60 dBFS: a held chord on the default patch is far louder than that.
    if (!(held > 1e-3))
        fail("%s: RMS %.2e while the notes are held: silent", where, held);
    if (take.midiEventsOut != 0)
        fail("%s: %d MIDI events came out of the atom output", where, take.midiEventsOut);
    if (!take.validSequences || !takes[1].validSequences)
        fail("%s: the atom output was not a sequence within the buffer after some block", where);

    size_t differing = 0;
    for (size_t i = 0; i < take.left.size(); ++i)
        if (std::memcmp(&take.left[i], &takes[1].left[i], sizeof(float)) != 0
            || std::memcmp(&take.right[i], &takes[1].right[i], sizeof(float)) != 0)
            ++differing;
    if (differing != 0)
        fail("%s: two instances fed the same blocks differ in %zu of %zu frames", where, differing, take.left.size());

    note("%s: %zu frames; silent until frame %zu (first note-on at %u); peak %.3f; RMS %.4f while held; "
         "%d MIDI events out; two instances %s",
         where, take.left.size(), firstSound, firstOn, (double) peak, held, take.midiEventsOut,
         differing == 0 ? "identical to the bit" : "DIFFER");

    if (rate != 48000.0)
        return;

    // A parameter set with patch:Set in the plug-in's own units: the output
    // volume from its default -6 dB to -30 dB lowers the held chord by 24 dB.
    Score quieter = score;
    quieter.settings.push_back({ parameterUri(host.pluginUri, "volume"), -30.0f });
    Instance c(w, ports, urids, rate);
    const auto quietTake = play({ &c }, quieter);
    const double quietHeld = rms(quietTake[0], heldFrom, heldTo);
    const double dB = 20.0 * std::log10(quietHeld / held);
    // The output stage soft-clips, so the louder take may be a little
    // compressed; allow 3 dB either way of the 24 dB step.
    if (!(dB < -21.0 && dB > -27.0))
        fail("48 kHz: patch:Set volume -30 dB changed the held chord by %.1f dB, expected about -24 dB", dB);
    note("48 kHz: patch:Set volume = -30 dB: held chord %.1f dB against the default -6 dB", dB);
}

}  // namespace

void checkPlaying(const Host& host)
{
    for (const double rate : { 44100.0, 48000.0 })
        checkPlayingAt(host, rate);
}

}  // namespace lv2host
