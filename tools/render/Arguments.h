#pragma once
// What every part of velour-render uses to read the user's input and to say
// what is wrong with it.

#include <juce_core/juce_core.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace velour::render
{

constexpr const char* kToolName = "velour-render";

// Everything the user can get wrong ends up here: one line on stderr, exit 2.
struct InputError : std::runtime_error
{
    using std::runtime_error::runtime_error;
    explicit InputError(const juce::String& message) : std::runtime_error(message.toStdString()) {}
};

juce::String quoted(const juce::String& text);

// A path as given on the command line: relative ones start in the working directory.
juce::File resolvePath(const juce::String& path);

// The whole text, spaces around it aside, as one finite plain decimal number
// ("0.25", "-3", "1e3"; not "0x1p3", "inf" or "2s"), the same in any locale.
std::optional<double> readNumber(const juce::String& text);

// A number as readNumber reads it that is whole and within +-1e9.
std::optional<int> readWholeNumber(const juce::String& text);

// The value of `option`, checked against lo..hi; the error names the option.
double numberArgument(const juce::String& option, const juce::String& text, double lo, double hi);
int integerArgument(const juce::String& option, const juce::String& text, int lo, int hi);

}  // namespace velour::render
