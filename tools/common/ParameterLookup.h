#pragma once
// Finding one of Velour's parameters on a processor, for the tools and the
// tests: by its id where the processor is ours (in this process), by the name
// a host shows where it is a plug-in loaded from a bundle, whose parameters
// carry the format's ids instead of ours.

#include <juce_audio_processors/juce_audio_processors.h>

namespace velour
{

// The parameter with id `id` ("cutoff"), or nullptr.
inline juce::RangedAudioParameter* findParameter(juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            if (ranged->getParameterID() == id)
                return ranged;
    return nullptr;
}

// The parameter a host lists as `name` ("FILTER Cutoff"), or nullptr.
inline juce::AudioProcessorParameter* findParameterNamed(juce::AudioProcessor& processor, const juce::String& name)
{
    for (auto* parameter : processor.getParameters())
        if (parameter->getName(128) == name)
            return parameter;
    return nullptr;
}

}  // namespace velour
