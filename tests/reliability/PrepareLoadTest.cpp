// A host that keeps changing its mind: prepareToPlay with sample rates from
// 8 kHz to 384 kHz (odd ones too) and block sizes from 1 to 16384, blocks
// larger than announced and empty blocks. The output stays finite and within
// [-1, 1]; a re-prepared processor plays exactly as one that lived through the
// same stream without its notes (nothing of the last stream's voices, tails or
// on-screen keys survives); and the table of what a preparation keeps on
// purpose (the controllers' positions, the host's last tempo, the free-running
// oscillators) holds.

#include "HostSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace velour::rt;

namespace
{
constexpr double kRates[] = { 8000.0, 11025.0, 12345.6, 22050.0, 32000.0, 44100.0, 48000.0,
                              88200.0, 96000.0, 176400.0, 192000.0, 352800.0, 384000.0 };
constexpr int kBlockSizes[] = { 1, 13, 64, 500, 4096, 16384 };

// A processor driven the way a host drives it, keeping what it rendered.
struct Stream
{
    std::unique_ptr<OndoProcessor> processor = std::make_unique<OndoProcessor>();
    TempoHead head;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::vector<float> left, right;
    OutputCheck output;
    double rate = 48000.0;
    int block = 512;
    // With watching on, blocks no larger than the preparation's buffers are
    // watched for allocations, locks (the keyboard's aside) and frees.
    bool watching = false;
    Tally watched;
    int watchedBlocks = 0;

    Stream() { processor->setPlayHead(&head); }
    ~Stream() { processor->setPlayHead(nullptr); }

    void prepareFor(double sampleRate, int blockSize)
    {
        rate = sampleRate;
        block = blockSize;
        prepare(*processor, sampleRate, blockSize);
        buffer.setSize(2, std::max(blockSize, 1));
    }

    // Renders `count` blocks of `size` samples (the announced size by default);
    // `midiFor` may add events to a block, by block number.
    void play(int count, int size = -1, const std::function<void(int, juce::MidiBuffer&)>& midiFor = {})
    {
        const int n = size < 0 ? block : size;
        for (int b = 0; b < count; ++b)
        {
            buffer.setSize(2, n, false, false, true);
            midi.clear();
            if (midiFor)
                midiFor(b, midi);
            if (watching && n <= std::max(block, 64))
            {
                Watch watch;
                processor->processBlock(buffer, midi);
                watched += watch.stop();
                ++watchedBlocks;
            }
            else
            {
                processor->processBlock(buffer, midi);
            }
            output.add(buffer, n);
            left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + n);
            right.insert(right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + n);
        }
    }

    void playSeconds(double seconds, const std::function<void(int, juce::MidiBuffer&)>& midiFor = {})
    {
        play((int) std::ceil(seconds * rate / block), block, midiFor);
    }

    void forget()
    {
        left.clear();
        right.clear();
    }

    bool silent() const
    {
        return std::all_of(left.begin(), left.end(), [](float x) { return x == 0.0f; })
               && std::all_of(right.begin(), right.end(), [](float x) { return x == 0.0f; });
    }
};

bool sameSamples(const Stream& a, const Stream& b)
{
    return a.left == b.left && a.right == b.right;
}

// Settings that make every part of the engine audible: fast attack, both
// effects, a long reverb and the LFO on position, size and cutoff.
void everythingOn(OndoProcessor& p)
{
    setReals(p, { { "aa", 0.005f }, { "ar", 0.3f }, { "dmix", 0.8f }, { "rmix", 0.8f }, { "rsize", 10.0f },
                  { "lrate", 3.3f }, { "lpos", 0.4f }, { "lsize", 0.3f }, { "lcut", 0.5f }, { "density", 60.0f } });
}

juce::MidiMessage noteOn(int note) { return juce::MidiMessage::noteOn(1, note, (juce::uint8) 100); }
juce::MidiMessage noteOff(int note) { return juce::MidiMessage::noteOff(1, note); }
juce::MidiMessage pedal(bool down) { return juce::MidiMessage::controllerEvent(1, 64, down ? 127 : 0); }
}  // namespace

class PrepareLoad : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juceInit;
};

TEST_F(PrepareLoad, EveryRateAndBlockSizePlaysFiniteAndBounded)
{
    Stream s;
    everythingOn(*s.processor);
    setReal(*s.processor, "volume", 12.0f);  // into the soft clipper
    std::string why;
    ASSERT_TRUE(allowKeyboardLock(*s.processor, why)) << why;
    s.watching = true;
    int prepares = 0;
    for (size_t i = 0; i < std::size(kRates); ++i)
    {
        for (size_t j = 0; j < std::size(kBlockSizes); ++j)
        {
            // Rates and sizes interleaved, so both change from one preparation to the next.
            const double rate = kRates[(i + j * 5) % std::size(kRates)];
            const int size = kBlockSizes[j];
            SCOPED_TRACE(testing::Message() << rate << " Hz, blocks of " << size);
            s.prepareFor(rate, size);
            ++prepares;
            s.play(1, size, [](int, juce::MidiBuffer& m) {
                for (int note : { 36, 55, 60, 64, 67, 79, 96 })
                    m.addEvent(noteOn(note), 0);
                m.addEvent(pedal(true), 0);
            });
            s.play(1, 0);                                 // an empty block
            s.play(1, std::min(3 * size + 1, 49153));     // larger than announced
            s.play(1, 1);
            s.play(1, 4096, [](int, juce::MidiBuffer& m) { m.addEvent(juce::MidiMessage::pitchWheel(1, 16383), 4000); });
            s.play(2, size);
            s.forget();
            ASSERT_TRUE(s.output.clean()) << s.output.nonFinite << " non-finite and " << s.output.beyondFullScale
                                          << " samples beyond full scale, first at " << s.output.firstBad
                                          << ", peak " << s.output.peak;
        }
    }
    std::printf("[load] %d preparations, %lld samples, peak %.3f; %d blocks within the prepared size: %s\n", prepares,
                (long long) s.output.samples / 2, s.output.peak, s.watchedBlocks, s.watched.describe().c_str());
    EXPECT_GT(s.output.peak, 0.5);
    EXPECT_TRUE(s.watched.clean()) << s.watched.describe();
    EXPECT_EQ(s.watched.allowedLocks, (std::size_t) s.watchedBlocks);
}

// What the last stream leaves in the processor: held notes and the pedal's
// sustained ones, the echo's and reverb's tails, notes on the on-screen
// keyboard not yet merged. `a` plays a stream with all of these; `b` lives
// through the same stream - same preparations, blocks, settings, pedal,
// wheel and tempo - without a single note. After one more preparation the
// same notes must give the same samples in both, to the bit.
TEST_F(PrepareLoad, RePreparedProcessorKeepsNothingOfTheLastStreamsSound)
{
    struct Case
    {
        double rate;
        int block;
    };
    const Case cases[] = { { 44100.0, 512 }, { 8000.0, 1 }, { 12345.6, 100 }, { 384000.0, 16384 },
                           { 96000.0, 64 },  { 22050.0, 4096 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "re-prepared for " << c.rate << " Hz, blocks of " << c.block);
        Stream a, b;
        for (Stream* s : { &a, &b })
        {
            const bool notes = s == &a;
            everythingOn(*s->processor);
            s->head.bpm = 97.0;
            s->prepareFor(48000.0, 256);
            s->play(120, 256, [notes](int block, juce::MidiBuffer& m) {
                if (notes && block % 10 == 0)
                    m.addEvent(noteOn(48 + block / 10), block % 256);
                if (notes && block % 10 == 5)
                    m.addEvent(noteOff(48 + block / 10 - 1), 17);
                if (block == 60)
                    m.addEvent(pedal(true), 100);
                if (block % 7 == 0)
                    m.addEvent(juce::MidiMessage::pitchWheel(1, (block * 733) % 16384), 3);
            });
            // A second preparation in the middle of the stream, then more of it.
            s->prepareFor(96000.0, 1024);
            s->play(40, 1000, [notes](int block, juce::MidiBuffer& m) {
                if (notes && block < 8)
                    m.addEvent(noteOn(60 + block), 999 - block);
            });
            if (notes)
                s->processor->keyboardState.noteOn(1, 72, 0.9f);  // pressed, not yet merged
            s->head.bpm = 0.0;  // the host stops reporting a tempo
        }

        for (Stream* s : { &a, &b })
        {
            s->prepareFor(c.rate, c.block);
            s->forget();
            s->playSeconds(0.3, [s](int block, juce::MidiBuffer& m) {
                const int at = (int) (0.05 * s->rate) - block * s->block;  // 50 ms in
                if (at >= 0 && at < s->block)
                {
                    m.addEvent(noteOn(57), at);
                    m.addEvent(noteOn(64), at);
                    m.addEvent(pedal(false), at);
                }
                const int off = (int) (0.2 * s->rate) - block * s->block;
                if (off >= 0 && off < s->block)
                    m.addEvent(noteOff(57), off);
            });
        }
        EXPECT_TRUE(a.output.clean());
        EXPECT_FALSE(a.silent()) << "the probe notes must be heard";
        EXPECT_TRUE(sameSamples(a, b));
    }
}

// A preparation clears what belongs to the last stream's sound, and keeps
// what belongs to the player and the host: a pedal still held down and a
// wheel still pushed stay where they are (the controller will not send them
// again), a host that stopped reporting tempo leaves its last one, and the
// LFO, the echo's wow and flutter and the reverb's modulation run on. Each
// row gives one stream (`a`) a single difference from an otherwise identical
// one (`b`), prepares both again and plays the same probe in both.
TEST_F(PrepareLoad, PreparationClearsTheSoundAndKeepsThePlayersControls)
{
    using History = std::function<void(Stream&, bool isA)>;
    struct Probe
    {
        bool notes;
        float dmix, rmix, lfo;
    };
    struct Case
    {
        const char* name;
        History history;
        Probe probe;
        bool kept;
    };

    auto notesHeld = [](Stream& s, bool isA) {
        s.play(40, -1, [isA](int block, juce::MidiBuffer& m) {
            if (isA && block == 0)
                for (int note : { 48, 55, 60 })
                    m.addEvent(noteOn(note), 0);
        });
    };
    // A note played and released through the echo or the reverb.
    auto noteThrough = [](const char* effect) {
        return [effect](Stream& s, bool isA) {
            setReal(*s.processor, effect, 1.0f);
            s.play(40, -1, [isA](int block, juce::MidiBuffer& m) {
                if (isA && block == 0)
                    m.addEvent(noteOn(60), 0);
                if (isA && block == 10)
                    m.addEvent(noteOff(60), 0);
            });
        };
    };
    auto extraTime = [](Stream& s, bool isA) { s.play(isA ? 41 : 40, -1); };

    const Case cases[] = {
        { "held notes", notesHeld, { false, 0.0f, 0.0f, 0.0f }, false },
        { "the echo's tail", noteThrough("dmix"), { false, 1.0f, 0.0f, 0.0f }, false },
        { "the reverb's tail", noteThrough("rmix"), { false, 0.0f, 1.0f, 0.0f }, false },
        { "on-screen keys not yet merged",
          [](Stream& s, bool isA) {
              s.play(40, -1);
              if (isA)
                  s.processor->keyboardState.noteOn(1, 60, 1.0f);
          },
          { false, 0.0f, 0.0f, 0.0f }, false },
        { "the sustain pedal", [](Stream& s, bool isA) { s.play(40, -1, [isA](int block, juce::MidiBuffer& m) {
              if (isA && block == 3)
                  m.addEvent(pedal(true), 0);
          }); },
          { true, 0.0f, 0.0f, 0.0f }, true },
        { "the pitch wheel", [](Stream& s, bool isA) { s.play(40, -1, [isA](int block, juce::MidiBuffer& m) {
              if (isA && block == 3)
                  m.addEvent(juce::MidiMessage::pitchWheel(1, 16383), 0);
          }); },
          { true, 0.0f, 0.0f, 0.0f }, true },
        { "the host's last tempo",
          [](Stream& s, bool isA) {
              s.head.bpm = isA ? 90.0 : 120.0;
              s.play(40, -1);
              s.head.bpm = 0.0;
          },
          { true, 1.0f, 0.0f, 0.0f }, true },
        { "the LFO's phase", extraTime, { true, 0.0f, 0.0f, 1.0f }, true },
        { "the echo's wow and flutter", extraTime, { true, 1.0f, 0.0f, 0.0f }, true },
        { "the reverb's modulation", extraTime, { true, 0.0f, 1.0f, 0.0f }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Stream a, b;
        for (Stream* s : { &a, &b })
        {
            auto& p = *s->processor;
            setReals(p, { { "aa", 0.005f }, { "ar", 0.2f }, { "rsize", 10.0f }, { "lrate", 7.0f }, { "dmix", 0.0f },
                          { "rmix", 0.0f } });
            s->prepareFor(48000.0, 512);
            c.history(*s, s == &a);

            // The probe: the same settings and notes in both.
            setReal(p, "dmix", c.probe.dmix);
            setReal(p, "rmix", c.probe.rmix);
            for (const char* id : { "lpos", "lsize", "lcut" })
                setReal(p, id, c.probe.lfo);
            s->prepareFor(48000.0, 512);
            s->forget();
            s->play(60, -1, [&c](int block, juce::MidiBuffer& m) {
                if (c.probe.notes && block == 2)
                    m.addEvent(noteOn(62), 5);
                if (c.probe.notes && block == 12)
                    m.addEvent(noteOff(62), 5);
            });
        }
        EXPECT_EQ(a.silent(), !c.probe.notes) << "a probe without notes must find silence, one with notes sound";
        EXPECT_EQ(!sameSamples(a, b), c.kept) << (c.kept ? "should have been kept" : "should have been cleared");
    }
}
