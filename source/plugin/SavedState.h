#pragma once
// The saved state as bytes: what a host stores in its project and hands back,
// read into a checked tree that the processor applies as it is, and written
// back. Apart from the processor, so that the state fuzzer can read and write
// states directly.
//
// The block: kStateMagic and the text's length in bytes (32-bit little-endian
// each), the XML text on one line, a zero byte. The text ends at its length
// or at its first zero byte, whichever comes first.
//
// A player's own sound follows the zero byte as a chunk: kSoundChunkId and the
// size of what follows it (32-bit little-endian each), then, little-endian,
// 32-bit flags (kSoundActive), the sample count, the file name's length in
// bytes and the name (UTF-8), the path's length and the path, and the rest of
// the chunk is the samples as FLAC (plugin/SoundCodec.h). The chunk is only
// looked for where the length field ends the text at a zero byte; a chunk of
// another id is stepped over, so later versions may add their own. Velour
// before own sounds ignores everything after the zero byte: it loads such a
// state's parameters and, saving again, leaves out sound and flag together.

#include "ParamTable.h"
#include "grain/OwnSound.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <memory>

namespace velour
{

// "VC2!" little-endian: the framework's marker for an XML state block, kept so
// that states saved by every version of Velour load.
constexpr juce::uint32 kStateMagic = 0x21324356;

// The state tree's type, its root tag (read ignoring case).
inline constexpr const char* kStateType = "Velour";

// "VSnd" little-endian: the chunk of a player's own sound.
constexpr juce::uint32 kSoundChunkId = 0x646E5356;
// The sound chunk's flags: the own sound plays instead of the built-in source.
constexpr juce::uint32 kSoundActive = 1;

// A state's text is a couple of kilobytes; anything far larger is not ours
// and is refused before it can tie up the message thread.
constexpr int kMaxStateTextBytes = 4 * 1024 * 1024;

// The longest file name or path a sound chunk may carry, in bytes.
constexpr int kMaxSoundNameBytes = 4096;

// The most FLAC a minute of sound can take: libFLAC falls back to storing a
// frame's samples as they are (two bytes each) where it cannot compress them,
// plus a frame header, subframe header and checksum of at most 20 bytes for
// every 4096 samples, and the stream's description; rounded up generously.
constexpr int kMaxSoundStreamBytes =
    2 * grain::OwnSound::kMaxSamples + 64 * (grain::OwnSound::kMaxSamples / 4096 + 1) + 65536;

// The largest block a state can be: the envelope, the longest text, the zero
// byte and the sound chunk with everything at its limit. Anything larger is
// refused before a byte of it is parsed.
constexpr int kMaxStateBytes =
    8 + kMaxStateTextBytes + 1 + 8 + 4 * 4 + 2 * kMaxSoundNameBytes + kMaxSoundStreamBytes;

struct SavedState
{
    // Invalid when the block was refused. Otherwise the root element with its
    // attributes as saved and PARAM children only, one per id, each with its
    // id and at most one value. Every parameter of ours has an entry, and its
    // value, where it has one, is a finite number; an entry without a value
    // gives the parameter its default.
    juce::ValueTree tree;
    int program = 0;

    // The player's own sound the state carries, whole (none in a state saved
    // without one, or by a Velour from before own sounds), and whether it
    // plays instead of the built-in source that `src` names.
    std::shared_ptr<const grain::OwnSound> ownSound;
    bool ownSoundActive = false;

    // Set, for the player, when the state carries a sound that cannot be
    // restored (cut short, damaged, longer than a minute): the state's
    // parameters still load, and the built-in source plays.
    juce::String soundProblem;

    bool isValid() const { return tree.isValid(); }
};

// Reads and checks a state block as a host hands it over (any bytes at all).
// `kept` holds the parameters' real values in table order: a parameter the
// block does not name, or gives a value that is not a finite plain decimal
// number, keeps its value from there.
SavedState readState(const void* data, int size, const std::array<float, kNumParams>& kept);

// The block for a state: the tree with its program number, and the own sound
// with its flag, as readState reads them. The sound goes in as it was encoded
// when it was loaded, never encoded again; a sound without its FLAC copy is
// left out.
juce::MemoryBlock writeState(const SavedState& state);

}  // namespace velour
