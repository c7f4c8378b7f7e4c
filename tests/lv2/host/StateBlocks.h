#pragma once
// Velour's saved-state blocks in and out of an LV2 instance. The framework's
// LV2 wrapper keeps the block under one property (PLUGIN_URI:StateString) as
// an atom:String holding the framework's own base-64 text of it ("SIZE." and
// six bits a character, lowest bits first, from its own alphabet); a host
// stores that text as it is. These helpers write and read that text so the
// checks can hand a block to an instance, and take one back, byte for byte.

#include "Instance.h"
#include "World.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lv2host
{

using Bytes = std::vector<uint8_t>;

// The framework's base-64 text of `block`, and back (empty if it is not one).
std::string frameworkText(const Bytes& block);
Bytes frameworkBytes(const std::string& text);

// Hands `block` to the instance through its state interface, as a host
// restoring a project does.
void restoreBlock(Instance& instance, UridMap& urids, const std::string& pluginUri, const Bytes& block);

// The block the instance saves through its state interface.
Bytes savedBlock(Instance& instance, UridMap& urids, const std::string& pluginUri);

// What a host makes of the instance's state: saved through lilv, written out
// as Turtle text, read back and restored into a fresh instance, whose block
// is returned.
Bytes throughLilv(const World& world, const std::vector<PortInfo>& ports, UridMap& urids, Instance& source,
                  const std::string& pluginUri);

// The bytes after the zero byte that ends the block's text: Velour's own
// sound, when the block carries one.
Bytes afterText(const Bytes& block);

}  // namespace lv2host
