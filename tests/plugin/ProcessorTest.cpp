// The processor's block algorithm: MIDI slicing and dispatch, tempo, buses,
// buffer growth and real-time safety, checked against the engine driven
// directly with the calls the processor should make.

#include "AllocationCounter.h"
#include "ParamTable.h"
#include "PluginTestSupport.h"
#include "engine/Engine.h"

#include <cmath>
#include <functional>

using namespace velour::test;

namespace
{
// renderEngine prepares its engine at this rate, so a test that compares against it must prepare
// the processor at the same rate or the samples cannot match.
constexpr double kRate = 48000.0;

// One engine call at an absolute sample position, applied after the samples
// before it have been rendered.
struct EngineCall
{
    // Counted from the start of the render, not of a block. renderEngine does not sort its list,
    // so positions must be in ascending order and none may lie past the end of the render.
    int position;
    std::function<void(velour::Engine&)> apply;
};

// Renders `total` samples straight from an engine whose settings are the
// values the parameters hold (a fresh processor's unless `settings` is given:
// the framework's normalised round trip can move a default by an ulp).
Rendered renderEngine(int total, std::vector<EngineCall> calls, std::function<void(velour::Engine&)> setup = {})
{
    auto engine = std::make_unique<velour::Engine>();
    auto fresh = makeProcessor();
    const auto values = allRealValues(*fresh);
    // The copy has no bounds check: the settings array must hold at least as many values as
    // allRealValues returns, and in the same order.
    std::copy(values.begin(), values.end(), engine->settings);
    // Runs after the copy and before prepare, so a value set here replaces the copied one and is
    // already in place when the engine prepares itself.
    if (setup)
        setup(*engine);
    // The whole length is the longest stretch one process call below can be asked for; that
    // happens when no call splits the render.
    engine->prepare(kRate, total);

    Rendered out;
    out.left.assign((size_t) total, 0.0f);
    out.right.assign((size_t) total, 0.0f);
    int done = 0;
    // Renders up to each call, then applies it. With calls at 0 and 300 and a total of 20480, the
    // first is applied before any sample exists, 300 samples follow, the second is applied, and
    // the last 20180 are rendered after the loop.
    for (auto& call : calls)
    {
        // The strict comparison lets calls that share a position run back to back in list order,
        // with no empty process call between them.
        if (call.position > done)
        {
            engine->process(out.left.data() + done, out.right.data() + done, call.position - done);
            done = call.position;
        }
        call.apply(*engine);
    }
    // A call at exactly the total has already been applied and leaves nothing to render. A
    // position beyond the total would have made the loop write past the end of both vectors.
    if (done < total)
        engine->process(out.left.data() + done, out.right.data() + done, total - done);
    return out;
}

// The velocity is scaled by multiplying with 1/127 rather than dividing by 127. The two can differ
// in the last bit, and the tests compare samples exactly, so this arithmetic has to stay in step
// with the processor's. The lambda captures by value because it runs later, inside renderEngine.
EngineCall on(int position, int note, int velocity)
{
    return { position, [=](velour::Engine& e) { e.noteOn(note, (float) velocity * (1.0f / 127.0f)); } };
}

EngineCall off(int position, int note)
{
    return { position, [=](velour::Engine& e) { e.noteOff(note); } };
}

// The cast selects JUCE's overload that takes a velocity of 0..127 instead of the one that takes a
// float of 0..1. Velocity 0 gives the message that MIDI reads as a note-off, which one of the
// cases below relies on.
juce::MidiMessage noteOn(int note, int velocity) { return juce::MidiMessage::noteOn(1, note, (juce::uint8) velocity); }

// Processes one block whose MIDI events may sit anywhere, even past its end.
void processBlockWith(juce::AudioProcessor& p, juce::AudioBuffer<float>& buffer,
                      const std::vector<std::pair<int, juce::MidiMessage>>& events)
{
    // MidiBuffer keeps its events sorted by position and places a new one after those already at
    // the same position, so two events at sample 100 arrive in the order listed.
    juce::MidiBuffer midi;
    for (const auto& [pos, message] : events)
        midi.addEvent(message, pos);
    p.processBlock(buffer, midi);
}

// A mono buffer is read from channel 0 for both sides, so left and right stay equally long.
void append(Rendered& out, const juce::AudioBuffer<float>& buffer)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        out.left.push_back(buffer.getSample(0, i));
        out.right.push_back(buffer.getSample(buffer.getNumChannels() > 1 ? 1 : 0, i));
    }
}

// Guards the comparisons: two silent renders would also be equal and prove nothing. Any nonzero
// sample counts, however small, and the right channel is not looked at.
bool hasSound(const Rendered& r)
{
    for (float v : r.left)
        if (v != 0.0f)
            return true;
    return false;
}

// A play head that reports a tempo and leaves the other position fields unset, as a host does that
// knows nothing else.
class FixedTempo final : public juce::AudioPlayHead
{
public:
    explicit FixedTempo(double bpm) : bpm(bpm) {}
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm(bpm);
        return info;
    }

private:
    double bpm;
};
}  // namespace

TEST_F(PluginTest, IdentityAndBuses)
{
    auto p = makeProcessor();
    EXPECT_EQ(p->getName(), "Velour");
    EXPECT_TRUE(p->acceptsMidi());
    EXPECT_FALSE(p->producesMidi());
    EXPECT_FALSE(p->isMidiEffect());
    EXPECT_TRUE(p->hasEditor());
    EXPECT_EQ(p->getTailLengthSeconds(), 12.0);
    EXPECT_EQ(p->getBusCount(true), 0);
    // Asserted rather than expected, because the next line dereferences the first output bus.
    ASSERT_EQ(p->getBusCount(false), 1);
    EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p->getMainBusNumOutputChannels(), 2);

    // Builds a layout with one output bus and no inputs, matching the processor's bus counts, so
    // the answer depends on the channel set alone.
    auto layoutWith = [](const juce::AudioChannelSet& set) {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add(set);
        return layout;
    };
    EXPECT_TRUE(p->checkBusesLayoutSupported(layoutWith(juce::AudioChannelSet::stereo())));
    EXPECT_TRUE(p->checkBusesLayoutSupported(layoutWith(juce::AudioChannelSet::mono())));
    EXPECT_FALSE(p->checkBusesLayoutSupported(layoutWith(juce::AudioChannelSet::create5point1())));
    // One bus that has no channels, so the output cannot be switched off. The next check differs
    // in that its layout has no output bus in the list at all.
    EXPECT_FALSE(p->checkBusesLayoutSupported(layoutWith(juce::AudioChannelSet::disabled())));
    EXPECT_FALSE(p->checkBusesLayoutSupported(juce::AudioProcessor::BusesLayout()));
}

TEST_F(PluginTest, EventsTakeEffectAtTheirSamplePositions)
{
    // Each case: block-relative events in a 512-sample block, and the engine
    // calls they must turn into. Events at or past the end act after the block.
    struct Case
    {
        const char* what;
        std::vector<std::pair<int, juce::MidiMessage>> events;
        // Absolute positions, which here equal the block-relative ones because the events belong
        // to the first block, starting at sample 0.
        std::vector<EngineCall> calls;
    };
    // Positions outside the block are clamped, not dropped or carried over: -5 becomes 0, and 900
    // becomes 512, the first sample of the next block. Keeping the remainder instead would start
    // that note at 900, in the middle of the second block.
    const std::vector<Case> cases = {
        { "note mid-block", { { 100, noteOn(60, 100) } }, { on(100, 60, 100) } },
        { "two events at one position", { { 100, noteOn(60, 100) }, { 100, noteOn(64, 90) } },
          { on(100, 60, 100), on(100, 64, 90) } },
        { "event at the block end", { { 512, noteOn(60, 100) } }, { on(512, 60, 100) } },
        { "event past the block end", { { 900, noteOn(60, 100) } }, { on(512, 60, 100) } },
        { "negative position", { { -5, noteOn(62, 127) } }, { on(0, 62, 127) } },
        { "velocity zero ends a note", { { 0, noteOn(60, 100) }, { 300, noteOn(60, 0) } },
          { on(0, 60, 100), off(300, 60) } },
        { "note off", { { 0, noteOn(60, 100) }, { 200, juce::MidiMessage::noteOff(3, 60) } },
          { on(0, 60, 100), off(200, 60) } },
    };

    for (const auto& c : cases)
    {
        // A new processor for each case, so no voice or effect tail from the last one is left in
        // the comparison.
        auto p = makeProcessor();
        p->prepareToPlay(kRate, 512);
        juce::AudioBuffer<float> buffer(2, 512);
        Rendered got;
        processBlockWith(*p, buffer, c.events);
        append(got, buffer);
        // The events go in with the first block and 39 empty ones follow. Those are needed for the
        // cases clamped to 512, whose note is not heard until the second block. Together they make
        // the 20480 samples the engine renders below.
        for (int block = 1; block < 40; ++block)
        {
            processBlockWith(*p, buffer, {});
            append(got, buffer);
        }
        const auto expected = renderEngine(512 * 40, c.calls);
        ASSERT_TRUE(hasSound(expected)) << c.what;
        EXPECT_EQ(got.left, expected.left) << c.what;
        EXPECT_EQ(got.right, expected.right) << c.what;
    }
}

TEST_F(PluginTest, ControllersAndPitchWheelReachTheEngine)
{
    struct Case
    {
        const char* what;
        juce::MidiMessage message;
        std::function<void(velour::Engine&)> call;
    };
    // The pitch wheel is 14 bits sent low seven first, so data bytes 127 and 127 give 127 + 127 *
    // 128 = 16383. Status 0xE5 is channel 6 while the notes use channel 1, so the channel must not
    // matter. The pedal switches between 63 and 64. An empty lambda means the message must leave
    // the engine untouched.
    const Case cases[] = {
        { "wheel centre", juce::MidiMessage::pitchWheel(1, 8192), [](velour::Engine& e) { e.setPitchBend(8192); } },
        { "wheel bottom", juce::MidiMessage(0xE0, 0, 0), [](velour::Engine& e) { e.setPitchBend(0); } },
        { "wheel top", juce::MidiMessage(0xE5, 127, 127), [](velour::Engine& e) { e.setPitchBend(16383); } },
        { "pedal down at 64", juce::MidiMessage::controllerEvent(1, 64, 64), [](velour::Engine& e) { e.setSustainPedal(true); } },
        { "pedal up at 63", juce::MidiMessage::controllerEvent(1, 64, 63), [](velour::Engine& e) { e.setSustainPedal(false); } },
        { "all notes off", juce::MidiMessage::controllerEvent(1, 123, 0), [](velour::Engine& e) { e.allNotesOff(false); } },
        { "all sound off", juce::MidiMessage::controllerEvent(1, 120, 0), [](velour::Engine& e) { e.allNotesOff(true); } },
        { "other controller", juce::MidiMessage::controllerEvent(1, 1, 100), [](velour::Engine&) {} },
        { "aftertouch", juce::MidiMessage::channelPressureChange(1, 100), [](velour::Engine&) {} },
    };

    for (const auto& c : cases)
    {
        // Pedal down first, a chord, the message under test, then the keys go up.
        auto p = makeProcessor();
        p->prepareToPlay(kRate, 256);
        // At 2000 the pedal is down and two keys are held, a state in which a bend, a pedal change
        // or either kind of "off" can alter what follows. With 256-sample blocks that position is
        // offset 208 of block 7, counting from 0, so the split inside a block is exercised too.
        // The note at 2100 checks that playing goes on normally after the message.
        const std::vector<TimedMidi> events = {
            { 0, juce::MidiMessage::controllerEvent(1, 64, 127) },
            { 10, noteOn(60, 100) },
            { 10, noteOn(67, 80) },
            { 2000, c.message },
            { 2100, noteOn(72, 100) },
            { 6000, juce::MidiMessage::noteOff(1, 60) },
            { 6000, juce::MidiMessage::noteOff(1, 67) },
            { 9000, juce::MidiMessage::controllerEvent(1, 64, 0) },
        };
        const auto got = renderBlocks(*p, 48000, 256, events);
        // The same timeline as engine calls; the entry at 2000 is the one that changes from case
        // to case.
        const auto expected = renderEngine(48000, {
            { 0, [](velour::Engine& e) { e.setSustainPedal(true); } },
            on(10, 60, 100), on(10, 67, 80),
            { 2000, c.call },
            on(2100, 72, 100),
            off(6000, 60), off(6000, 67),
            { 9000, [](velour::Engine& e) { e.setSustainPedal(false); } },
        });
        EXPECT_EQ(got.left, expected.left) << c.what;
        EXPECT_EQ(got.right, expected.right) << c.what;
    }
}

TEST_F(PluginTest, HostTempoIsPassedOnWithinItsLimits)
{
    struct Case { double hostBpm; double engineBpm; };
    // Both limits are exclusive, and a tempo outside them is replaced by 120, not clamped: 400
    // gives 120, while 399 passes unchanged. 20 and 20.5 show the same at the lower end.
    const Case cases[] = { { 20.0, 120.0 }, { 400.0, 120.0 }, { 20.5, 20.5 }, { 399.0, 399.0 }, { 90.0, 90.0 } };
    for (const auto& c : cases)
    {
        auto p = makeProcessor();
        // The delay time follows the host tempo, so mixing the delay in lets the tempo show in the
        // samples.
        setRealValue(*p, "dmix", 1.0f);
        FixedTempo head(c.hostBpm);
        // The processor is given a pointer, so the play head has to stay alive while the blocks
        // are rendered.
        p->setPlayHead(&head);
        p->prepareToPlay(kRate, 512);
        const auto got = renderBlocks(*p, 48000, 512,
                                      { { 0, noteOn(60, 127) }, { 4000, juce::MidiMessage::noteOff(1, 60) } });
        // The tempo call comes first at position 0, so it is in force before the note starts. dmix
        // is read back from the processor instead of written as 1, so that both sides hold the
        // identical float after the normalised round trip.
        const auto expected = renderEngine(48000, { { 0, [&](velour::Engine& e) { e.setTempo(c.engineBpm); } },
                                                   on(0, 60, 127), off(4000, 60) },
                                           [&](velour::Engine& e) { e.settings[velour::param::dmix] = realValue(*p, "dmix"); });
        EXPECT_EQ(got.left, expected.left) << c.hostBpm;
    }
}

TEST_F(PluginTest, MonoBusGetsTheAverageOfLeftAndRight)
{
    const std::vector<TimedMidi> events = { { 0, noteOn(60, 100) }, { 0, noteOn(63, 100) } };

    auto stereo = makeProcessor();
    stereo->prepareToPlay(kRate, 512);
    const auto wide = renderBlocks(*stereo, 24000, 512, events);

    auto mono = makeProcessor();
    juce::AudioProcessor::BusesLayout layout;
    layout.outputBuses.add(juce::AudioChannelSet::mono());
    // Set before prepareToPlay, so the processor already has its mono bus when it prepares.
    ASSERT_TRUE(mono->setBusesLayout(layout));
    mono->prepareToPlay(kRate, 512);
    const auto narrow = renderBlocks(*mono, 24000, 512, events, 1);

    ASSERT_TRUE(hasSound(wide));
    // If both channels were equal, their average would equal either one, and a processor that
    // merely copied the left channel would pass.
    EXPECT_NE(wide.left, wide.right);
    // Compared exactly: left 0.5 and right 0.25 must give 0.375. The assertion stops at the first
    // wrong sample instead of reporting thousands.
    for (size_t i = 0; i < wide.left.size(); ++i)
        ASSERT_EQ(narrow.left[i], 0.5f * wide.left[i] + 0.5f * wide.right[i]) << i;
}

// Both renders cover 12288 samples, as 24 blocks of 512 or 3 of 4096. The note at 700 is offset
// 188 of the second small block, but in the large one it lies beyond the 512 samples that were
// prepared, so slicing by events and growing the buffers have to work together.
TEST_F(PluginTest, LargerBlockThanPreparedGrowsAndRendersTheSameAudio)
{
    const std::vector<TimedMidi> events = { { 0, noteOn(60, 100) }, { 700, noteOn(55, 100) } };

    auto small = makeProcessor();
    small->prepareToPlay(kRate, 512);
    const auto reference = renderBlocks(*small, 4096 * 3, 512, events);

    auto grown = makeProcessor();
    grown->prepareToPlay(kRate, 512);
    const auto result = renderBlocks(*grown, 4096 * 3, 4096, events);

    ASSERT_TRUE(hasSound(reference));
    EXPECT_EQ(result.left, reference.left);
    EXPECT_EQ(result.right, reference.right);
}

TEST_F(PluginTest, TinyPreparedBlockStillHoldsSixtyFourSamples)
{
    auto p = makeProcessor();
    p->prepareToPlay(kRate, 16);
    juce::AudioBuffer<float> buffer(2, 64);
    juce::MidiBuffer midi;
    // Reserves room before the note is added; clear() further down empties the buffer but keeps
    // its storage.
    midi.ensureSize(256);
    midi.addEvent(noteOn(60, 100), 0);
    p->processBlock(buffer, midi);
    midi.clear();

    // Created after the block that starts the note, so what it counts is the second block, which
    // is four times the prepared size and has no MIDI.
    velour::test::AllocationCounter counter;
    p->processBlock(buffer, midi);
    EXPECT_EQ(counter.count(), 0u);
}

TEST_F(PluginTest, ZeroLengthBlockStillDeliversItsMidi)
{
    auto p = makeProcessor();
    p->prepareToPlay(kRate, 512);
    // With no samples, position 0 is already the block's end. The note must still reach the engine
    // and sound from the first sample of the next block, which is why the expected call is at 0.
    juce::AudioBuffer<float> empty(2, 0);
    processBlockWith(*p, empty, { { 0, noteOn(60, 100) } });

    const auto got = renderBlocks(*p, 512 * 20, 512, {});
    const auto expected = renderEngine(512 * 20, { on(0, 60, 100) });
    ASSERT_TRUE(hasSound(expected));
    EXPECT_EQ(got.left, expected.left);
}

TEST_F(PluginTest, NoMidiComesOutOfABlock)
{
    auto p = makeProcessor();
    p->prepareToPlay(kRate, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    // For 512 the events sit at 0, 256 and 511. For 0 they all collapse to position 0, where a
    // processor that returned early on an empty block would leave them in the buffer.
    for (int n : { 512, 0 })
    {
        buffer.setSize(2, n);
        juce::MidiBuffer midi;
        midi.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0);
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, 127), n / 2);
        midi.addEvent(juce::MidiMessage::noteOff(1, 60), std::max(0, n - 1));
        p->processBlock(buffer, midi);
        EXPECT_TRUE(midi.isEmpty()) << "block of " << n << " samples: " << midi.getNumEvents() << " events left";
    }
}

TEST_F(PluginTest, SameNotesGiveTheSameSamples)
{
    const std::vector<TimedMidi> events = { { 0, noteOn(48, 100) }, { 3000, noteOn(55, 70) }, { 9000, noteOn(60, 127) },
                                            { 20000, juce::MidiMessage::noteOff(1, 48) } };
    Rendered runs[2];
    for (auto& run : runs)
    {
        // Each run has its own processor, so random choices must start from the same state in
        // every instance; seeding from the clock or from a generator shared between instances
        // would make the runs differ.
        auto p = makeProcessor();
        p->setCurrentProgram(15);  // random pitch, reverse, spray, delay and reverb
        p->prepareToPlay(kRate, 480);
        run = renderBlocks(*p, 48000, 480, events);
    }
    ASSERT_TRUE(hasSound(runs[0]));
    EXPECT_EQ(runs[0].left, runs[1].left);
    EXPECT_EQ(runs[0].right, runs[1].right);
}

TEST_F(PluginTest, SteadyStateProcessingDoesNotAllocate)
{
    auto p = makeProcessor();
    // These values are set before preparing and then left alone, so parameter changes play no part
    // in the counted blocks.
    setRealValue(*p, "size", 0.6f);
    setRealValue(*p, "density", 120.0f);
    setRealValue(*p, "reso", 1.0f);
    setRealValue(*p, "dmix", 1.0f);
    setRealValue(*p, "rmix", 1.0f);
    p->prepareToPlay(kRate, 512);

    juce::AudioBuffer<float> buffer(2, 512);
    // Build every MIDI buffer up front: filling a MidiBuffer allocates.
    std::vector<juce::MidiBuffer> blocks(60);
    // Eight notes from 48 to 69 in steps of three, ten samples apart, all in the first block.
    for (int note = 0; note < 8; ++note)
        blocks[0].addEvent(noteOn(48 + note * 3, 100), note * 10);
    // Blocks 40, 44, 48, 52 and 56 each release and replay note 48, bend, and press the pedal; the
    // block after each lets the pedal go. The highest index written is 57, within the 60 blocks.
    for (int b = 40; b < 60; b += 4)
    {
        blocks[(size_t) b].addEvent(juce::MidiMessage::noteOff(1, 48), 17);
        blocks[(size_t) b].addEvent(noteOn(48, 90), 300);
        blocks[(size_t) b].addEvent(juce::MidiMessage::pitchWheel(1, 9000), 400);
        blocks[(size_t) b].addEvent(juce::MidiMessage::controllerEvent(1, 64, 100), 401);
        blocks[(size_t) b + 1].addEvent(juce::MidiMessage::controllerEvent(1, 64, 0), 5);
    }
    for (int b = 0; b < 40; ++b)
        p->processBlock(buffer, blocks[(size_t) b]);  // every voice busy, pools filled

    // Starts after 40 warm-up blocks, so storage that fills once is not counted. The loop below
    // does nothing but process, so a nonzero count comes from the processor.
    velour::test::AllocationCounter counter;
    for (int b = 40; b < 60; ++b)
        p->processBlock(buffer, blocks[(size_t) b]);
    EXPECT_EQ(counter.count(), 0u);
}

TEST_F(PluginTest, DenormalsAreFlushedWhileTailsDie)
{
    // A short reverb lets its tail fall through the subnormal range within a
    // few seconds; with denormals flushed no output sample is ever subnormal.
    auto p = makeProcessor();
    setRealValue(*p, "rsize", 0.3f);
    setRealValue(*p, "rmix", 1.0f);
    setRealValue(*p, "ar", 0.001f);
    p->prepareToPlay(kRate, 512);
    // Eight seconds are 384000 samples, or 750 blocks. The key goes up after 2400 samples (50 ms),
    // so nearly all of the render is the dying tail.
    const auto out = renderBlocks(*p, 48000 * 8, 512,
                                  { { 0, noteOn(60, 127) }, { 2400, juce::MidiMessage::noteOff(1, 60) } });
    ASSERT_TRUE(hasSound(out));
    // A subnormal float is nonzero but smaller than about 1.18e-38. Counting over both channels
    // gives one figure instead of a failure for each sample.
    int subnormal = 0;
    for (size_t i = 0; i < out.left.size(); ++i)
        for (float v : { out.left[i], out.right[i] })
            if (v != 0.0f && std::fpclassify(v) == FP_SUBNORMAL)
                ++subnormal;
    EXPECT_EQ(subnormal, 0);
    EXPECT_LT(std::abs(out.left.back()), 1e-20f);  // the tail really has died away
}
