#pragma once
// The processor's 32 parameters as hosts see them, made from the parameter
// table: ids, host names, ranges, value texts, choices, and a guard that keeps
// a NaN written by a host out of every continuous parameter.

#include <juce_audio_processors/juce_audio_processors.h>

namespace velour
{

// One parameter per row of velour::paramTable(), in table order.
juce::AudioProcessorValueTreeState::ParameterLayout makeParameterLayout();

}  // namespace velour
