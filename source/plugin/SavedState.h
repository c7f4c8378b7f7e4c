#pragma once
// The saved state as bytes: what a host stores in its project and hands back,
// read into a checked tree that the processor applies as it is, and written
// back. Apart from the processor, so that the state fuzzer can read and write
// states directly.
//
// The block: kStateMagic and the text's length in bytes (32-bit little-endian
// each), the XML text on one line, a zero byte. The text ends at its length
// or at its first zero byte, whichever comes first; bytes after the zero byte
// are never read.

#include "ParamTable.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <array>

namespace velour
{

// "VC2!" little-endian: the framework's marker for an XML state block, kept so
// that states saved by every version of Velour load.
constexpr juce::uint32 kStateMagic = 0x21324356;

// The state tree's type, its root tag (read ignoring case).
inline constexpr const char* kStateType = "Velour";

// A saved state is a couple of kilobytes; anything far larger is not ours and
// is refused before it can tie up the message thread.
constexpr int kMaxStateBytes = 4 * 1024 * 1024;

struct SavedState
{
    // Invalid when the block was refused. Otherwise the root element with its
    // attributes as saved and PARAM children only, one per id, each with its
    // id and at most one value. Every parameter of ours has an entry, and its
    // value, where it has one, is a finite number; an entry without a value
    // gives the parameter its default.
    juce::ValueTree tree;
    int program = 0;

    bool isValid() const { return tree.isValid(); }
};

// Reads and checks a state block as a host hands it over (any bytes at all).
// `kept` holds the parameters' real values in table order: a parameter the
// block does not name, or gives a value that is not a finite plain decimal
// number, keeps its value from there.
SavedState readState(const void* data, int size, const std::array<float, kNumParams>& kept);

// The block for a state: the tree with its program number, as readState reads it.
juce::MemoryBlock writeState(const SavedState& state);

}  // namespace velour
