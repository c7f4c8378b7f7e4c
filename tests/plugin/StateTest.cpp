// The saved state: its byte layout, round trips, and every malformed block a
// host (or a corrupted project file) might hand back, also with a damaged
// own sound.

#include "CommaLocale.h"
#include "ParamTable.h"
#include "PluginTestSupport.h"
#include "SoundFileSupport.h"
#include "plugin/OndoProcessor.h"
#include "plugin/SavedState.h"

#include <array>
#include <cmath>
#include <limits>

using namespace velour::test;

namespace
{
// Checks that plugin settings survive being saved and loaded, and that damaged input leaves the
// processor in a known condition. Most tests take a block from saveState or wrap hand-written XML
// with stateBlock, sometimes alter its bytes, pass it to loadState and compare the program number
// and real parameter values with those read beforehand. A block is a four-byte marker, a four-byte
// little-endian text length, the XML, a zero byte and, when there is an own sound, a chunk holding
// its FLAC stream. The render check at the top shows that a processor still plays after a bad
// load.
bool renderIsFinite(juce::AudioProcessor& processor)
{
    // The processor must be prepared before a block is rendered. This restarts it at 48 kHz, so
    // callers render last, after comparing values.
    processor.prepareToPlay(48000.0, 512);
    const auto out = renderBlocks(processor, 48000, 512,
                                  { { 0, juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100) },
                                    { 0, juce::MidiMessage::noteOn(1, 67, (juce::uint8) 100) } });
    for (size_t i = 0; i < out.left.size(); ++i)
        if (!std::isfinite(out.left[i]) || !std::isfinite(out.right[i]) || std::abs(out.left[i]) > 1.0f)
            return false;
    return true;
}
}  // namespace

TEST_F(PluginTest, FreshStateHasTheEnvelopeAndSortedParams)
{
    auto processor = makeProcessor();
    const auto block = saveState(*processor);
    const auto* bytes = static_cast<const juce::uint8*>(block.getData());
    // A fatal check, because the reads below index the bytes directly and the length check
    // subtracts 9.
    ASSERT_GT(block.getSize(), 9u);
    EXPECT_EQ(bytes[0], 0x56);
    EXPECT_EQ(bytes[1], 0x43);
    EXPECT_EQ(bytes[2], 0x32);
    EXPECT_EQ(bytes[3], 0x21);
    // The length covers the XML alone. The other 9 bytes are the marker (4), this field (4) and
    // the closing zero (1), so a 1009-byte block stores 1000.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const auto text = xmlText(block);
    EXPECT_FALSE(text.containsChar('\n'));
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Velour program=\"0\">"));

    auto xml = juce::parseXML(text);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "Velour");
    EXPECT_EQ(xml->getIntAttribute("program", -1), 0);
    juce::StringArray ids;
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ(child->getTagName(), "PARAM");
        // Attributes are checked by position, so writing value before id fails even though an XML
        // reader would not care.
        EXPECT_EQ(child->getAttributeName(0), "id");
        EXPECT_EQ(child->getAttributeName(1), "value");
        ids.add(child->getStringAttribute("id"));
    }
    // Ids are compared in the order they were written, so this pins both the set and its
    // alphabetical order. A new or renamed parameter has to be entered here at its sorted place.
    EXPECT_EQ(ids.joinIntoString(" "),
              "aa ad ar as cutoff density dmix fenv fine ftype glide lcut lpos lrate lshape lsize oct pos pscat "
              "quant reso reverse rmix rsize scan size spray src vmode volume width window");
}

TEST_F(PluginTest, StateRoundTripsIntoANewProcessorWithoutApplyingTheProgram)
{
    auto source = makeProcessor();
    // The program is selected before the three values are changed, so the saved values differ from
    // what program 3 alone would give. A load that applied the program after the values would then
    // show up below.
    source->setCurrentProgram(3);
    setRealValue(*source, "cutoff", 1234.0f);
    setRealValue(*source, "src", 5.0f);
    setRealValue(*source, "volume", -12.5f);
    const auto block = saveState(*source);

    auto restored = makeProcessor();
    loadState(*restored, block);
    EXPECT_EQ(restored->getCurrentProgram(), 3);
    // The two processors must agree exactly. The checks against the typed numbers that follow rule
    // out both agreeing on something else, such as their defaults.
    EXPECT_EQ(allRealValues(*restored), allRealValues(*source));
    EXPECT_NEAR(realValue(*restored, "cutoff"), 1234.0f, 0.01f);
    EXPECT_EQ(realValue(*restored, "src"), 5.0f);

    // Saving again gives the same bytes.
    EXPECT_EQ(saveState(*restored), block);
}

TEST_F(PluginTest, MalformedStatesChangeNothing)
{
    auto reference = makeProcessor();
    const auto good = saveState(*reference);

    juce::MemoryBlock badMagic = good;
    // One wrong marker byte is enough to refuse a block whose length and text are intact.
    static_cast<char*>(badMagic.getData())[0] = 'X';
    juce::MemoryBlock zeroLength = good;
    std::memset(static_cast<char*>(zeroLength.getData()) + 4, 0, 4);
    juce::MemoryBlock negativeLength = good;
    // Four 0xFF bytes read as -1 in a signed 32-bit length and as 4294967295 in an unsigned one.
    std::memset(static_cast<char*>(negativeLength.getData()) + 4, 0xFF, 4);
    // Eight bytes hold the marker and the length but no text at all.
    juce::MemoryBlock eightBytes(good.getData(), 8);
    // The length still promises the whole text while half the block is gone, so the XML ends in
    // the middle. A length that is too large is not refused by itself: the next test loads one
    // whose text is complete.
    juce::MemoryBlock cutOff(good.getData(), good.getSize() / 2);

    // The XML cases differ in what is wrong: no markup, a bare PARAM as the root, and a foreign
    // root around an otherwise readable entry. The last block has no bytes. Failure messages give
    // the index in this list, counted from 0.
    const juce::MemoryBlock cases[] = {
        eightBytes, badMagic, zeroLength, negativeLength, cutOff,
        stateBlock("this is not xml"),
        stateBlock("<PARAM id=\"cutoff\" value=\"100\"/>"),
        stateBlock("<Other program=\"4\"><PARAM id=\"cutoff\" value=\"100\"/></Other>"),
        juce::MemoryBlock(),
    };

    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Each case starts from a new processor at program 7 with cutoff 555. Neither matches the
        // blocks, which carry program 0 or 4 or a cutoff of 100, so a partly applied load shows.
        auto processor = makeProcessor();
        processor->setCurrentProgram(7);
        setRealValue(*processor, "cutoff", 555.0f);
        const auto before = allRealValues(*processor);
        loadState(*processor, cases[i]);
        EXPECT_EQ(processor->getCurrentProgram(), 7) << "case " << i;
        EXPECT_EQ(allRealValues(*processor), before) << "case " << i;
    }
}

TEST_F(PluginTest, RestoreRulesForPartialAndOddStates)
{
    // Root tag in another case is still ours; only cutoff changes; program is
    // stored without range check and not applied.
    auto processor = makeProcessor();
    processor->setCurrentProgram(9);
    const auto before = allRealValues(*processor);
    loadState(*processor, stateBlock("<VELOUR program=\"99\"><PARAM id=\"cutoff\" value=\"30000\"/>"
                                     "<PARAM id=\"bogus\" value=\"1\"/></VELOUR>"));
    EXPECT_EQ(processor->getCurrentProgram(), 99);
    EXPECT_EQ(processor->getProgramName(99), "");
    const auto after = allRealValues(*processor);
    // Leaving out cutoff, every parameter must be bit-for-bit what it was, which also shows that
    // the unknown id did not land on another parameter.
    for (int i = 0; i < velour::kNumParams; ++i)
        if (i != velour::param::cutoff)
        {
            EXPECT_EQ(after[(size_t) i], before[(size_t) i]) << velour::paramTable()[(size_t) i].id;
        }
    EXPECT_EQ(realValue(*processor, "cutoff"), 20000.0f);  // clamped into range

    // Selecting 99, an index without a name, leaves the number at 99 instead of moving to a listed
    // program.
    processor->setCurrentProgram(99);
    EXPECT_EQ(processor->getCurrentProgram(), 99);

    // A length field larger than the data is cut to the data; a zero byte ends
    // the text early; a child without a value goes to the default; a program
    // that is not a number reads as 0.
    auto block = stateBlock("<Velour program=\"abc\"><PARAM id=\"volume\" value=\"3\"/><PARAM id=\"rmix\"/></Velour>");
    // Only the three low bytes are overwritten. The high byte of so short a length is 0, so the
    // field reads 0x007F7F7F, or 8355711: positive, yet far beyond the data.
    std::memset(static_cast<char*>(block.getData()) + 4, 0x7F, 3);
    // The size is given explicitly because the literal begins with a zero byte, where a string
    // length would stop at once. The 8 bytes are that zero and seven letters.
    block.append("\0garbage", 8);
    // Moved away from 0.3 first, so that the return to the default can be seen.
    setRealValue(*processor, "rmix", 0.9f);
    loadState(*processor, block);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
    EXPECT_EQ(realValue(*processor, "volume"), 3.0f);
    EXPECT_NEAR(realValue(*processor, "rmix"), 0.3f, 1e-6f);
}

TEST_F(PluginTest, UnreadableValuesLeaveTheirParametersAlone)
{
    auto processor = makeProcessor();
    setRealValue(*processor, "cutoff", 777.0f);
    setRealValue(*processor, "volume", -3.0f);
    setRealValue(*processor, "size", 0.2f);
    setRealValue(*processor, "aa", 0.5f);
    setRealValue(*processor, "rsize", 9.0f);
    const auto before = allRealValues(*processor);

    // Only pos has a usable number. Its change proves that the block was accepted and the others
    // were skipped one by one; 1e999, for instance, is well formed but too large for a double.
    loadState(*processor, stateBlock("<Velour program=\"2\">"
                                     "<PARAM id=\"cutoff\" value=\"nan\"/><PARAM id=\"volume\" value=\"inf\"/>"
                                     "<PARAM id=\"size\" value=\"\"/><PARAM id=\"aa\" value=\"loud\"/>"
                                     "<PARAM id=\"rsize\" value=\"1e999\"/><PARAM id=\"pos\" value=\"0.75\"/>"
                                     "</Velour>"));
    const auto after = allRealValues(*processor);
    for (int i = 0; i < velour::kNumParams; ++i)
    {
        // This runs for pos too, which the comparison below leaves out.
        EXPECT_TRUE(std::isfinite(after[(size_t) i]));
        if (i != velour::param::pos)
        {
            EXPECT_EQ(after[(size_t) i], before[(size_t) i]) << velour::paramTable()[(size_t) i].id;
        }
    }
    EXPECT_NEAR(realValue(*processor, "pos"), 0.75f, 1e-6f);
    EXPECT_TRUE(renderIsFinite(*processor));
}

// Numbers with exponents or digits far beyond any type, as a damaged project
// file holds them: read without overflow (UBSan in the sanitized build reported
// one in the framework's own reader, found by the state fuzzer).
TEST_F(PluginTest, OverlongNumbersInAStateAreReadWithoutOverflow)
{
    // Leading blanks are skipped, reading stops at the first character that is not a digit, and
    // results outside int stop at its limits. 2147483648 is one above the largest int and becomes
    // 2147483647, while -2147483648 fits exactly although its digits without the sign do not.
    const struct
    {
        const char* program;
        int expected;
    } programs[] = {
        { "12abc", 12 },
        { " -3", -3 },
        { "99999999999999999999999", std::numeric_limits<int>::max() },
        { "-99999999999999999999999", std::numeric_limits<int>::min() },
        { "2147483648", std::numeric_limits<int>::max() },
        { "-2147483648", std::numeric_limits<int>::min() },
    };
    for (const auto& c : programs)
    {
        auto processor = makeProcessor();
        // These starting values are not 0, so the two tiny numbers must really be read as 0.
        // Underflow counts as a readable value, whereas the overflowing cutoff counts as
        // unreadable and leaves 777 in place.
        setRealValue(*processor, "fine", 10.0f);
        setRealValue(*processor, "scan", 0.5f);
        setRealValue(*processor, "cutoff", 777.0f);
        loadState(*processor, stateBlock(juce::String("<Velour program=\"") + c.program + "\">"
                                         "<PARAM id=\"fine\" value=\"1e-45000000000000000000000000\"/>"
                                         "<PARAM id=\"scan\" value=\"-7e-99999999999999999999\"/>"
                                         "<PARAM id=\"cutoff\" value=\"5e99999999999999999999\"/></Velour>"));
        EXPECT_EQ(processor->getCurrentProgram(), c.expected) << c.program;
        EXPECT_EQ(realValue(*processor, "fine"), 0.0f);
        EXPECT_EQ(realValue(*processor, "scan"), 0.0f);
        EXPECT_NEAR(realValue(*processor, "cutoff"), 777.0f, 0.01f);  // beyond a double: kept
    }

    // The same through a parameter's text field.
    auto processor = makeProcessor();
    auto* fine = findParameter(*processor, "fine");
    // getValueForText returns a position from 0 to 1, which convertFrom0to1 turns back into real
    // units. Unlike in a state, an overflowing number typed here is not dropped but goes to the
    // end of the range, 50 or -50.
    EXPECT_EQ(fine->convertFrom0to1(fine->getValueForText("1e-99999999999999999999 ct")), 0.0f);
    EXPECT_EQ(fine->convertFrom0to1(fine->getValueForText("3e99999999999999999999x")), 50.0f);
    EXPECT_EQ(fine->convertFrom0to1(fine->getValueForText("-3e99999999999999999999x")), -50.0f);
}

// A host that set a locale writing "0,3" (a Qt or GTK host under a German
// desktop) must still get states that load and texts it can read back.
TEST_F(PluginTest, StatesAndTextsIgnoreTheHostsLocale)
{
    auto source = makeProcessor();
    // All four values have a fraction, so each would need a decimal separator when written out.
    setRealValue(*source, "pos", 0.37f);
    setRealValue(*source, "cutoff", 1234.5f);
    setRealValue(*source, "volume", -7.25f);
    setRealValue(*source, "size", 0.123f);
    auto* cutoff = findParameter(*source, "cutoff");
    // The reference text and value have to be taken before the locale changes, or both sides of
    // the later comparisons would come from the comma locale.
    const auto shownInC = cutoff->getText(cutoff->getValue(), 64);
    const float typedInC = cutoff->getValueForText(shownInC);

    const InCommaLocale comma;
    // Without a locale that really writes commas, the checks below would pass and prove nothing,
    // so the test stops here.
    ASSERT_TRUE(comma.writesCommas()) << "localedef (package locales) could not make the test's locale";
    const auto state = saveState(*source);
    // The XML has no other use for a comma, so one found here would be a decimal separator.
    EXPECT_FALSE(xmlText(state).contains(",")) << xmlText(state);
    auto restored = makeProcessor();
    loadState(*restored, state);
    EXPECT_EQ(allRealValues(*restored), allRealValues(*source));

    EXPECT_EQ(cutoff->getText(cutoff->getValue(), 64), shownInC);
    EXPECT_EQ(cutoff->getValueForText(shownInC), typedInC) << shownInC;
    // A reader expecting a comma would stop at the 2 and lose the half, giving a value well away
    // from 2500.
    EXPECT_NEAR(cutoff->convertFrom0to1(cutoff->getValueForText("2.5 kHz")), 2500.0f, 0.1f);
}

// The reader on its own: a parameter without a readable value, or without an
// entry, takes its value from what the caller keeps, whatever the processor.
TEST_F(PluginTest, StateReaderTakesMissingAndUnreadableValuesFromWhatIsKept)
{
    std::array<float, velour::kNumParams> kept {};
    // Each kept value is an odd multiple of 1/8 (0.125, 0.375, 0.625 and so on). They are all
    // different, convert from float to double exactly, and can never equal the 0.75 given for pos.
    for (int i = 0; i < velour::kNumParams; ++i)
        kept[(size_t) i] = 0.25f * (float) i + 0.125f;

    const auto block = stateBlock("<Velour program=\"4\"><PARAM id=\"cutoff\" value=\"nan\"/>"
                                  "<PARAM id=\"pos\" value=\"0.75\"/><PARAM id=\"rmix\"/></Velour>");
    const auto state = velour::readState(block.getData(), (int) block.getSize(), kept);
    ASSERT_TRUE(state.isValid());
    EXPECT_EQ(state.program, 4);
    // Three entries went in, but the tree must come back with one for every parameter.
    EXPECT_EQ(state.tree.getNumChildren(), velour::kNumParams);

    const auto& table = velour::paramTable();
    for (int i = 0; i < velour::kNumParams; ++i)
    {
        // If an entry were missing, its value would read as 0, which no kept number equals, so the
        // comparison would fail.
        const auto entry = state.tree.getChildWithProperty("id", juce::String(table[(size_t) i].id));
        SCOPED_TRACE(table[(size_t) i].id);
        if (i == velour::param::rmix)
            EXPECT_FALSE(entry.hasProperty("value"));  // the processor gives it its default
        else
            EXPECT_EQ((double) entry.getProperty("value"), i == velour::param::pos ? 0.75 : (double) kept[(size_t) i]);
    }
}

TEST_F(PluginTest, HugeAndDeeplyNestedStatesAreRefusedWithoutCrashing)
{
    auto processor = makeProcessor();
    setRealValue(*processor, "cutoff", 444.0f);
    const auto before = allRealValues(*processor);

    // A reader that calls itself for each level would go 200000 calls deep on this text, enough to
    // exhaust a typical stack.
    std::string deep = "<Velour program=\"1\">";
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    loadState(*processor, stateBlock(juce::String(deep)));

    // The cutoff comes first in the text, so a reader that applied entries before refusing the
    // block would change 444 to 100.
    std::string huge = "<Velour program=\"1\"><PARAM id=\"cutoff\" value=\"100\"/>";
    while (huge.size() < 6 * 1024 * 1024)
        huge += "<X note=\"padding padding padding padding padding padding\"/>";
    huge += "</Velour>";
    loadState(*processor, stateBlock(juce::String(huge)));

    // One check covers both loads, since neither may change anything. Program 0 is the new
    // processor's own; both texts carry 1.
    EXPECT_EQ(allRealValues(*processor), before);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
}

namespace
{
// The offsets of a state block's sound chunk: where the chunk starts (right
// after the text's zero byte), where its FLAC stream starts, and the block.
struct SoundChunkLayout
{
    // Offsets count from the start of the block. count points at the number of samples and name at
    // the length word before the name, not at its letters.
    size_t chunk = 0, count = 0, name = 0, stream = 0;
};

// Works only on an intact block that holds a sound, because lengths are followed without bounds
// checks. With 1000 bytes of text, the name loop.wav and an empty path, chunk is 8 + 1000 + 1 =
// 1009, count 1021, name 1025 and stream 1025 + 4 + 8 + 4 = 1041.
SoundChunkLayout soundChunkOf(const juce::MemoryBlock& block)
{
    const auto* bytes = static_cast<const char*>(block.getData());
    SoundChunkLayout at;
    at.chunk = 8 + (size_t) juce::ByteOrder::littleEndianInt(bytes + 4) + 1;
    at.count = at.chunk + 12;
    at.name = at.chunk + 16;
    const auto nameBytes = (size_t) juce::ByteOrder::littleEndianInt(bytes + at.name);
    // The path's length word sits right after the name's letters, so it can be found only once the
    // name's length is known.
    const auto pathBytes = (size_t) juce::ByteOrder::littleEndianInt(bytes + at.name + 4 + nameBytes);
    at.stream = at.name + 4 + nameBytes + 4 + pathBytes;
    return at;
}

// Overwrites four bytes in place, low byte first as wordAt reads them. Going byte by byte allows
// offsets that are not multiples of 4, which the variable text and name lengths produce. The block
// is not enlarged, so all four bytes must already exist.
void putWord(juce::MemoryBlock& block, size_t offset, juce::uint32 value)
{
    for (int i = 0; i < 4; ++i)
        static_cast<juce::uint8*>(block.getData())[offset + (size_t) i] = (juce::uint8) (value >> (8 * i));
}

juce::uint32 wordAt(const juce::MemoryBlock& block, size_t offset)
{
    return juce::ByteOrder::littleEndianInt(static_cast<const char*>(block.getData()) + offset);
}
}  // namespace

// A state whose sound is damaged, cut short, lying about its size or not FLAC
// at all still loads its parameters and program; the built-in source plays,
// and the processor says why for the player. Bytes after the text that are
// not a sound chunk (a host's padding) are ignored as before own sounds.
TEST_F(PluginTest, StateWithABrokenSoundLoadsItsSettingsAndSaysWhyTheSoundIsGone)
{
    auto source = makeProcessor();
    source->setCurrentProgram(4);
    setRealValue(*source, "cutoff", 2222.0f);
    auto* velour = dynamic_cast<OndoProcessor*>(source.get());
    velour->setOwnSound(toneSound(0.1, 440.0, "loop.wav"));
    velour->setOwnSoundActive(true);
    const auto good = saveState(*source);
    const auto at = soundChunkOf(good);
    // The stream is the last part of the block, so it runs to the end.
    const auto streamBytes = good.getSize() - at.stream;
    const auto samples = wordAt(good, at.count);

    // Every change works on its own copy of the good block, so the cases do not build on each
    // other.
    const auto changed = [&](auto change) {
        juce::MemoryBlock block = good;
        change(block);
        return block;
    };
    const auto cutTo = [&](size_t size) { return juce::MemoryBlock(good.getData(), size); };
    // Keeps everything up to the text's zero byte and puts the given bytes where the sound chunk
    // would start.
    const auto withTrailer = [&](const char* bytes, size_t n) {
        juce::MemoryBlock block(good.getData(), at.chunk);
        block.append(bytes, n);
        return block;
    };

    // Similar cases have different outcomes. Cutting after three bytes of the real chunk is still
    // recognised as a sound cut short, while three unrelated bytes are ignored. A chunk size 10
    // too large promises bytes that are not there and also reads as cut short; 10 too small does
    // not. The damaged frame uses an exclusive or with a non-zero mask, which is certain to change
    // the byte.
    const struct
    {
        const char* what;
        juce::MemoryBlock block;
        const char* reason;  // empty: no sound and nothing to say
    } cases[] = {
        { "cut short in its samples", cutTo(good.getSize() - 100), "cut short" },
        { "cut short in its header", cutTo(at.chunk + 3), "cut short" },
        { "chunk size too small", changed([&](auto& b) { putWord(b, at.chunk + 4, wordAt(good, at.chunk + 4) - 10); }),
          "cannot be restored" },
        { "chunk size too large", changed([&](auto& b) { putWord(b, at.chunk + 4, wordAt(good, at.chunk + 4) + 10); }),
          "cut short" },
        { "not FLAC", changed([&](auto& b) { std::memset(static_cast<char*>(b.getData()) + at.stream, 'x', streamBytes); }),
          "not FLAC" },
        { "a frame damaged", changed([&](auto& b) { static_cast<char*>(b.getData())[at.stream + streamBytes / 2] ^= 0x5A; }),
          "damaged" },
        { "longer than a minute", changed([&](auto& b) { putWord(b, at.count, grain::OwnSound::kMaxSamples + 1); }),
          "a minute" },
        { "no samples", changed([&](auto& b) { putWord(b, at.count, 0); }), "claims 0 samples" },
        { "one sample fewer than the stream", changed([&](auto& b) { putWord(b, at.count, samples - 1); }),
          "another number of samples" },
        { "one sample more than the stream", changed([&](auto& b) { putWord(b, at.count, samples + 1); }),
          "another number of samples" },
        { "a name longer than any", changed([&](auto& b) { putWord(b, at.name, 0xFFFFFFFF); }), "name" },
        { "a host's zero padding", withTrailer("\0\0\0\0\0\0\0\0", 8), "" },
        { "a few stray bytes", withTrailer("abc", 3), "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto processor = makeProcessor();
        auto& restored = dynamic_cast<OndoProcessor&>(*processor);
        // The processor already plays another sound, so the checks below show that a failed
        // restore removes the old one instead of leaving it under the new settings.
        restored.setOwnSound(toneSound(0.2, 220.0));
        restored.setOwnSoundActive(true);
        loadState(*processor, c.block);
        EXPECT_EQ(processor->getCurrentProgram(), 4);
        EXPECT_NEAR(realValue(*processor, "cutoff"), 2222.0f, 0.01f);
        EXPECT_EQ(restored.ownSound(), nullptr);
        EXPECT_FALSE(restored.isOwnSoundActive());
        const auto message = restored.ownSoundMessage();
        if (*c.reason == 0)
        {
            EXPECT_EQ(message, "");
        }
        else
        {
            // The file name can be given only when it was readable. Cases that cut the chunk's
            // start or spoil the name's length have to use the general wording.
            EXPECT_TRUE(message.contains("(loop.wav)") || message.contains("saved with these settings cannot"))
                << message;
            EXPECT_TRUE(message.contains(c.reason)) << message;
            EXPECT_TRUE(message.contains("built-in source plays")) << message;
        }
        EXPECT_TRUE(renderIsFinite(*processor));
    }
}

// A sound chunk whose stream is larger than a minute of sound can take is
// refused before a sample is decoded; a block larger than any state can be
// is refused whole, as before own sounds.
TEST_F(PluginTest, OversizedSoundsAndStatesAreRefusedBeforeDecoding)
{
    auto source = makeProcessor();
    setRealValue(*source, "cutoff", 3333.0f);
    dynamic_cast<OndoProcessor&>(*source).setOwnSound(toneSound(0.1, 440.0));
    const auto good = saveState(*source);
    const auto at = soundChunkOf(good);

    juce::MemoryBlock oversized(good.getData(), at.stream);
    // One byte over the stream limit, with the added bytes set to zero.
    oversized.setSize(at.stream + (size_t) velour::kMaxSoundStreamBytes + 1, true);
    // The size word counts what follows it, from 8 bytes into the chunk. It is rewritten after the
    // resize so that it matches the block; otherwise the chunk could be refused for a wrong size
    // instead of for its length.
    putWord(oversized, at.chunk + 4, (juce::uint32) (oversized.getSize() - at.chunk - 8));
    auto processor = makeProcessor();
    loadState(*processor, oversized);
    // The settings still load, so a stream just over its own limit must leave the whole block
    // within kMaxStateBytes.
    EXPECT_NEAR(realValue(*processor, "cutoff"), 3333.0f, 0.01f);
    EXPECT_EQ(dynamic_cast<OndoProcessor&>(*processor).ownSound(), nullptr);
    EXPECT_TRUE(dynamic_cast<OndoProcessor&>(*processor).ownSoundMessage().contains("more room")) <<
        dynamic_cast<OndoProcessor&>(*processor).ownSoundMessage();

    juce::MemoryBlock tooLarge = good;
    tooLarge.setSize((size_t) velour::kMaxStateBytes + 1, true);
    auto untouched = makeProcessor();
    loadState(*untouched, tooLarge);
    // Refused whole means that not even the cutoff of 3333 arrives: the value still equals that of
    // a new processor.
    EXPECT_NEAR(realValue(*untouched, "cutoff"), realValue(*makeProcessor(), "cutoff"), 0.01f);
}
