// Reading and writing the saved state. Every check here stands between a
// host's bytes and the framework's XML parser, which trusts its input: each
// one refuses a kind of block that made the parser read past the text, loop
// for ever or recurse too deep, or made loading disagree with saving.

#include "plugin/SavedState.h"

#include "plugin/SoundCodec.h"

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

// The length in bytes of the UTF-8 sequence that `text` starts with, if it is
// whole (a lead byte followed by as many continuation bytes as it announces,
// all within `length`), else -1.
int utf8SequenceBytes(const char* text, int length)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    const int following = lead < 0x80 ? 0
                        : lead >= 0xC2 && lead <= 0xDF ? 1
                        : lead >= 0xE0 && lead <= 0xEF ? 2
                        : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                       : -1;
    if (following < 0 || length <= following)
        return -1;
    for (int k = 1; k <= following; ++k)
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80)
            return -1;
    return following + 1;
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
        if (text[i] == 0)
            return true;
        const int bytes = utf8SequenceBytes(text + i, length - i);
        if (bytes < 0)
            return false;
        i += bytes;
    }
    return true;
}

// A file name or path as a sound chunk stores it: whole UTF-8 sequences (any
// other byte becomes '?'), up to a zero byte, at most kMaxSoundNameBytes.
std::string storableText(const std::string& text)
{
    std::string stored;
    for (size_t i = 0; i < text.size() && text[i] != 0;)
    {
        const int bytes = utf8SequenceBytes(text.data() + i, (int) std::min<size_t>(text.size() - i, 4));
        if (stored.size() + (size_t) std::max(bytes, 1) > (size_t) kMaxSoundNameBytes)
            break;
        stored += bytes < 0 ? std::string("?") : text.substr(i, (size_t) bytes);
        i += (size_t) std::max(bytes, 1);
    }
    return stored;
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
    if (textBytes == 0 || textBytes > kMaxStateTextBytes || !isWellFormedUtf8(bytes + 8, textBytes))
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

// Reads the chunks after a state's text, refusing at each step what would
// run past their end.
class ChunkReader
{
public:
    ChunkReader(const uint8_t* start, size_t length) : at(start), left(length) {}

    size_t remaining() const { return left; }

    // True when what is left begins with `id` (little-endian), or with as much
    // of it as is left.
    bool startsAs(juce::uint32 id) const
    {
        uint8_t idBytes[4];
        for (int i = 0; i < 4; ++i)
            idBytes[i] = (uint8_t) (id >> (8 * i));
        return left > 0 && std::memcmp(at, idBytes, std::min<size_t>(4, left)) == 0;
    }

    std::optional<juce::uint32> word()
    {
        if (left < 4)
            return {};
        const auto value = juce::ByteOrder::littleEndianInt(at);
        skip(4);
        return value;
    }

    const uint8_t* take(size_t n)
    {
        if (n > left)
            return nullptr;
        const auto* start = at;
        skip(n);
        return start;
    }

private:
    void skip(size_t n)
    {
        at += n;
        left -= n;
    }

    const uint8_t* at;
    size_t left;
};

// A file name or path from a sound chunk: at most kMaxSoundNameBytes of whole
// UTF-8 without a zero byte, as the writer writes them.
std::optional<std::string> chunkText(ChunkReader& chunk)
{
    const auto length = chunk.word();
    if (!length || *length > (juce::uint32) kMaxSoundNameBytes)
        return {};
    const auto* text = reinterpret_cast<const char*>(chunk.take(*length));
    if (text == nullptr || std::memchr(text, 0, *length) != nullptr || !isWellFormedUtf8(text, (int) *length))
        return {};
    return std::string(text, *length);
}

// The sound chunk's body read into the state, or the reason it cannot be
// (with the file's name in `name` once it is known). Every size is checked
// before anything is allocated for it; the samples are decoded only once the
// stream is known to fit a minute of sound.
juce::String readSoundChunk(ChunkReader chunk, SavedState& state, std::string& name)
{
    const auto flags = chunk.word();
    const auto count = chunk.word();
    if (!flags || !count)
        return "it is cut short";
    if (*count == 0 || *count > (juce::uint32) grain::OwnSound::kMaxSamples)
        return "it claims " + juce::String(*count) + " samples, where a sound holds 1 to "
               + juce::String(grain::OwnSound::kMaxSamples) + " (a minute)";

    const auto fileName = chunkText(chunk);
    const auto path = fileName ? chunkText(chunk) : std::nullopt;
    if (!fileName || !path)
        return "its file name or path is damaged";
    name = *fileName;

    const size_t streamBytes = chunk.remaining();
    if (streamBytes > (size_t) kMaxSoundStreamBytes)
        return "its samples take more room than a minute of sound can";
    const auto* stream = chunk.take(streamBytes);
    std::string problem;
    auto samples = decodeSound(stream, streamBytes, (int) *count, problem);
    if (!samples)
        return juce::String(problem);

    auto sound = std::make_shared<grain::OwnSound>();
    sound->samples = std::move(*samples);
    sound->name = *fileName;
    sound->path = *path;
    sound->encoded.assign(stream, stream + streamBytes);
    state.ownSound = std::move(sound);
    state.ownSoundActive = (*flags & kSoundActive) != 0;
    return {};
}

// The chunks after the zero byte that ends the text at its length field, if
// there is such a zero byte. The first sound chunk is read; chunks of other
// ids are stepped over. Bytes that cannot be a whole chunk are left alone
// (hosts have padded blocks), unless they start as a sound chunk does.
void readChunks(const uint8_t* bytes, size_t size, SavedState& state)
{
    const auto length = (size_t) juce::ByteOrder::littleEndianInt(bytes + 4);
    if (length >= size - 8 || bytes[8 + length] != 0)
        return;
    ChunkReader chunks(bytes + 8 + length + 1, size - 8 - length - 1);

    std::string name;
    juce::String problem;
    while (chunks.remaining() > 0)
    {
        const ChunkReader before = chunks;
        const auto id = chunks.word();
        const auto bodyBytes = id ? chunks.word() : std::nullopt;
        const auto* body = bodyBytes ? chunks.take(*bodyBytes) : nullptr;
        if (body == nullptr)
        {
            if (before.startsAs(kSoundChunkId))
                problem = "it is cut short";
            break;
        }
        if (*id != kSoundChunkId)
            continue;
        problem = readSoundChunk(ChunkReader(body, *bodyBytes), state, name);
        break;
    }
    if (problem.isNotEmpty())
        state.soundProblem = "The sound saved with these settings"
                             + (name.empty() ? juce::String() : " (" + juce::String::fromUTF8(name.c_str()) + ")")
                             + " cannot be restored: " + problem + ". The built-in source plays instead.";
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
    SavedState state;
    state.tree = tree;
    state.program = programIn(tree);
    readChunks(static_cast<const uint8_t*>(data), (size_t) size, state);
    return state;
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

    const auto* sound = state.ownSound.get();
    // A sound is always encoded when it is made; one that is not cannot be saved.
    jassert(sound == nullptr || !sound->encoded.empty());
    if (sound != nullptr && !sound->encoded.empty())
    {
        const auto name = storableText(sound->name);
        const auto path = storableText(sound->path);
        out.writeInt((int) kSoundChunkId);
        out.writeInt((int) (4 * 4 + name.size() + path.size() + sound->encoded.size()));
        out.writeInt((int) (state.ownSoundActive ? kSoundActive : 0));
        out.writeInt((int) sound->samples.size());
        out.writeInt((int) name.size());
        out.write(name.data(), name.size());
        out.writeInt((int) path.size());
        out.write(path.data(), path.size());
        out.write(sound->encoded.data(), sound->encoded.size());
    }
    return block;
}

}  // namespace velour
