#pragma once
// paper::Fader: the sheet's one control, a flat 240 x 32 strip bound to one
// plug-in parameter. A continuous parameter shows a track with an ink bar and a
// tick dragged sideways; a choice parameter shows its choices side by side and
// a press selects one. Every change is wrapped in a host gesture.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace paper
{

class Fader : public juce::Component
{
public:
    Fader(juce::RangedAudioParameter& parameter, const juce::String& caption);
    ~Fader() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

    // Drag speed with Shift held: a full-width drag sweeps 15 % of the range.
    static constexpr float kSlowFactor = 0.15f;

private:
    juce::AudioParameterChoice* choiceParameter() const;

    juce::RangedAudioParameter* parameter;
    juce::String caption;
    float dragStart = 0.0f;  // normalised value at the last press

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Fader)
};

}  // namespace paper
