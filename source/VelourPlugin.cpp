// The plug-in shell: parameters, the processor that drives the engine block by
// block, programs and saved state. Everything audible happens in velour::Engine;
// everything visible in paper::PaperEditor.

#include "OndoProcessor.h"
#include "paper/PaperEditor.h"
#include "presets/Presets.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace
{

constexpr juce::uint32 kStateMagic = 0x21324356;  // "VC2!" little-endian

// A saved state is a couple of kilobytes; anything far larger is not ours and
// is refused before it can tie up the message thread.
constexpr int kMaxStateBytes = 4 * 1024 * 1024;
// Our state tree is two levels deep; the XML parser recurses per level, so
// hostile nesting is refused before parsing.
constexpr int kMaxStateNesting = 16;

// What a host sets when a player types into a parameter's field: the text as
// the parameter shows it, with or without its unit. Anything else is read as
// the framework always read it (a leading number, or 0), kept finite; the
// framework's own reader is not used, as a long exponent ("1e-99999999999")
// overflows its integer arithmetic.
float valueFromText(const velour::ParamDef& row, const juce::String& text)
{
    if (auto value = velour::parseParamValue(row, text.toStdString()))
        return *value;
    const double value = velour::readLeadingDecimal(text.toStdString()).value_or(0.0);
    if (std::isinf(value))
        return value > 0.0 ? row.max : row.min;
    return (float) value;
}

// A host that writes something that is not a number into a continuous
// parameter (a broken automation lane, a bad cast in a wrapper) leaves it
// where it was. Left to itself the framework would store the NaN, hand it back
// to the host, save it in the state and pass it to the editor. Infinities and
// huge values it clamps to the range, and a choice rounds a NaN to its first
// entry. The framework stores the new value and then calls valueChanged(), so
// that is where a NaN is put right, silently.
class LastNumber
{
public:
    explicit LastNumber(const juce::AudioProcessorParameter& parameter) : last(parameter.getDefaultValue()) {}

    void keep(juce::AudioProcessorParameter& parameter)
    {
        const float now = parameter.getValue();
        if (std::isnan(now))
            parameter.setValue(last.load());  // stores it and calls valueChanged() again, with a number
        else
            last.store(now);
    }

private:
    std::atomic<float> last;
};

class FloatParameter final : public juce::AudioParameterFloat
{
public:
    using AudioParameterFloat::AudioParameterFloat;

private:
    void valueChanged(float) override { lastNumber.keep(*this); }
    LastNumber lastNumber { *this };
};

juce::AudioProcessorValueTreeState::ParameterLayout makeLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    const auto& table = velour::paramTable();

    for (size_t i = 0; i < table.size(); ++i)
    {
        const auto& row = table[i];
        const juce::String hostName = juce::String(row.group) + " " + row.name;
        const juce::ParameterID id { row.id, 1 };

        if (row.choices != nullptr)
        {
            const auto choices = juce::StringArray::fromTokens(row.choices, "|", "");
            layout.add(std::make_unique<juce::AudioParameterChoice>(id, hostName, choices, (int) row.def));
            continue;
        }

        juce::NormalisableRange<float> range { row.min, row.max };
        range.interval = juce::String(row.unit) == "st" ? 1.0f : 0.0f;
        if (row.centre > 0.0f)
            range.setSkewForCentre(row.centre);

        auto attributes =
            juce::AudioParameterFloatAttributes()
                .withStringFromValueFunction(
                    [&row](float value, int) { return juce::String(velour::formatParamValue(row, value)); })
                .withValueFromStringFunction([&row](const juce::String& text) { return valueFromText(row, text); });

        layout.add(std::make_unique<FloatParameter>(id, hostName, range, row.def, attributes));
    }
    return layout;
}

// Deepest element nesting in an XML text, stopping early once past `limit`.
int xmlNestingDepth(const char* text, size_t length, int limit)
{
    int depth = 0, deepest = 0;
    for (size_t i = 0; i + 1 < length; ++i)
    {
        if (text[i] != '<')
            continue;
        const char next = text[i + 1];
        if (next == '/')
        {
            --depth;
            continue;
        }
        if (next == '?' || next == '!')
            continue;
        ++depth;
        deepest = std::max(deepest, depth);
        if (deepest > limit)
            return deepest;
        // A self-closing element does not open a level.
        for (size_t j = i + 1; j < length && text[j] != '<'; ++j)
        {
            if (text[j] == '>')
            {
                if (text[j - 1] == '/')
                    --depth;
                break;
            }
        }
    }
    return deepest;
}

// True when every "&#x" is followed by hexadecimal digits and a ";". The
// framework's XML parser, meeting any other character there, steps over it
// even when it is the end of the text, and reads on past the string.
bool hexReferencesAreClosed(const char* text)
{
    // Byte by byte: in UTF-8 no ASCII byte occurs inside a longer sequence.
    for (const char* p = std::strstr(text, "&#"); p != nullptr; p = std::strstr(p + 2, "&#"))
    {
        if (p[2] != 'x' && p[2] != 'X')
            continue;
        const char* q = p + 3;
        while (std::isxdigit(static_cast<unsigned char>(*q)))
            ++q;
        if (*q != ';')
            return false;
    }
    return true;
}

// True when every multi-byte sequence up to the first zero byte (or the end)
// is whole: a lead byte followed by as many continuation bytes as it
// announces. The framework's XML parser steps over a sequence without looking
// for the end of the text, so a lead byte near the end (or before a zero) makes
// it read past the string; the framework's own check lets a lead byte be
// followed by ASCII or a zero. Every state we save is valid UTF-8.
bool isWellFormedUtf8(const char* text, int length)
{
    for (int i = 0; i < length;)
    {
        const auto lead = static_cast<juce::uint8>(text[i]);
        if (lead == 0)
            return true;
        const int following = lead < 0x80 ? 0
                            : lead >= 0xC2 && lead <= 0xDF ? 1
                            : lead >= 0xE0 && lead <= 0xEF ? 2
                            : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                           : -1;
        if (following < 0 || length - i <= following)
            return false;
        for (int k = 1; k <= following; ++k)
            if ((static_cast<juce::uint8>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += following + 1;
    }
    return true;
}

// Each parameter once, with one id and one value, in PARAM entries only. A
// damaged state may name a parameter twice, or give one entry two values (the
// value tree keeps both attributes of an XML element); loading applies one of
// them, but left in the tree the others would be saved with it and the next
// load could apply another. The last entry of a parameter and the first value
// of an entry are the ones loading applies. Children of any other type go:
// we never write them, and the value-tree state would bind a parameter to any
// child carrying its id, reading the value past our checks.
void keepOneEntryPerParameter(juce::ValueTree& tree)
{
    std::set<juce::String> seen;
    for (int i = tree.getNumChildren() - 1; i >= 0; --i)
    {
        const auto child = tree.getChild(i);
        tree.removeChild(i, nullptr);
        if (!child.hasType("PARAM"))
            continue;
        const auto id = child.getProperty("id").toString();
        if (!seen.insert(id).second)
            continue;
        juce::ValueTree entry("PARAM");
        entry.setProperty("id", id, nullptr);
        if (child.hasProperty("value"))
            entry.setProperty("value", child.getProperty("value"), nullptr);
        tree.addChild(entry, i, nullptr);
    }
}

}  // namespace

//==============================================================================
OndoProcessor::OndoProcessor()
    : AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      apvts(*this, nullptr, "Velour", makeLayout())
{
    for (auto& value : uiGrainPositions)
        value.store(0.0f);
    for (auto& value : uiGrainLevels)
        value.store(0.0f);

    const auto& table = velour::paramTable();
    for (size_t i = 0; i < table.size(); ++i)
    {
        rawParams[i] = apvts.getRawParameterValue(table[i].id);
        jassert(rawParams[i] != nullptr);
    }
}

OndoProcessor::~OndoProcessor() = default;

void OndoProcessor::prepareToPlay(double sampleRate, int blockSize)
{
    // A block larger than any announced still plays (the buffers grow then);
    // an absurd announcement must not take gigabytes up front.
    const int blockCap = std::clamp(blockSize, 64, 1 << 16);
    engine.prepare(sampleRate, blockSize);
    renderL.assign((size_t) blockCap, 0.0f);
    renderR = renderL;
    keyboardState.reset();
    // Room for about two thousand short events a block before it has to grow.
    blockMidi.ensureSize(16 * 1024);
}

void OndoProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();

    // The keyboard state turns every event it sees into a MidiMessage, which
    // takes the heap for one longer than eight bytes (system exclusive). The
    // engine plays only the short channel messages, so the keyboard and the
    // engine get a copy of just those, in a buffer sized by prepareToPlay; the
    // on-screen keyboard's own notes are added to it.
    blockMidi.clear();
    for (const auto event : midi)
        if (event.numBytes <= 3)
            blockMidi.addEvent(event.data, event.numBytes, event.samplePosition);
    keyboardState.processNextMidiBuffer(blockMidi, 0, n, true);

    for (size_t i = 0; i < rawParams.size(); ++i)
        engine.settings[i] = rawParams[i]->load();

    if (auto* playHead = getPlayHead())
        if (auto position = playHead->getPosition())
            if (auto bpm = position->getBpm())
                engine.setTempo(*bpm);

    if (n > (int) renderL.size())
    {
        // Only when a host delivers a block larger than any before.
        renderL.resize((size_t) n);
        renderR.resize((size_t) n);
    }

    int done = 0;
    for (const auto event : blockMidi)
    {
        const int pos = juce::jlimit(0, n, event.samplePosition);
        if (pos > done)
        {
            engine.process(renderL.data() + done, renderR.data() + done, pos - done);
            done = pos;
        }
        handleMidi(event.data, event.numBytes);
    }
    if (done < n)
        engine.process(renderL.data() + done, renderR.data() + done, n - done);
    // Velour makes no MIDI: what came in must not go out again (the LV2
    // wrapper would otherwise echo every event on its output port).
    midi.clear();

    buffer.clear();
    if (n > 0)
    {
        if (buffer.getNumChannels() >= 2)
        {
            buffer.copyFrom(0, 0, renderL.data(), n);
            buffer.copyFrom(1, 0, renderR.data(), n);
        }
        else if (buffer.getNumChannels() == 1)
        {
            auto* out = buffer.getWritePointer(0);
            for (int i = 0; i < n; ++i)
                out[i] = 0.5f * renderL[(size_t) i] + 0.5f * renderR[(size_t) i];
        }
    }

    publishDisplayValues();
}

juce::AudioProcessorEditor* OndoProcessor::createEditor()
{
    return new paper::PaperEditor(*this);
}

//==============================================================================
int OndoProcessor::getNumPrograms()
{
    return (int) velour::presets().size();
}

void OndoProcessor::setCurrentProgram(int index)
{
    if ((unsigned) index >= (unsigned) getNumPrograms())
        return;
    currentProgram.store(index);

    // In table order, every parameter, so hosts see each one change.
    const auto values = velour::presetSettings(velour::presets()[(size_t) index]);
    const auto& table = velour::paramTable();
    for (size_t i = 0; i < table.size(); ++i)
        if (auto* parameter = apvts.getParameter(table[i].id))
            parameter->setValueNotifyingHost(parameter->convertTo0to1(values[i]));
}

const juce::String OndoProcessor::getProgramName(int index)
{
    if (index < 0 || index >= getNumPrograms())
        return {};
    return velour::presets()[(size_t) index].name;
}

//==============================================================================
void OndoProcessor::getStateInformation(juce::MemoryBlock& block)
{
    auto state = apvts.copyState();
    state.setProperty("program", currentProgram.load(), nullptr);
    // The loaded state's own mark may still sit in the tree.
    if (sheetTurnedOver.load())
        state.setProperty("sheet", "back", nullptr);
    else
        state.removeProperty("sheet", nullptr);
    if (auto xml = state.createXml())
        copyXmlToBinary(*xml, block);  // "VC2!", length, single-line XML, zero byte
}

void OndoProcessor::setStateInformation(const void* data, int size)
{
    if (data == nullptr || size < 9 || size > kMaxStateBytes)
        return;
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != kStateMagic)
        return;
    const auto length = (juce::int32) juce::ByteOrder::littleEndianInt(bytes + 4);
    if (length <= 0)
        return;

    // The text ends at its first zero byte, if it holds one: the framework's
    // string would keep what follows, unchecked, behind its terminator.
    const int textBytes = (int) strnlen(bytes + 8, (size_t) std::min(length, size - 8));
    if (textBytes == 0 || !isWellFormedUtf8(bytes + 8, textBytes))
        return;
    const auto text = juce::String::fromUTF8(bytes + 8, textBytes);
    if (!hexReferencesAreClosed(text.toRawUTF8()))
        return;
    const auto utf8 = text.toRawUTF8();
    if (xmlNestingDepth(utf8, std::strlen(utf8), kMaxStateNesting) > kMaxStateNesting)
        return;

    // A processing instruction inside an element, followed by text, sends the
    // framework's XML parser round in circles for ever. A saved state holds
    // the XML declaration at its start and elements only.
    const auto body = text.trimStart();
    if ((body.startsWith("<?xml") ? body.fromFirstOccurrenceOf("?>", false, false) : body).contains("<?"))
        return;

    auto xml = juce::parseXML(text);
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase(apvts.state.getType().toString()))
        return;

    auto tree = juce::ValueTree::fromXml(*xml);
    if (!tree.isValid())
        return;

    keepOneEntryPerParameter(tree);
    readValues(tree);
    appendMissingParameters(tree);
    currentProgram.store(programIn(tree));
    sheetTurnedOver.store(tree.getProperty("sheet").toString() == "back");
    apvts.replaceState(tree);
}

bool OndoProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto set = layouts.getMainOutputChannelSet();
    return set == juce::AudioChannelSet::stereo() || set == juce::AudioChannelSet::mono();
}

//==============================================================================
// Dispatches one MIDI message to the engine; the channel plays no part.
void OndoProcessor::handleMidi(const juce::uint8* data, int numBytes)
{
    if (numBytes < 1)
        return;
    const int status = data[0] & 0xF0;
    const int d1 = numBytes > 1 ? data[1] : 0;
    const int d2 = numBytes > 2 ? data[2] : 0;

    if (status == 0x90 && d2 != 0)
    {
        if (d1 <= 127)
            engine.noteOn(d1, (float) d2 * (1.0f / 127.0f));
    }
    else if (status == 0x80 || status == 0x90)
        engine.noteOff(d1);
    else if (status == 0xB0 && d1 == 64 && d2 >= 64)
        engine.setSustainPedal(true);
    else if (status == 0xE0)
        engine.setPitchBend(d2 * 128 + d1);
    else if (status == 0xB0 && d1 == 64)
        engine.setSustainPedal(false);
    else if (status == 0xB0 && d1 == 123)
        engine.allNotesOff(false);
    else if (status == 0xB0 && d1 == 120)
        engine.allNotesOff(true);
}

void OndoProcessor::publishDisplayValues()
{
    uiPeakLevel.store(engine.peakLevel);
    const int count = juce::jlimit(0, kDisplayGrains, (int) engine.grainDisplayCount);
    for (int i = 0; i < count; ++i)
    {
        uiGrainPositions[(size_t) i].store(engine.grainDisplayPositions[i]);
        uiGrainLevels[(size_t) i].store(engine.grainDisplayLevels[i]);
    }
    uiGrainCount.store(count);
    uiPlayheadPosition.store(engine.playheadPosition);
}

// Every value becomes a number here, so the value-tree state never reads the
// text itself: the framework's reader would take "nan" or "inf" as they are,
// read "loud" as 0 and overflow its integer arithmetic on a long exponent. A
// value that is not a finite plain decimal ("nan", "inf", empty, text, beyond
// a double's range) keeps the parameter where it is.
void OndoProcessor::readValues(juce::ValueTree& tree)
{
    for (auto child : tree)
    {
        if (!child.hasType("PARAM") || !child.hasProperty("value"))
            continue;
        auto* parameter = apvts.getParameter(child.getProperty("id").toString());
        if (parameter == nullptr)
            continue;
        const auto text = child.getProperty("value").toString().trim();
        const auto value = velour::readDecimal(text.toStdString());
        child.setProperty("value", value ? *value : (double) parameter->convertFrom0to1(parameter->getValue()), nullptr);
    }
}

// The program a state names: the integer its text starts with, 0 when it
// starts with none, held to the range of an int (the framework's reader would
// overflow on a long one), stored without checking it is one of ours.
int OndoProcessor::programIn(const juce::ValueTree& tree)
{
    const auto text = tree.getProperty("program", 0).toString().trimStart();
    auto digits = text.getCharPointer();
    const bool negative = *digits == '-';
    if (negative || *digits == '+')
        ++digits;
    long long magnitude = 0;
    while (digits.isDigit() && magnitude <= std::numeric_limits<int>::max())
        magnitude = magnitude * 10 + (digits.getAndAdvance() - '0');
    return (int) juce::jlimit((long long) std::numeric_limits<int>::min(), (long long) std::numeric_limits<int>::max(),
                              negative ? -magnitude : magnitude);
}

// A state that lacks some parameters leaves them where they are. Left to
// itself the value-tree state would append empty children for them, and an
// empty child means "default".
void OndoProcessor::appendMissingParameters(juce::ValueTree& tree)
{
    for (const auto& row : velour::paramTable())
    {
        if (tree.getChildWithProperty("id", juce::String(row.id)).isValid())
            continue;
        auto* parameter = apvts.getParameter(row.id);
        juce::ValueTree child("PARAM");
        child.setProperty("id", juce::String(row.id), nullptr);
        child.setProperty("value", parameter->convertFrom0to1(parameter->getValue()), nullptr);
        tree.appendChild(child, nullptr);
    }
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OndoProcessor();
}
