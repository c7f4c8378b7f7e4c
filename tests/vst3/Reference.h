#pragma once
// velour-render, the in-process reference: it drives the same processor
// directly, and runs as a separate process, so the bundle and the reference
// never share code or state.

#include "Playing.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <map>
#include <vector>

namespace vst3host
{

struct ToolRun
{
    int exitCode = -1;
    juce::String output;  // stdout
};

ToolRun runRenderTool(const juce::StringArray& args);

// Renders in-process at the host's rate and block size, as 32-bit float, to
// an artefact `name`.wav.
juce::AudioBuffer<float> renderInProcess(const juce::String& name, const juce::StringArray& options);

// One line of `velour-render --list-params`.
struct ParamListing
{
    juce::String id, hostName, valueText;
};

// The parameters after the sound options, as velour-render lists them.
std::vector<ParamListing> listParams(const juce::StringArray& soundOptions);

juce::StringArray listPresetNames();

// Parameter id ("cutoff") to the name a host shows ("FILTER Cutoff").
const std::map<juce::String, juce::String>& hostNames();

// The events as a MIDI file at kFileBpm for velour-render's --midi, an artefact `name`.mid.
juce::File writeMidiFile(const juce::String& name, const std::vector<TimedMidi>& events);

}  // namespace vst3host
