#pragma once
// The factory presets: what a host sees as programs and the editor lists by
// category.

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

}  // namespace velour
