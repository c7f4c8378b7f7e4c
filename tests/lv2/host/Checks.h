#pragma once
// The checks velour-lv2-host makes of the bundle, each in a file of its own.
// A check reports through fail() and note() and may throw Fatal; a new one is
// a function taking the Host, and a row in main.cpp's list.

#include "Instance.h"
#include "World.h"

#include <string>
#include <vector>

namespace lv2host
{

// What every check works with: the world holding the bundle under test, the
// plug-in's ports as lilv describes them, and the host's URID map.
struct Host
{
    const World& world;
    const std::vector<PortInfo>& ports;
    UridMap& urids;
    const fs::path& bundle;
    const std::string& pluginUri;
    const fs::path& render;  // velour-render, which makes states with a sound; may be empty
};

// Found in the bundle under test, with its name, class, maker, required
// features, ports, the 32 parameters of the table and the 21 programs.
void checkDescription(const Host& host);

// At 44.1 and 48 kHz, notes sent as MIDI events play: silence before the
// first, sound while held, finite and within full scale, two instances alike
// to the bit, no MIDI coming back; and a patch:Set changes a parameter.
void checkPlaying(const Host& host);

// A host's transport sent as time:Position: two instances that ran for
// different times play a song from one position alike, and so does one
// instance playing it again after a stop.
void checkTransport(const Host& host);

// Restoring each preset through lilv's state API selects its program.
void checkPresets(const Host& host);

// Every parameter's value reported with patch:Set after instantiation and
// after a state restore, nothing in a block where nothing changed.
void checkAnnouncedValues(const Host& host);

// An instance doing nothing makes its threads wake no more than about once a
// second each.
void checkIdle(const Host& host);

// A state carrying a player's own sound comes back byte for byte through the
// state interface and through lilv's saving and reopening.
void checkOwnSoundState(const Host& host);

// --state-through: the block in `in` restored into an instance, taken through
// lilv, and the instance's block written to `out`; 0 when it was.
int stateThrough(const fs::path& bundle, const std::string& pluginUri, const fs::path& in, const fs::path& out);

}  // namespace lv2host
