// The parameter layout: every row of the parameter table as a host parameter.

#include "plugin/Parameters.h"

#include "ParamTable.h"

#include <atomic>
#include <cmath>
#include <memory>

namespace velour
{
namespace
{

// What a host sets when a player types into a parameter's field: the text as
// the parameter shows it, with or without its unit. Anything else is read as
// the framework always read it (a leading number, or 0), kept finite; the
// framework's own reader is not used, as a long exponent ("1e-99999999999")
// overflows its integer arithmetic.
float valueFromText(const ParamDef& row, const juce::String& text)
{
    if (auto value = parseParamValue(row, text.toStdString()))
        return *value;
    const double value = readLeadingDecimal(text.toStdString()).value_or(0.0);
    if (std::isinf(value))
        return value > 0.0 ? row.max : row.min;
    return (float) value;
}

// A host that writes something that is not a number into a continuous
// parameter (a broken automation lane, a bad cast in a wrapper) leaves it
// where it was. Left to itself the framework would store the NaN, hand it back
// to the host, save it in the state and pass it to the editor. Infinities and
// huge values it clamps to the range, and a choice rounds a NaN to its first
// entry. The framework stores the new value and then calls valueChanged(), so
// that is where a NaN is put right, silently.
class LastNumber
{
public:
    explicit LastNumber(const juce::AudioProcessorParameter& parameter) : last(parameter.getDefaultValue()) {}

    void keep(juce::AudioProcessorParameter& parameter)
    {
        const float now = parameter.getValue();
        if (std::isnan(now))
            parameter.setValue(last.load());  // stores it and calls valueChanged() again, with a number
        else
            last.store(now);
    }

private:
    std::atomic<float> last;
};

class FloatParameter final : public juce::AudioParameterFloat
{
public:
    using AudioParameterFloat::AudioParameterFloat;

private:
    void valueChanged(float) override { lastNumber.keep(*this); }
    LastNumber lastNumber { *this };
};

}  // namespace

juce::AudioProcessorValueTreeState::ParameterLayout makeParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    const auto& table = paramTable();

    for (size_t i = 0; i < table.size(); ++i)
    {
        const auto& row = table[i];
        const juce::String hostName = juce::String(row.group) + " " + row.name;
        const juce::ParameterID id { row.id, 1 };

        if (row.choices != nullptr)
        {
            const auto choices = juce::StringArray::fromTokens(row.choices, "|", "");
            layout.add(std::make_unique<juce::AudioParameterChoice>(id, hostName, choices, (int) row.def));
            continue;
        }

        juce::NormalisableRange<float> range { row.min, row.max };
        range.interval = juce::String(row.unit) == "st" ? 1.0f : 0.0f;
        if (row.centre > 0.0f)
            range.setSkewForCentre(row.centre);

        auto attributes =
            juce::AudioParameterFloatAttributes()
                .withStringFromValueFunction(
                    [&row](float value, int) { return juce::String(formatParamValue(row, value)); })
                .withValueFromStringFunction([&row](const juce::String& text) { return valueFromText(row, text); });

        layout.add(std::make_unique<FloatParameter>(id, hostName, range, row.def, attributes));
    }
    return layout;
}

}  // namespace velour
