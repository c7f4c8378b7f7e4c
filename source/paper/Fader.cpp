#include "paper/Fader.h"

#include "paper/Paper.h"

namespace paper
{
namespace
{
constexpr float kTrackY = 24.0f;
constexpr float kCaptionY = 7.0f;
constexpr float kTrackThickness = 0.85f;
constexpr float kBarThickness = 1.3f;
}  // namespace

Fader::Fader(juce::RangedAudioParameter& p, const juce::String& text) : parameter(&p), caption(text)
{
    setRepaintsOnMouseActivity(true);
}

Fader::~Fader() = default;

juce::AudioParameterChoice* Fader::choiceParameter() const
{
    return dynamic_cast<juce::AudioParameterChoice*>(parameter);
}

void Fader::mouseDown(const juce::MouseEvent& e)
{
    if (auto* choice = choiceParameter())
    {
        const int n = choice->choices.size();
        const int width = std::max(1, getWidth());
        const int index = juce::jlimit(0, std::max(0, n - 1), (int) ((float) n * ((float) e.x / (float) width)));
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost(parameter->convertTo0to1((float) index));
        parameter->endChangeGesture();
        repaint();
        return;
    }
    parameter->beginChangeGesture();
    dragStart = parameter->getValue();
}

void Fader::mouseDrag(const juce::MouseEvent& e)
{
    if (choiceParameter() != nullptr)
        return;
    const float factor = e.mods.isShiftDown() ? kSlowFactor : 1.0f;
    const float width = (float) std::max(1, getWidth());
    const float value = dragStart + ((float) e.getDistanceFromDragStartX() / width) * factor;
    parameter->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, value));
    repaint();
}

void Fader::mouseUp(const juce::MouseEvent&)
{
    if (choiceParameter() == nullptr)
        parameter->endChangeGesture();
}

void Fader::mouseDoubleClick(const juce::MouseEvent&)
{
    if (choiceParameter() != nullptr)
        return;
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->getDefaultValue());
    parameter->endChangeGesture();
    repaint();
}

void Fader::paint(juce::Graphics& g)
{
    const float w = (float) getWidth();
    label(g, "+  " + caption, 0.0f, kCaptionY, juce::Justification::centredLeft,
          isMouseOverOrDragging() ? ink : soft);

    if (auto* choice = choiceParameter())
    {
        g.setFont(font(9.5f).withExtraKerningFactor(kCaptionKerning));
        const int n = choice->choices.size();
        if (n < 1)
            return;
        const int current = choice->getIndex();
        const float cell = w / (float) n;
        for (int i = 0; i < n; ++i)
        {
            const float x = (float) i * w / (float) n;
            g.setColour(i == current ? ink : soft);
            g.drawText(choice->choices[i], juce::Rectangle<float>(x, 16.0f, cell, 16.0f),
                       juce::Justification::centred, false);
            // The current choice is also underlined, for eyes that do not tell
            // ink from grey easily.
            if (i == current)
                g.drawLine(x + 6.0f, 31.0f, x + cell - 6.0f, 31.0f, 1.0f);
        }
        return;
    }

    label(g, parameter->getCurrentValueAsText(), w, kCaptionY, juce::Justification::centredRight, ink);

    g.setColour(faint);
    g.drawLine(0.0f, kTrackY, w, kTrackY, kTrackThickness);

    const float xv = parameter->getValue() * w;
    const auto& range = parameter->getNormalisableRange();
    const float xo = range.start < 0.0f ? parameter->convertTo0to1(0.0f) * w : 0.0f;

    g.setColour(ink);
    g.drawLine(std::min(xv, xo), kTrackY, std::max(xv, xo), kTrackY, kBarThickness);
    g.drawLine(xv, 19.0f, xv, 29.0f, kBarThickness);
}

}  // namespace paper
