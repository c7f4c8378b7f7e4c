// --list-presets and --list-params.

#include "Listings.h"

#include "OfflineRender.h"
#include "presets/Presets.h"

#include <cstdio>

namespace velour::render
{
namespace
{

// Produces the text of the two lists as tab-separated lines. listing makes a fresh processor,
// replays the sound steps up to the list's place on the command line, and passes it to presetList
// or parameterList, so the processor used for rendering is not touched.
std::string formatNumber(float value)
{
    char text[32];
    // %g keeps six significant digits and drops trailing zeros: 0.5 prints as 0.5, 1234567 as
    // 1.23457e+06.
    std::snprintf(text, sizeof(text), "%g", (double) value);
    return text;
}

std::string joinFields(std::initializer_list<std::string> fields)
{
    std::string line;
    for (const auto& field : fields)
        line += (line.empty() ? "" : "\t") + field;
    return line + "\n";
}

}  // namespace

std::string presetList(juce::AudioProcessor& processor)
{
    const auto& list = velour::presets();
    std::string text;
    for (int i = 0; i < processor.getNumPrograms(); ++i)
    {
        // Categories come from the preset table by the same index as the program; a program beyond
        // the table gets an empty last field.
        const std::string category = (size_t) i < list.size() ? list[(size_t) i].category : "";
        text += joinFields({std::to_string(i), processor.getProgramName(i).toStdString(), category});
    }
    return text;
}

std::string parameterList(juce::AudioProcessor& processor)
{
    std::string text;
    for (auto* p : processor.getParameters())
    {
        // Only a ranged parameter can supply the minimum and maximum, so others are left out.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(p);
        if (parameter == nullptr)
            continue;
        const auto& range = parameter->getNormalisableRange();
        // JUCE holds default and value normalised to 0..1; they are converted to the units of the
        // range, so on a linear range of 0 to 200 a stored 0.25 prints as 50.
        text += joinFields({parameter->getParameterID().toStdString(), parameter->getName(256).toStdString(),
                            formatNumber(range.start), formatNumber(range.end),
                            formatNumber(parameter->convertFrom0to1(parameter->getDefaultValue())),
                            formatNumber(parameter->convertFrom0to1(parameter->getValue())),
                            parameter->getCurrentValueAsText().toStdString()});
    }
    return text;
}

std::string listing(const ListAction& list, const std::vector<SoundStep>& sound, int channels)
{
    auto snapshot = makeProcessor(channels);
    applySound(*snapshot, sound, list.argIndex);
    return list.kind == ListKind::presets ? presetList(*snapshot) : parameterList(*snapshot);
}

}  // namespace velour::render
