#pragma once
// velour-render's command line, read into Options but not yet applied. The
// form of every value is checked here; names, files and ranges that depend on
// the plug-in are checked by the parts that use them.

#include "Arguments.h"
#include "Listings.h"
#include "OfflineRender.h"
#include "OutputFile.h"
#include "Score.h"
#include "SoundOptions.h"

#include <vector>

namespace velour::render
{

// The longest a render, a note's start or its duration may be, in seconds.
constexpr double kMaxLengthSeconds = 3600.0;

struct Options
{
    juce::String outputPath;
    SampleFormat format = SampleFormat::int24;
    RenderSettings render;

    std::vector<SoundOption> sound;
    juce::String midiPath;
    std::vector<NoteOption> notes;

    std::vector<ListAction> lists;
    juce::String saveStatePath;
    bool bench = false;
    bool help = false;
};

// The text of --help.
extern const char* const kUsage;

// Throws InputError for the first argument that is wrong in itself.
Options parseCommandLine(const juce::StringArray& args);

}  // namespace velour::render
