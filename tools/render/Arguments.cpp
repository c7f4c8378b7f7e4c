// Reading numbers and paths from the command line, and the errors about them.

#include "Arguments.h"

#include "ParamTable.h"

#include <cmath>

namespace velour::render
{

juce::String quoted(const juce::String& text)
{
    return "'" + text + "'";
}

juce::File resolvePath(const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

std::optional<double> readNumber(const juce::String& text)
{
    // The parameter table's reader: plain decimal only, where strtod alone
    // would also take "0x1p3" or "infinity".
    return velour::readDecimal(text.trim().toStdString());
}

std::optional<int> readWholeNumber(const juce::String& text)
{
    const auto value = readNumber(text);
    if (!value || *value != std::floor(*value) || std::abs(*value) > 1.0e9)
        return std::nullopt;
    return (int) *value;
}

namespace
{

// The value read from `text`, or the error that names the option.
template <typename Number>
Number checkedArgument(const juce::String& option, const juce::String& text, std::optional<Number> value,
                       const char* what, Number lo, Number hi)
{
    if (!value)
        throw InputError(option + ": " + quoted(text) + " is not " + what);
    if (*value < lo || *value > hi)
        throw InputError(option + ": " + text + " is outside " + juce::String(lo) + ".." + juce::String(hi));
    return *value;
}

}  // namespace

double numberArgument(const juce::String& option, const juce::String& text, double lo, double hi)
{
    return checkedArgument(option, text, readNumber(text), "a number", lo, hi);
}

int integerArgument(const juce::String& option, const juce::String& text, int lo, int hi)
{
    return checkedArgument(option, text, readWholeNumber(text), "a whole number", lo, hi);
}

}  // namespace velour::render
