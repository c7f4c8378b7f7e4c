// velour-render: plays notes or a MIDI file through the Velour plug-in offline
// and writes the result as a WAV file. It drives the same processor object the
// app uses (through createPluginFilter), block by block, so programs, saved
// state, parameters and MIDI behave exactly as they do in the app.
//
// The parts: CommandLine (the options), SoundOptions (program, preset, state,
// source file and --set against a processor), Listings (--list-*), Score (notes and MIDI
// file into timed events), OfflineRender (the block loop and --bench) and
// OutputFile (the WAV and state files, written atomically).

#include "Arguments.h"
#include "CommandLine.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace velour::render;

namespace
{

extern "C" void onInterrupt(int)
{
    interrupted = 1;
}

int run(const juce::StringArray& args)
{
    const auto options = parseCommandLine(args);
    if (options.help)
    {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool rendering = options.outputPath.isNotEmpty() || options.bench;
    if (!rendering && options.lists.empty() && options.saveStatePath.isEmpty())
        throw InputError("nothing to do: give -o FILE.wav, --bench, --save-state, --list-presets or --list-params (see --help)");

    const auto& settings = options.render;
    auto processor = makeProcessor(settings.channels);
    const auto sound = resolveSound(*processor, options.sound);
    const auto score = buildScore(options.midiPath, options.notes, settings.rate);

    // Open every output before any work, so a bad path fails at once.
    std::unique_ptr<WavOutput> wav;
    if (options.outputPath.isNotEmpty())
        wav = std::make_unique<WavOutput>(options.outputPath, settings.rate, settings.channels, options.format);
    std::unique_ptr<AtomicOutput> stateFile;
    if (options.saveStatePath.isNotEmpty())
        stateFile = std::make_unique<AtomicOutput>("--save-state", options.saveStatePath);

    // Each list shows what the options before it make of a fresh plug-in.
    for (const auto& list : options.lists)
        std::fputs(listing(list, sound, settings.channels).c_str(), stdout);
    std::fflush(stdout);

    applySound(*processor, sound, args.size());
    if (const auto message = ownSoundMessage(*processor); message.isNotEmpty())
        std::fprintf(stderr, "%s: %s\n", kToolName, message.toRawUTF8());

    if (stateFile != nullptr)
    {
        juce::MemoryBlock state;
        processor->getStateInformation(state);
        writeStateFile(*stateFile, state);
    }

    if (!rendering)
        return 0;

    if (options.bench && score.events.empty())
        std::fprintf(stderr, "%s: no notes given; the benchmark renders silence\n", kToolName);

    BenchFigures figures;
    const auto result = renderScore(*processor, settings, score, wav.get(), options.bench ? &figures : nullptr);
    if (result.tailCut)
        std::fprintf(stderr, "%s: the sound had not died away %.0f s after the last event; the render stops there\n",
                     kToolName, kMaxTailSeconds);

    if (wav != nullptr)
        wav->commit();

    if (options.bench)
        std::fputs(benchReport(figures, result.frames, settings).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add(juce::String::fromUTF8(argv[i]));

    try
    {
        return run(args);
    }
    catch (const InputError& error)
    {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kToolName, error.what());
        return interrupted ? 130 : 2;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s: %s\n", kToolName, error.what());
        return 1;
    }
}
