#pragma once
// The size limits of a host's window around the editor (see HostWindow.cpp).

#include <juce_audio_processors/juce_audio_processors.h>

namespace paper
{

// Keeps the editor's smallest and largest sizes (its constrainer's limits) on
// the native window it sits on (its top-level component's) as window-manager
// size hints. The framework
// replaces a window's size hints whenever it sends the window its bounds: on
// every resize of the top-level component, and once more when it first paints
// the window. So the hints are given again after each of those.
class HostWindowLimits final : private juce::ComponentListener
{
public:
    explicit HostWindowLimits(juce::AudioProcessorEditor& editor);
    ~HostWindowLimits() override;

    // The editor moved onto another native window (or its first).
    void peerChanged();
    // Called from the editor's painting: the first paint after a peer change
    // comes right after the framework re-sent the window's bounds.
    void painted();

private:
    void componentMovedOrResized(juce::Component&, bool, bool wasResized) override;
    void componentBeingDeleted(juce::Component& component) override;
    void watch(juce::Component* top);
    void give();

    juce::AudioProcessorEditor& editor;
    juce::Component* watched = nullptr;  // the top-level component listened to
    bool firstPaintPending = false;
};

}  // namespace paper
