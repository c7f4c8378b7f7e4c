#pragma once
// The text of --list-presets and --list-params: what the sound options given
// before the list make of a fresh plug-in.

#include "SoundOptions.h"

#include <string>
#include <vector>

namespace velour::render
{

enum class ListKind
{
    presets,
    params
};

struct ListAction
{
    ListKind kind;
    int argIndex;  // position on the command line: the sound options before it apply
};

// One line a program: index, name and category, tab-separated.
std::string presetList(juce::AudioProcessor& processor);

// One line a parameter: id, host name, minimum, maximum, default, value and
// value text, tab-separated.
std::string parameterList(juce::AudioProcessor& processor);

// The list on a fresh processor with `channels` outputs, given the steps that
// stood before it.
std::string listing(const ListAction& list, const std::vector<SoundStep>& sound, int channels);

}  // namespace velour::render
