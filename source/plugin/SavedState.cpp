// Reading and writing the saved state. Every check here stands between a
// host's bytes and the framework's XML parser, which trusts its input: each
// one refuses a kind of block that made the parser read past the text, loop
// for ever or recurse too deep, or made loading disagree with saving.

#include "plugin/SavedState.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

namespace velour
{
namespace
{

// Our state tree is two levels deep; the XML parser recurses per level, so
// hostile nesting is refused before parsing.
constexpr int kMaxStateNesting = 16;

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
        const auto lead = static_cast<unsigned char>(text[i]);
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
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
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

// Every value of ours becomes a number here, so the value-tree state never
// reads the text itself: the framework's reader would take "nan" or "inf" as
// they are, read "loud" as 0 and overflow its integer arithmetic on a long
// exponent. A value that is not a finite plain decimal ("nan", "inf", empty,
// text, beyond a double's range) keeps the parameter where it is.
void readValues(juce::ValueTree& tree, const std::array<float, kNumParams>& kept)
{
    for (auto child : tree)
    {
        if (!child.hasType("PARAM") || !child.hasProperty("value"))
            continue;
        const int index = paramIndex(child.getProperty("id").toString().toStdString());
        if (index < 0)
            continue;
        const auto text = child.getProperty("value").toString().trim();
        const auto value = readDecimal(text.toStdString());
        child.setProperty("value", value ? *value : (double) kept[(size_t) index], nullptr);
    }
}

// A state that lacks some parameters leaves them where they are. Left to
// itself the value-tree state would append empty children for them, and an
// empty child means "default".
void appendMissingParameters(juce::ValueTree& tree, const std::array<float, kNumParams>& kept)
{
    const auto& table = paramTable();
    for (size_t i = 0; i < table.size(); ++i)
    {
        if (tree.getChildWithProperty("id", juce::String(table[i].id)).isValid())
            continue;
        juce::ValueTree child("PARAM");
        child.setProperty("id", juce::String(table[i].id), nullptr);
        child.setProperty("value", kept[i], nullptr);
        tree.appendChild(child, nullptr);
    }
}

// The program a state names: the integer its text starts with, 0 when it
// starts with none, held to the range of an int (the framework's reader would
// overflow on a long one), kept without checking it is one of ours.
int programIn(const juce::ValueTree& tree)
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

// The text of a state block, up to its length or its first zero byte, when
// the envelope is ours and the text is whole UTF-8.
std::optional<juce::String> envelopeText(const void* data, int size)
{
    if (data == nullptr || size < 9 || size > kMaxStateBytes)
        return {};
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != kStateMagic)
        return {};
    const auto length = (juce::int32) juce::ByteOrder::littleEndianInt(bytes + 4);
    if (length <= 0)
        return {};

    // The text ends at its first zero byte, if it holds one: the framework's
    // string would keep what follows, unchecked, behind its terminator.
    const int textBytes = (int) strnlen(bytes + 8, (size_t) std::min(length, size - 8));
    if (textBytes == 0 || !isWellFormedUtf8(bytes + 8, textBytes))
        return {};
    return juce::String::fromUTF8(bytes + 8, textBytes);
}

// True when the framework's XML parser can be given the text: it reads
// within it and comes to an end.
bool isSafeToParse(const juce::String& text)
{
    if (!hexReferencesAreClosed(text.toRawUTF8()))
        return false;
    const auto utf8 = text.toRawUTF8();
    if (xmlNestingDepth(utf8, std::strlen(utf8), kMaxStateNesting) > kMaxStateNesting)
        return false;

    // A processing instruction inside an element, followed by text, sends the
    // framework's XML parser round in circles for ever. A saved state holds
    // the XML declaration at its start and elements only.
    const auto body = text.trimStart();
    return !(body.startsWith("<?xml") ? body.fromFirstOccurrenceOf("?>", false, false) : body).contains("<?");
}

}  // namespace

SavedState readState(const void* data, int size, const std::array<float, kNumParams>& kept)
{
    const auto text = envelopeText(data, size);
    if (!text || !isSafeToParse(*text))
        return {};

    const auto xml = juce::parseXML(*text);
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase(kStateType))
        return {};
    auto tree = juce::ValueTree::fromXml(*xml);
    if (!tree.isValid())
        return {};

    keepOneEntryPerParameter(tree);
    readValues(tree, kept);
    appendMissingParameters(tree, kept);
    return { tree, programIn(tree) };
}

juce::MemoryBlock writeState(const SavedState& state)
{
    juce::MemoryBlock block;
    auto xml = state.tree.createXml();
    if (xml == nullptr)
        return block;
    xml->setAttribute("program", state.program);

    const auto text = xml->toString(juce::XmlElement::TextFormat().singleLine());
    const auto textBytes = text.getNumBytesAsUTF8();
    juce::MemoryOutputStream out(block, false);
    out.writeInt((int) kStateMagic);
    out.writeInt((int) textBytes);
    out.write(text.toRawUTF8(), textBytes);
    out.writeByte(0);
    return block;
}

}  // namespace velour
