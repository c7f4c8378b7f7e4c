// The processor under a host's transport, scripted block by block: where it
// starts, jumps, stops and starts again, what sounds from there is what a
// fresh instance plays from there, whatever ran before; from the timeline's
// zero that is velour-render's render; and without a transport that plays,
// the free-running parts run free as ever.

#include "AllocationCounter.h"
#include "RenderTestSupport.h"
#include "TransportScript.h"

#include "OfflineRender.h"
#include "SoundOptions.h"
#include "engine/Engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace velour::test;

namespace
{

constexpr double kRate = 48000.0;

juce::int64 at(double seconds)
{
    return (juce::int64) std::llround(seconds * kRate);
}

using Segment = TransportSegment<TimedMidi>;
// Plays the script in blocks of `block` samples (each segment starts a
// block) and returns what each segment played. A null play head: the host
// has none at all.
std::vector<Rendered> perform(juce::AudioProcessor& p, const std::vector<Segment>& script, int block,
                              ScriptedPlayHead* head)
{
    p.setPlayHead(head);
    std::vector<Rendered> takes;
    juce::AudioBuffer<float> buffer(2, block);
    for (const Segment& s : script)
    {
        Rendered take;
        for (juce::int64 start = 0; start < s.length; start += block)
        {
            const int n = (int) std::min<juce::int64>(block, s.length - start);
            buffer.setSize(2, n, false, false, true);
            buffer.clear();
            juce::MidiBuffer midi;
            for (const auto& e : s.notes)
                if (e.position >= start && e.position < start + n)
                    midi.addEvent(e.message, (int) (e.position - start));
            if (head != nullptr)
                head->enter(s, start);
            p.processBlock(buffer, midi);
            for (int i = 0; i < n; ++i)
            {
                take.left.push_back(buffer.getSample(0, i));
                take.right.push_back(buffer.getSample(1, i));
            }
        }
        takes.push_back(std::move(take));
    }
    p.setPlayHead(nullptr);
    return takes;
}

// Every free-running part audible: the sample-and-hold LFO on the position
// and the cutoff, the echo and a reverb short enough to ring out in a test.
const std::vector<std::string> kSound = { "--set", "lshape=S&H", "--set", "lrate=7",   "--set", "lpos=0.5",
                                          "--set", "lcut=0.4",   "--set", "dmix=0.5",  "--set", "rmix=0.5",
                                          "--set", "rsize=1.5",  "--set", "scan=0.3" };
const std::vector<std::string> kNotes = { "--note", "C4:100:0.05:0.6", "--note", "G4:80:0.3:0.5", "--note",
                                          "E5:110:0.7:0.4" };
constexpr double kLength = 2.5;  // seconds: the notes and some of their tails

std::unique_ptr<juce::AudioProcessor> soundingProcessor(int block)
{
    const auto options = velour::render::parseCommandLine(toStringArray(kSound));
    auto p = velour::render::makeProcessor(2);
    velour::render::applySound(*p, velour::render::resolveSound(*p, options.sound), INT_MAX);
    p->prepareToPlay(kRate, block);
    return p;
}

// The notes as velour-render plays them, at samples from the song's start.
std::vector<TimedMidi> songNotes()
{
    const auto options = velour::render::parseCommandLine(toStringArray(kNotes));
    std::vector<TimedMidi> notes;
    for (const auto& e : velour::render::buildScore("", options.notes, kRate).events)
        notes.push_back({ (int) e.position, e.message });
    return notes;
}

bool sameBits(const Rendered& a, const Rendered& b)
{
    return a.left.size() == b.left.size() && a.right.size() == b.right.size()
        && std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)) == 0
        && std::memcmp(a.right.data(), b.right.data(), a.right.size() * sizeof(float)) == 0;
}

bool hasSound(const Rendered& r)
{
    for (float v : r.left)
        if (std::abs(v) > 1e-3f)
            return true;
    return false;
}

// The largest difference, and the RMS of the difference against the RMS of
// `reference` in dB (minus infinity when they are the same).
struct Difference
{
    float largest = 0.0f;
    double relativeDb = -INFINITY;
};

Difference difference(const Rendered& got, const Rendered& reference)
{
    Difference d;
    double diff = 0.0, signal = 0.0;
    for (size_t i = 0; i < std::min(got.left.size(), reference.left.size()); ++i)
        for (const auto& [g, r] :
             { std::pair { got.left[i], reference.left[i] }, std::pair { got.right[i], reference.right[i] } })
        {
            d.largest = std::max(d.largest, std::abs(g - r));
            diff += ((double) g - r) * ((double) g - r);
            signal += (double) r * r;
        }
    if (diff > 0.0)
        d.relativeDb = 10.0 * std::log10(diff / signal);
    return d;
}

Rendered fromBuffer(const juce::AudioBuffer<float>& b)
{
    Rendered r;
    r.left.assign(b.getReadPointer(0), b.getReadPointer(0) + b.getNumSamples());
    r.right.assign(b.getReadPointer(1), b.getReadPointer(1) + b.getNumSamples());
    return r;
}

}  // namespace

TEST_F(PluginTest, SongFromZeroAfterIdlingIsVelourRendersRender)
{
    // velour-render's render of the notes, and a host that had the plug-in
    // running for a while before it played the same notes from zero.
    const auto args = concat(concat(kSound, kNotes), { "--length", "2.5", "--block", "512" });
    const auto offline = fromBuffer(renderInProcess(args).samples);
    ASSERT_TRUE(hasSound(offline));

    ScriptedPlayHead head(kRate);
    auto host = soundingProcessor(333);
    const std::vector<Segment> script { Segment::stopAt(0, at(1.3)), Segment::playFrom(0, at(kLength), songNotes()) };
    const auto takes = perform(*host, script, 333, &head);
    const auto d = difference(takes[1], offline);
    EXPECT_TRUE(sameBits(takes[1], offline)) << "largest difference " << d.largest;

    // The same without a play head: the free-running parts had moved on.
    auto free = soundingProcessor(333);
    const auto freeTakes = perform(*free, script, 333, nullptr);
    const auto freeDifference = difference(freeTakes[1], offline);
    EXPECT_GT(freeDifference.largest, 1e-3f);
    std::printf("[ figures  ] from zero after 1.3 s idle against velour-render: largest difference %g, RMS of the "
                "difference %.1f dB against the signal; without a transport %g, %.1f dB\n",
                (double) d.largest, d.relativeDb, (double) freeDifference.largest, freeDifference.relativeDb);
}

TEST_F(PluginTest, WhereTheTransportStartsOrJumpsItSoundsAsAFreshStartThere)
{
    const auto notes = songNotes();
    const auto length = at(kLength);
    const auto ten = at(10.0);
    struct Case
    {
        const char* what;
        std::vector<Segment> script;  // the last segment plays the notes from `start`
        juce::int64 start;
        juce::int64 skip = 0;  // samples of the last segment before `start`
    };
    std::vector<TimedMidi> notesAfterPreroll = notes;
    for (auto& e : notesAfterPreroll)
        e.position += 10007;
    const Case cases[] = {
        { "at 10 s after idling", { Segment::stopAt(0, at(0.7)), Segment::playFrom(ten, length, notes) }, ten },
        { "at 10 s a second time, after the first has rung out",
          { Segment::stopAt(0, at(0.3)), Segment::playFrom(ten, length, notes),
            Segment::stopAt(ten + length, at(40.0)), Segment::playFrom(ten, length, notes) },
          ten },
        { "after a jump while playing",
          { Segment::playFrom(0, at(1.0)), Segment::playFrom(at(30.0), length, notes) },
          at(30.0) },
        { "where it stopped, after a pause",
          { Segment::playFrom(0, at(2.0)), Segment::stopAt(at(2.0), at(3.0)),
            Segment::playFrom(at(2.0), length, notes) },
          at(2.0) },
        // 10007 samples before zero: the crossing falls inside a block.
        { "at zero after a pre-roll", { Segment::playFrom(-10007, 10007 + length, notesAfterPreroll) }, 0, 10007 },
        { "at 10 s with positions only where the transport changes",
          { Segment::stopAt(0, at(0.5), {}, false), Segment::playFrom(ten, length, notes, false) }, ten },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ScriptedPlayHead head(kRate);
        auto host = soundingProcessor(512);
        auto got = perform(*host, c.script, 512, &head).back();
        got.left.erase(got.left.begin(), got.left.begin() + c.skip);
        got.right.erase(got.right.begin(), got.right.begin() + c.skip);

        auto fresh = soundingProcessor(512);
        const auto expected = perform(*fresh, { Segment::playFrom(c.start, length, notes) }, 512, &head).back();
        ASSERT_TRUE(hasSound(expected));
        const auto d = difference(got, expected);
        EXPECT_TRUE(sameBits(got, expected)) << "largest difference " << d.largest << ", " << d.relativeDb << " dB";
    }
}

TEST_F(PluginTest, APlayingClockThatStandsStillIsCountedOn)
{
    // The framework's VST3 wrapper reports a pre-roll's negative times as 0,
    // block after block. Placing the engine again at every such block would
    // hold the free-running parts still; the blocks are counted on instead,
    // as if the clock ran from where it stood.
    const auto notes = songNotes();
    const int blocks = (int) (at(kLength) / 512);
    std::vector<Segment> standing((size_t) blocks, Segment::playFrom(0, 512));
    for (int b = 0; b < blocks; ++b)
        for (const auto& e : notes)
            if (e.position / 512 == b)
                standing[(size_t) b].notes.push_back({ e.position % 512, e.message });

    ScriptedPlayHead head(kRate);
    auto host = soundingProcessor(512);
    Rendered got;
    for (const auto& take : perform(*host, standing, 512, &head))
    {
        got.left.insert(got.left.end(), take.left.begin(), take.left.end());
        got.right.insert(got.right.end(), take.right.begin(), take.right.end());
    }
    auto running = soundingProcessor(512);
    const auto expected = perform(*running, { Segment::playFrom(0, (juce::int64) blocks * 512, notes) }, 512, &head);
    ASSERT_TRUE(hasSound(expected[0]));
    EXPECT_TRUE(sameBits(got, expected[0]));
}

TEST_F(PluginTest, PlacingsOnTheTimelineDoNotAllocate)
{
    // Starts, a jump, a stop and a start again, hours in: with tails
    // sounding (only the modulation moves) and with tails rung out (the
    // effects are cleared).
    auto p = soundingProcessor(512);
    ScriptedPlayHead head(kRate);
    p->setPlayHead(&head);
    juce::AudioBuffer<float> buffer(2, 512);
    std::vector<juce::MidiBuffer> midi(8);  // filled up front: filling one allocates
    for (int note = 0; note < 4; ++note)
        midi[0].addEvent(juce::MidiMessage::noteOn(1, 48 + 7 * note, (juce::uint8) 100), note * 20);
    for (int note = 0; note < 4; ++note)
        midi[1].addEvent(juce::MidiMessage::noteOff(1, 48 + 7 * note), 10);
    const auto run = [&](const Segment& segment, juce::MidiBuffer& events) {
        for (juce::int64 start = 0; start < segment.length; start += 512)
        {
            head.enter(segment, start);
            p->processBlock(buffer, start == 0 ? events : midi[7]);
        }
    };
    const auto hours = at(3600.0 * 7.0);
    run(Segment::playFrom(0, at(0.5)), midi[0]);      // pools and tails filled
    run(Segment::stopAt(at(0.5), at(0.2)), midi[1]);  // tails sounding

    velour::test::AllocationCounter counter;
    run(Segment::playFrom(hours, at(0.3)), midi[2]);
    run(Segment::playFrom(at(20.0), at(0.3)), midi[3]);  // a jump
    run(Segment::stopAt(at(20.3), at(40.0)), midi[4]);   // rung out
    run(Segment::playFrom(hours, at(0.3)), midi[5]);
    EXPECT_EQ(counter.count(), 0u);
    p->setPlayHead(nullptr);
}

TEST_F(PluginTest, WithoutAPlayingTransportTheFreeRunningPartsRunFree)
{
    // No play head, one that never plays, one without a position: the
    // engine is never placed, and the processor plays exactly what the
    // engine driven straight plays after the same idle stretch.
    const auto notes = songNotes();
    const auto idle = at(1.3), length = at(kLength);

    auto straight = std::make_unique<velour::Engine>();
    const auto values = allRealValues(*soundingProcessor(512));
    std::copy(values.begin(), values.end(), straight->settings);
    straight->prepare(kRate, 512);
    Rendered expected;
    expected.left.assign((size_t) (idle + length), 0.0f);
    expected.right = expected.left;
    juce::int64 done = 0;
    const auto renderTo = [&](juce::int64 position) {
        straight->process(expected.left.data() + done, expected.right.data() + done, (int) (position - done));
        done = position;
    };
    for (const auto& e : notes)
    {
        renderTo(idle + e.position);
        if (e.message.isNoteOn())
            straight->noteOn(e.message.getNoteNumber(), (float) e.message.getVelocity() * (1.0f / 127.0f));
        else
            straight->noteOff(e.message.getNoteNumber());
    }
    renderTo(idle + length);
    expected.left.erase(expected.left.begin(), expected.left.begin() + idle);
    expected.right.erase(expected.right.begin(), expected.right.begin() + idle);

    auto fresh = soundingProcessor(512);
    ScriptedPlayHead freshHead(kRate);
    const auto freshStart = perform(*fresh, { Segment::playFrom(0, length, notes) }, 512, &freshHead).back();
    EXPECT_FALSE(sameBits(expected, freshStart));  // the idle stretch moved the free-running parts on

    struct Case
    {
        const char* what;
        bool hasPlayHead;
        bool neverReports;
    };
    for (const Case& c : { Case { "no play head", false, false }, Case { "a play head that never plays", true, false },
                           Case { "a play head without a position", true, true } })
    {
        SCOPED_TRACE(c.what);
        ScriptedPlayHead head(kRate);
        head.neverReports = c.neverReports;
        auto p = soundingProcessor(512);
        const std::vector<Segment> script { Segment::stopAt(0, idle), Segment::stopAt(0, length, notes) };
        const auto got = perform(*p, script, 512, c.hasPlayHead ? &head : nullptr).back();
        EXPECT_TRUE(sameBits(got, expected));
    }
}
