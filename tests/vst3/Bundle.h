#pragma once
// The VST3 bundle under test as a host opens it: found in its folder,
// instantiated at the host's rate and block size, and the parameters the host
// sees of it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vst3host
{

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

constexpr int kOwnParameters = 32;
constexpr int kPrograms = 21;
// The wrapper stands in one parameter for every controller number VST3
// knows (128 controllers, channel pressure, pitch wheel) on each channel.
constexpr int kMidiChannels = 16;
constexpr int kControllerNumbers = 130;

juce::File bundlePath();

// A file in this host's artefact folder (renders, MIDI files, states).
juce::File artefact(const juce::String& name);

juce::int64 samplesAt(double seconds);

// The one format object of the run, created by main once the framework is up.
void useFormat(juce::VST3PluginFormat& format);

// What a scan of the bundle finds; empty, with the problem, unless it is one plug-in.
std::optional<juce::PluginDescription> describeBundle(juce::String& problem);

// The scan's description of Velour, made once; a failure when there is none.
const juce::PluginDescription& velourDescription();

// An instance of what the scan described at kRate and kBlock, or nullptr and the problem.
std::unique_ptr<juce::AudioPluginInstance> instantiate(const juce::PluginDescription& description,
                                                       juce::String& problem);

// A fresh instance of Velour at kRate and kBlock, or nullptr and a failure.
std::unique_ptr<juce::AudioPluginInstance> loadVelour();

// What the host sees of the parameters: Velour's own, the program selector and
// bypass switch the wrapper adds, and the stand-ins for MIDI controllers.
struct HostParameters
{
    std::vector<juce::AudioProcessorParameter*> own;
    std::vector<juce::AudioProcessorParameter*> controllers;
    juce::AudioProcessorParameter* program = nullptr;
    juce::AudioProcessorParameter* bypass = nullptr;
    std::vector<juce::AudioProcessorParameter*> unexplained;
};

HostParameters sortParameters(juce::AudioPluginInstance& plugin);

// The stand-in for a controller on a MIDI channel (1..16), as the wrapper
// names it: zero-based channel, then the controller number.
juce::AudioProcessorParameter* controllerStandIn(juce::AudioPluginInstance& plugin, int channel, int controller);

// Processes silent blocks and runs the message loop until `done` holds: the
// wrapper applies program changes and reports parameter values back
// asynchronously.
bool settle(juce::AudioPluginInstance& plugin, const std::function<bool()>& done);

// Sets Velour's parameter `id` from a text as a player types it, through the
// parameter the host sees; false, and a failure, when there is none.
bool setByText(juce::AudioPluginInstance& plugin, const juce::String& id, const juce::String& text);

// The text the host shows for Velour's parameter `id`.
juce::String textOf(juce::AudioPluginInstance& plugin, const juce::String& id);

}  // namespace vst3host
