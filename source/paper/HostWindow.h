#pragma once
// The size limits of a host's window around the editor (see HostWindow.cpp).

#include <juce_gui_basics/juce_gui_basics.h>

namespace paper
{

// Gives the native window the editor sits on (its top-level component's) the
// editor's smallest and largest sizes as window-manager size hints.
void giveHostWindowSizeLimits(juce::Component& editor, juce::Rectangle<int> smallest, juce::Rectangle<int> largest);

}  // namespace paper
