// What the fuzz targets found, kept as ordinary tests of the plain suite (the
// inputs themselves are replayed from tests/fuzz/corpus by FuzzCorpus.*).

#include "AllocationWatch.h"
#include "PluginTestSupport.h"
#include "engine/Engine.h"
#include "plugin/OndoProcessor.h"

#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>
#include <limits>

using namespace velour::test;

namespace
{
struct HostWrite
{
    const char* id;
    bool notifying;  // setValueNotifyingHost, or setValue as a wrapper calls it
};

void write(juce::AudioProcessorParameter& parameter, bool notifying, float value)
{
    if (notifying)
        parameter.setValueNotifyingHost(value);
    else
        parameter.setValue(value);
}
}  // namespace

// velour-fuzz-events: a NaN written by the host stayed in a continuous
// parameter, came back from getValue(), went into the saved state as "nan"
// and reached the editor, which turns some values into integers.
TEST_F(PluginTest, NotANumberFromTheHostLeavesTheParameterWhereItWas)
{
    const HostWrite writes[] = { { "cutoff", true }, { "cutoff", false }, { "volume", true }, { "size", false },
                                 { "scan", false }, { "fine", true } };
    for (const auto& w : writes)
    {
        SCOPED_TRACE(w.id);
        auto processor = makeProcessor();
        auto* parameter = findParameter(*processor, w.id);
        ASSERT_NE(parameter, nullptr);
        parameter->setValueNotifyingHost(0.5f);
        const float before = parameter->getValue();
        const float realBefore = realValue(*processor, w.id);

        write(*parameter, w.notifying, std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(parameter->getValue(), before);
        EXPECT_EQ(realValue(*processor, w.id), realBefore);
        auto& ondo = dynamic_cast<OndoProcessor&>(*processor);
        EXPECT_EQ(ondo.apvts.getRawParameterValue(w.id)->load(), realBefore);
        EXPECT_FALSE(saveState(*processor).toString().containsIgnoreCase("nan"));
    }
}

// Infinities and huge values land at the ends of the range, for continuous
// parameters and choices alike; a choice takes a NaN as its first entry.
TEST_F(PluginTest, OutOfRangeValuesFromTheHostLandInsideTheRange)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* id;
        float written;
        float normalised;
    };
    const Case cases[] = { { "cutoff", inf, 1.0f }, { "cutoff", -inf, 0.0f }, { "cutoff", 1.0e30f, 1.0f },
                           { "cutoff", -1.0e30f, 0.0f }, { "src", inf, 1.0f }, { "src", -inf, 0.0f },
                           { "src", 1.0e30f, 1.0f }, { "src", -1.0e30f, 0.0f },
                           { "src", std::numeric_limits<float>::quiet_NaN(), 0.0f } };
    auto processor = makeProcessor();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.id) + " " + juce::String(c.written));
        auto* parameter = findParameter(*processor, c.id);
        ASSERT_NE(parameter, nullptr);
        parameter->setValueNotifyingHost(0.5f);
        parameter->setValueNotifyingHost(c.written);
        EXPECT_EQ(parameter->getValue(), c.normalised);
    }
}

// velour-fuzz-state: a state whose text held a malformed UTF-8 sequence (0xFF
// bytes) made the framework's XML parser read past the end of the string
// (AddressSanitizer: heap-buffer-overflow). Such a state is now refused whole.
// Here the bad sequence sits in an attribute nobody reads: before the fix the
// states whose lead byte was followed by ASCII loaded.
TEST_F(PluginTest, StateWithMalformedUtf8IsRefused)
{
    for (const char* bad : { "\xff", "\xc3", "\xe2\x82", "\xc3" "A", "\xe2" "AB", "\xf8\x88\x80\x80\x80" })
    {
        SCOPED_TRACE(juce::String::toHexString(bad, (int) std::strlen(bad)));
        auto processor = makeProcessor();
        const float cutoffBefore = realValue(*processor, "cutoff");
        const auto xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Velour program=\"3\" note=\"") + bad
                         + "\"><PARAM id=\"cutoff\" value=\"1234.0\"/></Velour>";
        loadState(*processor, stateBlockOfBytes(xml));
        EXPECT_EQ(realValue(*processor, "cutoff"), cutoffBefore);
        EXPECT_EQ(processor->getCurrentProgram(), 0);
    }
    // The same state in valid UTF-8 loads.
    auto processor = makeProcessor();
    loadState(*processor, stateBlock(juce::String(juce::CharPointer_UTF8(
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Velour program=\"3\" note=\"\xc3\xa9\">"
                              "<PARAM id=\"cutoff\" value=\"1234.0\"/></Velour>"))));
    EXPECT_NEAR(realValue(*processor, "cutoff"), 1234.0f, 0.01f);
}

// velour-fuzz-events: a system exclusive message longer than eight bytes made
// a block allocate: the on-screen keyboard's state copied every event into a
// MidiMessage, which keeps long ones on the heap. The notes around it still play.
TEST_F(PluginTest, LongMidiMessagesDoNotMakeABlockAllocate)
{
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    midi.ensureSize(4096);
    processor->processBlock(buffer, midi);

    const juce::uint8 sysex[] = { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF7 };
    std::vector<juce::uint8> longSysex(200, 0x11);
    longSysex.front() = 0xF0;
    longSysex.back() = 0xF7;
    midi.addEvent(sysex, (int) sizeof sysex, 0);
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 127), 10);
    midi.addEvent(longSysex.data(), (int) longSysex.size(), 20);

    std::size_t allocations = 0;
    {
        velour::fuzz::AllocationScope scope;
        for (int block = 0; block < 8; ++block)
            processor->processBlock(buffer, midi);  // the first block clears midi
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(buffer.getMagnitude(0, 512), 0.0f);
}

// Concurrency (plain build): loud blocks came out at 1.0000001. The output
// stage's soft clipper is 1 at |y| = 3, but float rounding lifts the curve one
// step above 1 for inputs just below 3, in the scalar and the four-lane form.
TEST(OutputStage, SoftClipperNeverLeavesPlusMinusOne)
{
    int outside = 0;
    for (float y = 2.9f; y <= 3.0f; y = std::nextafter(y, 4.0f))
        if (std::abs(velour::softClip(y)) > 1.0f || std::abs(velour::softClip(-y)) > 1.0f)
            ++outside;
    EXPECT_EQ(outside, 0);
}

TEST_F(PluginTest, LoudChordStaysWithinPlusMinusOne)
{
    auto processor = makeProcessor();
    processor->setCurrentProgram(0);
    setRealValue(*processor, "volume", 12.0f);
    processor->prepareToPlay(48000.0, 512);
    std::vector<TimedMidi> chord;
    for (int note : { 48, 55, 60, 64, 67, 72 })
        chord.push_back({ 0, juce::MidiMessage::noteOn(1, note, (juce::uint8) 127) });
    const auto out = renderBlocks(*processor, 6 * 48000, 512, chord);
    int outside = 0;
    for (size_t i = 0; i < out.left.size(); ++i)
        if (!(std::abs(out.left[i]) <= 1.0f) || !(std::abs(out.right[i]) <= 1.0f))
            ++outside;
    EXPECT_EQ(outside, 0);
}

// velour-fuzz-state: a state naming one parameter twice, or giving one entry
// two values, loaded one value and, saved and loaded again, another (the saved
// state kept every entry and every value). What loading applies - a
// parameter's last entry, an entry's first value - now holds after saving too.
TEST_F(PluginTest, RepeatedEntriesInAStateLoadTheSameValuesAfterSaving)
{
    auto processor = makeProcessor();
    loadState(*processor, stateBlock("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Velour program=\"0\">"
                                     "<PARAM id=\"lpos\" value=\"0.0\"/><PARAM id=\"cutoff\" value=\"1000.0\"/>"
                                     "<PARAM id=\"lpos\" value=\"0.6\"/><PARAM id=\"cutoff\" value=\"5000.0\"/>"
                                     "<PARAM id=\"reso\" value=\"0th\" value=\"0.7\"/></Velour>"));
    EXPECT_NEAR(realValue(*processor, "lpos"), 0.6f, 1e-6f);
    EXPECT_NEAR(realValue(*processor, "cutoff"), 5000.0f, 0.01f);

    auto again = makeProcessor();
    loadState(*again, saveState(*processor));
    EXPECT_EQ(allRealValues(*again), allRealValues(*processor));
    const auto saved = saveState(*processor).toString();
    EXPECT_EQ(saved.indexOf("\"lpos\""), saved.lastIndexOf("\"lpos\""));
}

// velour-fuzz-state: a child of another type carrying a parameter's id
// ("<PA0AM id=\"lrate\" .../>", one changed byte) set the parameter, by way of
// the framework's own number reader, and saved and loaded again gave another
// value. Only PARAM entries set parameters.
TEST_F(PluginTest, OnlyParamEntriesOfAStateSetParameters)
{
    auto processor = makeProcessor();
    loadState(*processor, stateBlock("<Velour program=\"0\"><PARAM id=\"lrate\" value=\"2.0\"/>"
                                     "<PA0AM id=\"lrate\" value=\"0.30000004pe\" value=\"1.0\"/>"
                                     "<OTHER id=\"cutoff\" value=\"1e-99999999999999999999\"/>"
                                     "<PARAM ilue=\"0.6\"/></Velour>"));
    EXPECT_NEAR(realValue(*processor, "lrate"), 2.0f, 1e-6f);
    EXPECT_EQ(realValue(*processor, "cutoff"), 9000.0f);  // its default: untouched

    auto again = makeProcessor();
    loadState(*again, saveState(*processor));
    EXPECT_EQ(allRealValues(*again), allRealValues(*processor));
    EXPECT_FALSE(saveState(*processor).toString().contains("PA0AM"));
}

// velour-fuzz-state (AddressSanitizer, heap-buffer-overflow): the framework's
// XML parser steps over whatever follows "&#x" and its hexadecimal digits when
// it is not a ";", the end of the text included, and reads on past the
// string. Such a state is refused, and a zero byte ends the text before any of
// the checks, so nothing unchecked lies behind it. The sanitized fuzz run
// replays the input (corpus/state/unclosed-hex-reference).
TEST_F(PluginTest, StateWithAnUnclosedHexReferenceIsRefused)
{
    const char* texts[] = {
        "<Velour program=\"3\"><PARAM id=\"cutoff\" value=\"1234.0\"/>&#x4",
        "<Velour program=\"3\"><PARAM id=\"cutoff\" value=\"1234.0&#x\"/></Velour>",
        "<Velour program=\"3&#X4g;\"><PARAM id=\"cutoff\" value=\"1234.0\"/></Velour>",
    };
    for (const char* text : texts)
    {
        auto processor = makeProcessor();
        const auto before = allRealValues(*processor);
        loadState(*processor, stateBlock(text));
        EXPECT_EQ(allRealValues(*processor), before) << text;
        EXPECT_EQ(processor->getCurrentProgram(), 0) << text;
    }

    // Closed references still load, and a text cut short by a zero byte loads
    // what comes before it, whatever follows.
    auto processor = makeProcessor();
    loadState(*processor, stateBlock("<Velour program=\"&#x33;\"><PARAM id=\"cutoff\" value=\"1234.0\"/></Velour>"));
    EXPECT_EQ(processor->getCurrentProgram(), 3);
    EXPECT_NEAR(realValue(*processor, "cutoff"), 1234.0f, 0.01f);
    auto block = stateBlock("<Velour program=\"4\"><PARAM id=\"cutoff\" value=\"2345.0\"/></Velour>");
    block.append("\0&#x\xff\xfe", 6);
    std::memset(static_cast<char*>(block.getData()) + 4, 0x7F, 3);
    loadState(*processor, block);
    EXPECT_EQ(processor->getCurrentProgram(), 4);
    EXPECT_NEAR(realValue(*processor, "cutoff"), 2345.0f, 0.01f);
}

// velour-fuzz-state (a timeout): a processing instruction inside an element,
// followed by text, made the framework's XML parser loop for ever on the
// thread that restored the state. Such a state is refused. Should loading
// hang again, this test ends the process after ten seconds instead of
// waiting for ctest's timeout.
TEST_F(PluginTest, ProcessingInstructionInsideTheStateIsRefusedWithoutHanging)
{
    auto processor = makeProcessor();
    const auto cutoffBefore = realValue(*processor, "cutoff");
    const auto block = stateBlock("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Velour program=\"2\">"
                                  "<PARAM id=\"cutoff\" value=\"1234.0\"/><?P?>x</Velour>");
    auto loaded = std::async(std::launch::async, [&] { loadState(*processor, block); });
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    {
        std::fprintf(stderr, "setStateInformation still running after 10 s\n");
        std::_Exit(1);
    }
    EXPECT_EQ(realValue(*processor, "cutoff"), cutoffBefore);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
}

// A host that announces a rate no audio device runs at (nothing set up yet, a
// wrapper's bad cast) or an absurd block size: the processor plays on at the
// nearest rate it supports. A zero rate gave NaN samples, a negative one threw
// from the delay lines' sizing (a crash in a host).
TEST_F(PluginTest, AbsurdSampleRatesAndBlockSizesPlayFiniteAndBounded)
{
    const struct
    {
        double rate;
        int blockSize;
    } preparations[] = {
        { 0.0, 512 }, { -48000.0, 512 }, { std::numeric_limits<double>::quiet_NaN(), 512 },
        { std::numeric_limits<double>::infinity(), 512 }, { 1.0, 512 }, { 100.0, 512 }, { 1.0e7, 512 },
        { 1.0e12, 512 }, { 48000.0, 0 }, { 48000.0, -512 }, { 44100.0, std::numeric_limits<int>::max() },
    };
    for (const auto& p : preparations)
    {
        SCOPED_TRACE(testing::Message() << p.rate << " Hz, " << p.blockSize);
        auto processor = makeProcessor();
        processor->setCurrentProgram(3);
        processor->prepareToPlay(p.rate, p.blockSize);
        const auto out = renderBlocks(*processor, 48000, 512,
                                      { { 0, juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100) },
                                        { 100, juce::MidiMessage::noteOn(1, 67, (juce::uint8) 100) } });
        int outside = 0;
        for (size_t i = 0; i < out.left.size(); ++i)
            if (!(std::abs(out.left[i]) <= 1.0f) || !(std::abs(out.right[i]) <= 1.0f))
                ++outside;
        EXPECT_EQ(outside, 0);
    }
}
