#pragma once
// The sound options (--program, --preset, --state, --source-file, --set):
// checked against a processor before anything is rendered, printed or
// written (a source file is loaded then), then applied in a fixed order of
// stages, whatever their order on the command line.
//
// A new kind of sound option is a SoundKind, a row in the command line's
// option table that collects it, and a case in resolveSound that checks it
// and says how to apply it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

namespace velour::render
{

enum class SoundKind
{
    program,
    preset,
    state,
    sourceFile,
    set
};

// One sound option as the command line gave it.
struct SoundOption
{
    SoundKind kind;
    juce::String text;
    int argIndex;  // position on the command line, for --list-* snapshots
};

// A sound option that passed its checks, ready to apply to any processor.
struct SoundStep
{
    // Programs and presets (a preset is a program by name) first, then saved
    // state, then the player's own sound (after the state, which carries a
    // sound of its own or none, so that the file given is the one that
    // plays), then the parameters one by one.
    enum class Stage
    {
        program,
        state,
        sourceFile,
        parameter
    };

    Stage stage;
    int argIndex;
    std::function<void(juce::AudioProcessor&)> apply;
};

// Checks every option against `processor` (which it leaves as it is) and
// returns the steps in the order they apply: stage by stage, each stage in
// the command line's order. Throws InputError for the first bad option.
std::vector<SoundStep> resolveSound(juce::AudioProcessor& processor, const std::vector<SoundOption>& options);

// Applies the steps that stood on the command line before `beforeArg`, the
// way the app would: programs and state through the processor, parameters
// through their parameter objects.
void applySound(juce::AudioProcessor& processor, const std::vector<SoundStep>& steps, int beforeArg);

// What the processor had to say about its own sound once the steps applied
// (only its first minute plays, samples that were not numbers, a state's
// damaged sound), for stderr; empty when nothing.
juce::String ownSoundMessage(juce::AudioProcessor& processor);

}  // namespace velour::render
