#pragma once
// paper::Fader: the sheet's one control, a flat 240 x 32 strip bound to one
// plug-in parameter. A continuous parameter shows a track with an ink bar and a
// tick dragged sideways; a choice parameter shows its choices side by side and
// a press selects one. The mouse wheel moves either; the right button opens a
// field to type an exact value into a continuous one. Every change is wrapped
// in a host gesture.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace paper
{

class Fader : public juce::Component, private juce::Timer
{
public:
    Fader(juce::RangedAudioParameter& parameter, const juce::String& caption);
    ~Fader() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics& g) override;

    juce::RangedAudioParameter& getParameter() const { return *parameter; }

    // Paints the face again when the parameter moved since it was last shown
    // (by the host, a program, automation); true when it did.
    bool refresh();

    // Opens the field for an exact value (the right button does): it shows
    // the value as the host writes it and reads what the host's own text field
    // reads ("80 ms", "2.5 kHz", "-6 dB"). Return or a click elsewhere sets
    // the value, Escape closes it; text that cannot be read changes nothing.
    // Only continuous parameters have one.
    void editValue();
    // The open field, or nullptr.
    juce::TextEditor* valueField() const;

    // Drag speed with Shift held: a full-width drag sweeps 15 % of the range.
    static constexpr float kSlowFactor = 0.15f;
    // A notch of the wheel moves a continuous fader 2 % of its range (Shift:
    // 15 % of that) and a choice by one cell.
    static constexpr float kWheelStep = 0.02f;
    // A run of wheel events with less than this between them is one gesture.
    static constexpr int kWheelGestureMs = 300;

private:
    juce::AudioParameterChoice* choiceParameter() const;
    void show();
    void setNormalised(float value);
    void timerCallback() override;  // the wheel rested: its gesture ends
    void endWheelGesture();
    void closeField(bool apply);

    juce::RangedAudioParameter* parameter;
    juce::String caption;
    float dragStart = 0.0f;   // normalised value at the last press
    bool dragging = false;    // a left press on a continuous fader holds a gesture open
    bool wheelGesture = false;
    float wheelNotches = 0.0f;  // a smooth wheel's movement not yet a whole cell of a choice
    float shownValue = -1.0f;   // the normalised value the face was last asked to show
    std::unique_ptr<juce::TextEditor> field;
    std::unique_ptr<juce::LookAndFeel> fieldLook;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Fader)
};

}  // namespace paper
