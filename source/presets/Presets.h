#pragma once
// The factory presets: what a host sees as programs and the editor lists by
// category.

#include "ParamTable.h"

#include <array>
#include <utility>
#include <vector>

namespace velour
{

struct Preset
{
    const char* name;
    const char* category;
    // Parameter id and value in the parameter's own units (a choice by index).
    std::vector<std::pair<const char*, float>> values;
};

// The 21 factory presets in program order.
const std::vector<Preset>& presets();

// The settings record a preset gives, as the plug-in's parameters hold it:
// the table defaults, then the preset's pairs (the last of an id wins),
// clamped to each range, choices and whole-semitone parameters on their
// nearest step. The engine's settings order is the table's.
std::array<float, kNumParams> presetSettings(const Preset& preset);

}  // namespace velour
