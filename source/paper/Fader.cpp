#include "paper/Fader.h"

#include "ParamTable.h"
#include "paper/Paper.h"

#include <cmath>
#include <optional>

namespace paper
{
namespace
{
constexpr float kTrackY = 24.0f;
constexpr float kCaptionY = 7.0f;
constexpr float kTrackThickness = 0.85f;
constexpr float kBarThickness = 1.3f;

// The wheel delta the framework reports for one notch of an ordinary mouse
// wheel on Linux; a smooth wheel's small deltas count in these.
constexpr float kNotchDelta = 50.0f / 256.0f;

// The value field covers the value's caption at the fader's top right.
constexpr int kFieldWidth = 100, kFieldHeight = 15;
constexpr float kFieldFontHeight = 10.5f;

// The value field drawn as a tag of the sheet: paper inside a thin ink
// outline with rounded corners.
class FieldLook final : public juce::LookAndFeel_V4
{
public:
    void fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor&) override
    {
        g.setColour(sheet);
        g.fillRoundedRectangle(juce::Rectangle<float>(0.0f, 0.0f, (float) width, (float) height), 4.0f);
    }
    void drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor&) override
    {
        g.setColour(ink);
        g.drawRoundedRectangle(juce::Rectangle<float>(0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f), 4.0f,
                               0.85f);
    }
};

// What the host's text field would read for this parameter, or nothing.
std::optional<float> readValue(const juce::RangedAudioParameter& parameter, const juce::String& text)
{
    const int row = velour::paramIndex(parameter.getParameterID().toStdString());
    if (row < 0)
        return std::nullopt;
    return velour::parseParamValue(velour::paramTable()[(size_t) row], text.toStdString());
}
}  // namespace

Fader::Fader(juce::RangedAudioParameter& p, const juce::String& text)
    : parameter(&p), caption(text), shownValue(p.getValue())
{
    setRepaintsOnMouseActivity(true);
}

Fader::~Fader()
{
    endWheelGesture();
    if (dragging)
        parameter->endChangeGesture();
    if (field != nullptr)
        field->setLookAndFeel(nullptr);
}

juce::AudioParameterChoice* Fader::choiceParameter() const
{
    return dynamic_cast<juce::AudioParameterChoice*>(parameter);
}

void Fader::show()
{
    shownValue = parameter->getValue();
    repaint();
}

bool Fader::refresh()
{
    if (parameter->getValue() == shownValue)
        return false;
    show();
    return true;
}

void Fader::setNormalised(float value)
{
    parameter->setValueNotifyingHost(value);
    show();
}

void Fader::mouseDown(const juce::MouseEvent& e)
{
    endWheelGesture();
    if (auto* choice = choiceParameter())
    {
        const int n = choice->choices.size();
        const int width = std::max(1, getWidth());
        const int index = juce::jlimit(0, std::max(0, n - 1), (int) ((float) n * ((float) e.x / (float) width)));
        parameter->beginChangeGesture();
        setNormalised(parameter->convertTo0to1((float) index));
        parameter->endChangeGesture();
        return;
    }
    if (e.mods.isPopupMenu())
    {
        editValue();
        return;
    }
    parameter->beginChangeGesture();
    dragging = true;
    dragStart = parameter->getValue();
}

void Fader::mouseDrag(const juce::MouseEvent& e)
{
    if (!dragging)
        return;
    const float factor = e.mods.isShiftDown() ? kSlowFactor : 1.0f;
    const float width = (float) std::max(1, getWidth());
    const float value = dragStart + ((float) e.getDistanceFromDragStartX() / width) * factor;
    setNormalised(juce::jlimit(0.0f, 1.0f, value));
}

void Fader::mouseUp(const juce::MouseEvent&)
{
    if (!dragging)
        return;
    dragging = false;
    parameter->endChangeGesture();
}

void Fader::mouseDoubleClick(const juce::MouseEvent& e)
{
    if (choiceParameter() != nullptr || e.mods.isPopupMenu())
        return;
    parameter->beginChangeGesture();
    setNormalised(parameter->getDefaultValue());
    parameter->endChangeGesture();
}

void Fader::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Sideways movement counts too (some systems turn Shift + wheel sideways);
    // up and right move the value up, as on the framework's own sliders.
    const float delta = (wheel.deltaX != 0.0f ? -wheel.deltaX : wheel.deltaY) * (wheel.isReversed ? -1.0f : 1.0f);
    if (delta == 0.0f || dragging)
        return;
    const float notches = wheel.isSmooth ? delta / kNotchDelta : (delta > 0.0f ? 1.0f : -1.0f);

    float target = parameter->getValue();
    if (auto* choice = choiceParameter())
    {
        // A choice moves a whole cell a notch, never past either end; a
        // smooth wheel's deltas add up to a notch first, and the glide of a
        // flicked trackpad moves nothing.
        if (wheel.isInertial)
            return;
        wheelNotches += notches;
        const int cells = (int) wheelNotches;
        if (cells == 0)
            return;
        wheelNotches -= (float) cells;
        const int index = juce::jlimit(0, choice->choices.size() - 1, choice->getIndex() + cells);
        target = parameter->convertTo0to1((float) index);
    }
    else
    {
        const float step = kWheelStep * (e.mods.isShiftDown() ? kSlowFactor : 1.0f) * notches;
        target = juce::jlimit(0.0f, 1.0f, target + step);
        const auto& range = parameter->getNormalisableRange();
        if (range.interval > 0.0f)
        {
            // A stepped parameter (semitones) moves at least one step a
            // notch: a small step would be rounded back where it was.
            const float now = range.convertFrom0to1(parameter->getValue());
            if (range.snapToLegalValue(range.convertFrom0to1(target)) == now)
                target = range.convertTo0to1(
                    juce::jlimit(range.start, range.end, now + (notches > 0.0f ? range.interval : -range.interval)));
        }
    }

    if (!wheelGesture)
    {
        wheelGesture = true;
        parameter->beginChangeGesture();
    }
    setNormalised(target);
    startTimer(kWheelGestureMs);
}

void Fader::timerCallback()
{
    endWheelGesture();
}

void Fader::endWheelGesture()
{
    stopTimer();
    wheelNotches = 0.0f;
    if (!wheelGesture)
        return;
    wheelGesture = false;
    parameter->endChangeGesture();
}

void Fader::editValue()
{
    if (choiceParameter() != nullptr)
        return;
    if (field == nullptr)
    {
        fieldLook = std::make_unique<FieldLook>();
        field = std::make_unique<juce::TextEditor>();
        field->setLookAndFeel(fieldLook.get());
        field->setColour(juce::TextEditor::textColourId, ink);
        field->setColour(juce::TextEditor::highlightColourId, ink.withAlpha((juce::uint8) 0x30));
        field->setColour(juce::TextEditor::highlightedTextColourId, ink);
        field->setColour(juce::CaretComponent::caretColourId, ink);
        field->setFont(font(kFieldFontHeight).withExtraKerningFactor(kCaptionKerning));
        field->setJustification(juce::Justification::centred);
        field->setIndents(4, 0);
        field->setSelectAllWhenFocused(true);
        field->onReturnKey = [this] { closeField(true); };
        field->onEscapeKey = [this] { closeField(false); };
        field->onFocusLost = [this] { closeField(true); };
        addChildComponent(*field);
    }
    field->setBounds(getWidth() - kFieldWidth, 0, kFieldWidth, kFieldHeight);
    field->setText(parameter->getCurrentValueAsText(), false);
    field->setVisible(true);
    field->selectAll();
    field->grabKeyboardFocus();
}

juce::TextEditor* Fader::valueField() const
{
    return field != nullptr && field->isVisible() ? field.get() : nullptr;
}

void Fader::closeField(bool apply)
{
    if (valueField() == nullptr)
        return;
    const auto typed = field->getText();
    // Hidden first: hiding takes the focus away, and the focus loss calls
    // here again.
    field->setVisible(false);
    if (!apply)
        return;
    if (const auto value = readValue(*parameter, typed))
    {
        parameter->beginChangeGesture();
        setNormalised(parameter->convertTo0to1(*value));
        parameter->endChangeGesture();
    }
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
