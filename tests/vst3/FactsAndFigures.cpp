// Facts and figures of the bundle in this host.

#include "FactsAndFigures.h"

#include "Figures.h"
#include "Vst3Host.h"

#include <chrono>
#include <cstdio>

namespace vst3host
{
namespace
{

// Prints measurements of the bundle to stdout rather than judging them; a non-zero return means
// only that a step could not be carried out. One path sizes the bundle folder recursively,
// counting .so bytes both in the total and separately, then collects load timings and sets a
// render through the bundle beside the in-process tool. The other loads one instance, lists what
// the host sees, works out MIDI value rounding in plain arithmetic and then renders audio to show
// its effect. Both reach the plug-in through the same load, render and compare helpers as the
// tests.
juce::int64 bundleBytes(juce::int64& binaryBytes)
{
    juce::int64 total = 0;
    binaryBytes = 0;
    for (const auto& entry : juce::RangedDirectoryIterator(bundlePath(), true, "*", juce::File::findFiles))
    {
        total += entry.getFileSize();
        if (entry.getFile().hasFileExtension("so"))
            binaryBytes += entry.getFileSize();
    }
    return total;
}

// One entry per load in each vector, added together, so the three stay equal in length and the
// size of one serves as the run count.
struct LoadFigures
{
    std::vector<double> scan, instantiate, activate;

    void add(const LoadTimes& t)
    {
        scan.push_back(t.scanMs);
        instantiate.push_back(t.instantiateMs);
        activate.push_back(t.activateMs);
    }

    void print(const char* what) const
    {
        // The last figure is the sum of the three medians, not the median of the totals. For loads
        // of 1+5+1, 2+1+9 and 9+2+2 ms it prints 6, while the median total is 12.
        std::printf("%s (median of %d): scan %.1f ms, instantiate %.1f ms, activate %.1f ms, together %.1f ms\n", what,
                    (int) scan.size(), velour::median(scan), velour::median(instantiate), velour::median(activate),
                    velour::median(scan) + velour::median(instantiate) + velour::median(activate));
    }
};

// The VST3 parameter id, in hexadecimal (the wrapper builds some from
// four-character codes).
juce::String vst3Id(juce::AudioProcessorParameter& parameter)
{
    // Only hosted parameters carry an id; others print as "?". The id arrives as decimal text and
    // is parsed as 64 bits, so one above the signed 32-bit range does not turn negative: "255"
    // gives 0xff.
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(&parameter);
    if (hosted == nullptr)
        return "?";
    return "0x" + juce::String::toHexString((juce::int64) hosted->getParameterID().getLargeIntValue());
}

}  // namespace

LoadTimes timeOneLoad()
{
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    const auto t0 = Clock::now();
    juce::String problem;
    const auto description = describeBundle(problem);
    const auto t1 = Clock::now();
    std::unique_ptr<juce::AudioPluginInstance> instance;
    // When the scan finds nothing, the instance stays null and problem keeps the scan's message,
    // so one check below reports both kinds of failure.
    if (description)
        instance = instantiate(*description, problem);
    const auto t2 = Clock::now();
    if (instance == nullptr)
    {
        std::fprintf(stderr, "velour-vst3-host: cannot load %s: %s\n", bundlePath().getFullPathName().toRawUTF8(),
                     problem.toRawUTF8());
        return {};
    }
    instance->prepareToPlay(kRate, kBlock);
    const auto t3 = Clock::now();
    // Runs after the last clock reading, so neither the release nor the instance's destruction
    // counts towards activation.
    instance->releaseResources();
    return { ms(t0, t1), ms(t1, t2), ms(t2, t3) };
}

// Uses runs for both series, fresh processes first. It returns 1 as soon as a child cannot start,
// a child's output is malformed or the plug-in does not load; lines printed before that stand.
int bench(int runs, const char* self)
{
    juce::int64 binary = 0;
    const auto total = bundleBytes(binary);
    std::printf("bundle: %s, %.2f MB in all, Velour.so %.2f MB\n", bundlePath().getFullPathName().toRawUTF8(),
                (double) total / 1.0e6, (double) binary / 1.0e6);

    // A fresh process each time: the first load in a host, shared library
    // loading and the plug-in's start-up included.
    LoadFigures first;
    for (int i = 0; i < runs; ++i)
    {
        juce::ChildProcess child;
        if (!child.start(juce::StringArray { self, "--load-once" }, juce::ChildProcess::wantStdOut))
            return 1;
        // Reads the pipe to its end before waiting, so a child cannot block on a full pipe. The
        // child must print exactly three numbers separated by spaces, in the order scan,
        // instantiate, activate; anything else on stdout breaks the field count.
        const auto fields = juce::StringArray::fromTokens(child.readAllProcessOutput().trim(), " ", "");
        child.waitForProcessToFinish(60000);
        if (fields.size() != 3)
            return 1;
        first.add({ fields[0].getDoubleValue(), fields[1].getDoubleValue(), fields[2].getDoubleValue() });
    }
    first.print("first load in a fresh host process");

    // Again and again in this process, the library already loaded.
    LoadFigures repeated;
    // The result is dropped on purpose: this load takes the one-off cost of the first load in this
    // process, which would otherwise enter the repeated series.
    timeOneLoad();
    for (int i = 0; i < runs; ++i)
        repeated.add(timeOneLoad());
    repeated.print("repeated load in one process");

    // Rendering through the bundle at the host's block size, and the same
    // notes in-process for comparison.
    auto plugin = loadVelour();
    if (plugin == nullptr)
        return 1;
    const int chordNotes[] = { 48, 55, 60, 64, 67, 71, 74, 79 };
    std::vector<TimedMidi> chord;
    juce::StringArray renderArgs { "--bench", "--length", "10", "--block", juce::String(kBlock) };
    for (int note : chordNotes)
    {
        // Each note goes into both lists, so the two renders play the same chord. The bundle's
        // list has no note-offs, which keeps all eight notes held to the end.
        chord.push_back({ 0, noteOn(note, 100) });
        renderArgs.addArray({ "--note", juce::String(note) + ":100:0:10" });
    }
    double seconds = 0.0;
    renderThroughBundle(*plugin, chord, samplesAt(10.0), false, {}, &seconds);
    // Ten seconds of audio divided by the time spent: 0.25 s would print as 40.0x.
    std::printf("render through the bundle: 10 s of an eight-note chord (default patch), %.3f s in processBlock, "
                "%.1fx real time\n",
                seconds, 10.0 / seconds);
    const auto inProcess = runRenderTool(renderArgs);
    std::printf("the same in-process, velour-render --bench: %s\n",
                inProcess.output.upToFirstOccurrenceOf("\n", false, false).toRawUTF8());
    return 0;
}

int describe()
{
    const auto& description = velourDescription();
    std::printf("scanned: %s by %s, %s, version %s, instrument %s, %d in / %d out\n", description.name.toRawUTF8(),
                description.manufacturerName.toRawUTF8(), description.category.toRawUTF8(),
                description.version.toRawUTF8(), description.isInstrument ? "yes" : "no", description.numInputChannels,
                description.numOutputChannels);
    auto plugin = loadVelour();
    if (plugin == nullptr)
        return 1;
    std::printf("instance: %s, %d in / %d out, latency %d, tail %.1f s\n", plugin->getName().toRawUTF8(),
                plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels(), plugin->getLatencySamples(),
                plugin->getTailLengthSeconds());
    const auto sorted = sortParameters(*plugin);
    std::printf("parameters a host sees: %d = %d own + %s + %s + %d controller stand-ins + %d unexplained\n",
                plugin->getParameters().size(), (int) sorted.own.size(), sorted.program ? "program" : "no program",
                sorted.bypass ? "bypass" : "no bypass", (int) sorted.controllers.size(),
                (int) sorted.unexplained.size());
    for (auto* parameter : { sorted.program, sorted.bypass })
        if (parameter != nullptr)
            std::printf("  %-12s id %s, automatable %d, steps %d, text %s\n", parameter->getName(64).toRawUTF8(),
                        vst3Id(*parameter).toRawUTF8(), parameter->isAutomatable(), parameter->getNumSteps(),
                        parameter->getCurrentValueAsText().toRawUTF8());
    for (size_t i : { (size_t) 0, (size_t) 64, sorted.controllers.size() - 1 })
        if (i < sorted.controllers.size())
            std::printf("  %-12s id %s, automatable %d\n", sorted.controllers[i]->getName(64).toRawUTF8(),
                        vst3Id(*sorted.controllers[i]).toRawUTF8(), sorted.controllers[i]->isAutomatable());

    // The wheel's round trip: the framework's host sends value / 16383 as a
    // single-precision float, the wrapper takes (int) (value * 16384).
    int shifted = 0, first = -1, last = -1;
    for (int v = 0; v < 16384; ++v)
    {
        // The narrowing to float must stay, as it causes the shift. 16382 / 16383 rounds to
        // exactly 16383 / 16384 as a float, so 16382 arrives as 16383; in double precision it
        // would give 16382.99994 and truncate back to 16382. This happens only for 16376 to 16382.
        // The top value, 16383, gives 16384 and needs the clamp.
        const double sent = (float) (v / 16383.0);
        const int arrived = juce::jlimit(0, 0x3fff, (int) (sent * 0x4000));
        if (arrived != v)
        {
            ++shifted;
            last = v;
            if (first < 0)
                first = v;
        }
    }
    std::printf("pitch-wheel values arriving one step off through a VST3 host: %d (%d..%d)\n", shifted, first, last);
    // Controllers likewise: value / 127 there, (int) (value * 128) back.
    int controllersOff = 0;
    // Seven bits leave far more room than the float error: 126 comes back as 126.99 and truncates
    // to 126, and 127 gives 128, which the clamp brings down. The count is therefore 0.
    for (int v = 0; v < 128; ++v)
        if (juce::jlimit(0, 127, (int) ((double) (float) (v / 127.0) * 128.0)) != v)
            ++controllersOff;
    std::printf("controller values arriving off: %d of 128\n", controllersOff);

    // Audible? Play one of them both ways.
    if (first >= 0)
    {
        const std::vector<TimedMidi> events { { 0, juce::MidiMessage::pitchWheel(1, first) },
                                              { samplesAt(0.05), noteOn(60, 100) } };
        const auto bundle = renderThroughBundle(*plugin, events, samplesAt(1.0), true);
        // Compares one bundle render with both the value sent and the next one up, where the
        // arithmetic above says it lands. The smaller difference shows which value the processor
        // acted on.
        for (int value : { first, first + 1 })
        {
            const std::vector<TimedMidi> sent { { 0, juce::MidiMessage::pitchWheel(1, value) },
                                                { samplesAt(0.05), noteOn(60, 100) } };
            const auto name = "wheel-" + juce::String(value);
            const auto inProcess = renderInProcess(name, { "--midi", writeMidiFile(name, sent).getFullPathName(),
                                                           "--length", "1" });
            std::printf("  wheel %d through the bundle vs %d in-process: largest difference %g\n", first, value,
                        (double) compare(bundle, inProcess).largest);
        }
    }

    // Does a reactivated instance forget a held pedal? A host's reset is
    // releaseResources then prepareToPlay.
    auto pedalPlugin = loadVelour();
    // The pedal goes down only in this first, one-block render. The note sequence below has no
    // controller events, so the same instance must serve both renders for a held-over pedal to
    // show.
    const std::vector<TimedMidi> pedalDown { { 0, controller(64, 127) } };
    renderThroughBundle(*pedalPlugin, pedalDown, kBlock, false);
    setByText(*pedalPlugin, "ar", "50ms");
    setByText(*pedalPlugin, "rmix", "0%");
    const std::vector<TimedMidi> note { { 0, noteOn(60, 100) }, { samplesAt(0.3), noteOff(60) } };
    const auto after = renderThroughBundle(*pedalPlugin, note, samplesAt(1.0), false);
    // The short release and dry mix let an unheld note fade well before 0.8 s. More than a quarter
    // of the held level there counts as "yes": with 0.1 while held, anything above 0.025.
    std::printf("after a reset, a note released at 0.3 s still sounds at 0.8..1.0 s (pedal held over): %s "
                "(rms %.2g vs %.2g while held)\n",
                rms(after, 0.8, 1.0) > 0.25 * rms(after, 0.1, 0.3) ? "yes" : "no", rms(after, 0.8, 1.0),
                rms(after, 0.1, 0.3));
    return 0;
}

}  // namespace vst3host
