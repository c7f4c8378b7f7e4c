// Opening the bundle, sorting what the host sees of its parameters, and
// setting and reading them by Velour's ids.

#include "Bundle.h"

#include "ParameterLookup.h"
#include "Reference.h"

#include <gtest/gtest.h>

namespace vst3host
{
namespace
{

// Hosts a VST3 plug-in through JUCE: a scan yields a description, the description yields an
// instance, and the instance's parameters are then looked up by name, not by index. Scanning and
// instantiating both go through this one borrowed pointer, which is null until useFormat() sets
// it, so that call has to come first. The description is kept after the first load, while each
// instance belongs to the caller.
juce::VST3PluginFormat* vst3Format = nullptr;

bool isControllerStandIn(juce::AudioProcessorParameter& parameter)
{
    return parameter.getName(64).startsWith("MIDI CC ") && !parameter.isAutomatable();
}

}  // namespace

juce::File bundlePath()
{
    return juce::File(VELOUR_VST3_BUNDLE);
}

juce::File artefact(const juce::String& name)
{
    const juce::File dir(VELOUR_ARTEFACTS);
    dir.createDirectory();
    return dir.getChildFile(name);
}

juce::int64 samplesAt(double seconds)
{
    // Rounds to the nearest sample, so a product landing just below a whole number does not lose
    // one.
    return (juce::int64) std::llround(seconds * kRate);
}

void useFormat(juce::VST3PluginFormat& format)
{
    vst3Format = &format;
}

std::optional<juce::PluginDescription> describeBundle(juce::String& problem)
{
    juce::OwnedArray<juce::PluginDescription> found;
    vst3Format->findAllTypesForFile(found, bundlePath().getFullPathName());
    if (found.size() != 1)
    {
        problem = "found " + juce::String(found.size()) + " plug-ins in " + bundlePath().getFullPathName();
        return std::nullopt;
    }
    return *found[0];
}

const juce::PluginDescription& velourDescription()
{
    // The scan runs on the first call only. A failed one is kept too: later calls return the empty
    // description without reporting again.
    static const auto description = [] {
        juce::String problem;
        auto found = describeBundle(problem);
        if (!found)
            ADD_FAILURE() << problem.toStdString();
        return found.value_or(juce::PluginDescription {});
    }();
    return description;
}

std::unique_ptr<juce::AudioPluginInstance> instantiate(const juce::PluginDescription& description,
                                                       juce::String& problem)
{
    return vst3Format->createInstanceFromDescription(description, kRate, kBlock, problem);
}

std::unique_ptr<juce::AudioPluginInstance> loadVelour()
{
    juce::String error;
    auto instance = instantiate(velourDescription(), error);
    if (instance == nullptr)
        ADD_FAILURE() << "cannot instantiate " << bundlePath().getFullPathName() << ": " << error;
    return instance;
}

HostParameters sortParameters(juce::AudioPluginInstance& plugin)
{
    HostParameters sorted;
    for (auto* parameter : plugin.getParameters())
    {
        // The order decides: bypass and "Program" are picked out before the automatable test,
        // which could otherwise put them among the plug-in's own.
        if (parameter == plugin.getBypassParameter())
            sorted.bypass = parameter;
        else if (isControllerStandIn(*parameter))
            sorted.controllers.push_back(parameter);
        else if (parameter->getName(64) == "Program")
            sorted.program = parameter;
        else if (parameter->isAutomatable())
            sorted.own.push_back(parameter);
        else
            sorted.unexplained.push_back(parameter);
    }
    return sorted;
}

juce::AudioProcessorParameter* controllerStandIn(juce::AudioPluginInstance& plugin, int channel, int controller)
{
    // Channels count from 1 here but from 0 in the name: channel 1, controller 64 looks for "MIDI
    // CC 0|64".
    return velour::findParameterNamed(plugin, "MIDI CC " + juce::String(channel - 1) + "|" + juce::String(controller));
}

bool settle(juce::AudioPluginInstance& plugin, const std::function<bool()>& done)
{
    juce::AudioBuffer<float> block(2, kBlock);
    juce::MidiBuffer midi;
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        // processBlock() writes its output into this same buffer, so each round has to start from
        // silence again.
        block.clear();
        midi.clear();
        plugin.processBlock(block, midi);
        // Delivers messages queued for the message thread, so settle() must be called on that
        // thread.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
        if (done())
            return true;
    }
    return false;
}

bool setByText(juce::AudioPluginInstance& plugin, const juce::String& id, const juce::String& text)
{
    const auto name = hostNames().find(id);
    auto* parameter = name == hostNames().end() ? nullptr : velour::findParameterNamed(plugin, name->second);
    if (parameter == nullptr)
    {
        ADD_FAILURE() << "no hosted parameter for " << id;
        return false;
    }
    // The parameter itself turns the text into a normalised value; true means only that the
    // parameter was found.
    parameter->setValueNotifyingHost(parameter->getValueForText(text));
    return true;
}

juce::String textOf(juce::AudioPluginInstance& plugin, const juce::String& id)
{
    // An id absent from hostNames() throws here; "<missing>" covers a known id whose parameter the
    // plug-in lacks.
    auto* parameter = velour::findParameterNamed(plugin, hostNames().at(id));
    return parameter == nullptr ? juce::String("<missing>") : parameter->getCurrentValueAsText();
}

}  // namespace vst3host
