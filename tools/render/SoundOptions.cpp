// Each sound option resolved against a processor, so every bad name or value
// is reported before anything is rendered, printed or written.

#include "SoundOptions.h"

#include "Arguments.h"
#include "ParamTable.h"
#include "ParameterLookup.h"
#include "plugin/OndoProcessor.h"
#include "plugin/SavedState.h"
#include "plugin/SoundFile.h"

#include <algorithm>

namespace velour::render
{
namespace
{

SoundStep programStep(int argIndex, int program)
{
    return {SoundStep::Stage::program, argIndex, [program](juce::AudioProcessor& p) { p.setCurrentProgram(program); }};
}

int findPreset(juce::AudioProcessor& processor, const juce::String& name)
{
    for (int i = 0; i < processor.getNumPrograms(); ++i)
        if (processor.getProgramName(i).equalsIgnoreCase(name.trim()))
            return i;
    throw InputError("--preset: no preset named " + quoted(name) + " (see --list-presets)");
}

SoundStep stateStep(const SoundOption& option)
{
    const auto file = resolvePath(option.text);
    juce::MemoryBlock block;
    if (!file.existsAsFile() || !file.loadFileAsData(block))
        throw InputError("--state: cannot read " + file.getFullPathName());
    // The processor silently ignores a state it refuses; a command line should
    // not. Checked by the processor's own reader: the framework's would hang on
    // some broken states and read past the end of others.
    if (!velour::readState(block.getData(), (int) block.getSize(), velour::defaultSettings()).tree.isValid())
        throw InputError("--state: " + file.getFullPathName() + " is not a saved Velour state");
    return {SoundStep::Stage::state, option.argIndex,
            [block](juce::AudioProcessor& p) { p.setStateInformation(block.getData(), (int) block.getSize()); }};
}

// The file is loaded now, once; every processor the step applies to (the
// render's, each list's) shares the one sound and plays it.
SoundStep sourceFileStep(const SoundOption& option)
{
    const auto load = velour::loadSoundFile(resolvePath(option.text));
    if (load.sound == nullptr)
        throw InputError("--source-file: " + load.error);
    return {SoundStep::Stage::sourceFile, option.argIndex,
            [sound = load.sound, message = load.message()](juce::AudioProcessor& p) {
                if (auto* velour = dynamic_cast<OndoProcessor*>(&p))
                {
                    velour->setOwnSound(sound, message);
                    velour->setOwnSoundActive(true);
                }
            }};
}

// ID=VALUE in real units; a choice parameter takes its label (matched
// ignoring case) or, failing that, its index. Labels win because some of them
// look like indices: oct's "0" is index 2.
float setValue(juce::RangedAudioParameter& parameter, const juce::String& id, const juce::String& text)
{
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(&parameter))
    {
        const auto& labels = choice->choices;
        for (int k = 0; k < labels.size(); ++k)
            if (labels[k].equalsIgnoreCase(text))
                return (float) k;
        const auto index = readWholeNumber(text);
        if (!index || *index < 0 || *index >= labels.size())
            throw InputError("--set: " + quoted(text) + " is not a choice of " + id + " ("
                             + labels.joinIntoString(", ") + ", or an index 0.." + juce::String(labels.size() - 1)
                             + ")");
        return (float) *index;
    }

    // The value as --list-params shows it ("2.5 kHz", "30 %") or a plain
    // number in the parameter's own units.
    const int row = velour::paramIndex(id.toStdString());
    const auto value =
        row < 0 ? std::nullopt : velour::parseParamValue(velour::paramTable()[(size_t) row], text.toStdString());
    if (!value)
        throw InputError("--set: " + quoted(text) + " is not a number (for " + id + ")");
    // Compared in single precision, the parameter's own: 0.001 typed for a
    // minimum of 0.001f is that minimum, not just below it.
    const auto& range = parameter.getNormalisableRange();
    if ((float) *value < range.start || (float) *value > range.end)
        throw InputError("--set: " + id + "=" + text + " is outside " + juce::String(range.start) + ".."
                         + juce::String(range.end));
    return (float) *value;
}

SoundStep setStep(juce::AudioProcessor& processor, const SoundOption& option)
{
    if (!option.text.contains("="))
        throw InputError("--set: " + quoted(option.text) + " is not ID=VALUE");
    const auto id = option.text.upToFirstOccurrenceOf("=", false, false).trim();
    const auto text = option.text.fromFirstOccurrenceOf("=", false, false).trim();

    auto* parameter = findParameter(processor, id);
    if (parameter == nullptr)
        throw InputError("--set: no parameter with id " + quoted(id) + " (see --list-params)");

    const float value = setValue(*parameter, id, text);
    return {SoundStep::Stage::parameter, option.argIndex, [id, value](juce::AudioProcessor& p) {
                if (auto* target = findParameter(p, id))
                    target->setValueNotifyingHost(target->convertTo0to1(value));
            }};
}

}  // namespace

std::vector<SoundStep> resolveSound(juce::AudioProcessor& processor, const std::vector<SoundOption>& options)
{
    std::vector<SoundStep> steps;
    for (const auto& option : options)
    {
        switch (option.kind)
        {
            case SoundKind::program:
                steps.push_back(programStep(
                    option.argIndex, integerArgument("--program", option.text, 0, processor.getNumPrograms() - 1)));
                break;
            case SoundKind::preset:
                steps.push_back(programStep(option.argIndex, findPreset(processor, option.text)));
                break;
            case SoundKind::state:
                steps.push_back(stateStep(option));
                break;
            case SoundKind::sourceFile:
                steps.push_back(sourceFileStep(option));
                break;
            case SoundKind::set:
                steps.push_back(setStep(processor, option));
                break;
        }
    }
    // The sort is stable, so each stage keeps the command line's order.
    std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.stage < b.stage; });
    return steps;
}

void applySound(juce::AudioProcessor& processor, const std::vector<SoundStep>& steps, int beforeArg)
{
    for (const auto& step : steps)
        if (step.argIndex < beforeArg)
            step.apply(processor);
}

juce::String ownSoundMessage(juce::AudioProcessor& processor)
{
    auto* velour = dynamic_cast<OndoProcessor*>(&processor);
    return velour != nullptr ? velour->ownSoundMessage() : juce::String();
}

}  // namespace velour::render
