// velour-vst3-host: loads the built Velour.vst3 bundle as a VST3 host does,
// through the framework's own VST3 hosting, with none of Velour's code linked
// in, and checks that the bundle behaves as the processor does in-process:
// parameters, programs, saved state, notes, and the MIDI controllers that a
// VST3 host delivers as parameters rather than as events. The in-process
// reference is velour-render, which drives the same processor directly; it
// runs as a separate process, so the two never share code or state.
//
//   velour-vst3-host              run the checks (GoogleTest options apply)
//   velour-vst3-host --describe   print what a host sees of the bundle
//   velour-vst3-host --bench [N]  print the bundle's size and load times

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace
{

// The rate and tempo constants hang together. 120 BPM at 960 ticks a quarter is 1920 ticks a
// second, and 48000 / 1920 gives the 25 in kSamplesPerTick. That figure is written out, not
// computed, so changing the rate, the tempo or the ticks means working it out again by hand. The
// rate also goes to velour-render as a whole number of Hz.
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

// The MIDI files written here run at 960 ticks a quarter note and 120 BPM, so
// one tick is 25 samples at 48 kHz: every event lands on an exact sample.
constexpr int kTicksPerQuarter = 960;
// Positions in TimedMidi are divided by this to get ticks, so writeMidiFile accepts only multiples
// of 25 samples. 0.1 s, for example, is sample 4800 and tick 192.
constexpr juce::int64 kSamplesPerTick = 25;
constexpr double kFileBpm = 120.0;

// Checked from both sides: against the parameters the bundle shows to a host and against the rows
// velour-render lists. Adding or removing a processor parameter means changing this number.
constexpr int kOwnParameters = 32;
constexpr int kPrograms = 21;
// The wrapper stands in one parameter for every controller number VST3
// knows (128 controllers, channel pressure, pitch wheel) on each channel.
constexpr int kMidiChannels = 16;
constexpr int kControllerNumbers = 130;

juce::File bundlePath()
{
    // The path is compiled in through a macro that the build has to define, as are the tool and
    // artefact paths below. juce::File expects it to be absolute.
    return juce::File(VELOUR_VST3_BUNDLE);
}

juce::File renderTool()
{
    return juce::File(VELOUR_RENDER);
}

// Files with the same name overwrite each other, so each caller picks its own stem. A controller
// case uses one stem for both its .mid input and its .wav output, which keeps the pair side by
// side for inspection after a failure.
juce::File artefact(const juce::String& name)
{
    const juce::File dir(VELOUR_ARTEFACTS);
    dir.createDirectory();
    return dir.getChildFile(name);
}

// Rounds to the nearest sample rather than truncating, so a time such as 0.1 s, which has no exact
// binary form, still gives 4800 and stays on the MIDI tick grid.
juce::int64 samplesAt(double seconds)
{
    return (juce::int64) std::llround(seconds * kRate);
}

//==============================================================================
// Loading the bundle.

// One format object for the whole run, created after the framework is up.
juce::VST3PluginFormat* vst3Format = nullptr;

// Scans the bundle anew on each call and reports trouble through `problem` instead of a test
// failure, so the timing code, which runs outside any test, can use it too.
std::optional<juce::PluginDescription> describeBundle(juce::String& problem)
{
    juce::OwnedArray<juce::PluginDescription> found;
    vst3Format->findAllTypesForFile(found, bundlePath().getFullPathName());
    // Exactly one plug-in is accepted. None means the bundle is absent or unreadable to the
    // format, and two or more would leave it open which one the checks are about.
    if (found.size() != 1)
    {
        problem = "found " + juce::String(found.size()) + " plug-ins in " + bundlePath().getFullPathName();
        return std::nullopt;
    }
    // Returned as a copy, because the array owns its descriptions and deletes them when the
    // function ends.
    return *found[0];
}

const juce::PluginDescription& velourDescription()
{
    // The scan runs on first use and its result is kept for the rest of the process. If it fails,
    // the failure is recorded once and an empty description is kept, after which each attempt to
    // load reports its own error.
    static const auto description = [] {
        juce::String problem;
        auto found = describeBundle(problem);
        if (!found)
            ADD_FAILURE() << problem.toStdString();
        return found.value_or(juce::PluginDescription {});
    }();
    return description;
}

// Gives the caller a fresh instance that shares no parameter values with earlier ones. A failed
// load is recorded as a test failure and returns null. The function cannot use a fatal assertion
// because it returns a value, so callers have to test the pointer.
std::unique_ptr<juce::AudioPluginInstance> loadVelour()
{
    juce::String error;
    auto instance = vst3Format->createInstanceFromDescription(velourDescription(), kRate, kBlock, error);
    if (instance == nullptr)
        ADD_FAILURE() << "cannot instantiate " << bundlePath().getFullPathName() << ": " << error;
    return instance;
}

//==============================================================================
// What the host sees of the parameters: Velour's own, the program selector and
// bypass switch the wrapper adds, and the stand-ins for MIDI controllers.

struct HostParameters
{
    // None of these pointers own anything. The parameters belong to the plug-in instance and are
    // valid only while it lives. The order here is the plug-in's own, which lets a test compare
    // the list with velour-render's by index.
    std::vector<juce::AudioProcessorParameter*> own;
    std::vector<juce::AudioProcessorParameter*> controllers;
    juce::AudioProcessorParameter* program = nullptr;
    juce::AudioProcessorParameter* bypass = nullptr;
    // Whatever fits none of the other groups. Keeping it apart makes a new kind of parameter show
    // up as a failed check instead of being miscounted.
    std::vector<juce::AudioProcessorParameter*> unexplained;
};

// Both conditions are needed: the name alone could belong to an ordinary automatable parameter,
// and being closed to automation says nothing about MIDI.
bool isControllerStandIn(juce::AudioProcessorParameter& parameter)
{
    return parameter.getName(64).startsWith("MIDI CC ") && !parameter.isAutomatable();
}

HostParameters sortParameters(juce::AudioPluginInstance& plugin)
{
    HostParameters sorted;
    for (auto* parameter : plugin.getParameters())
    {
        if (parameter == plugin.getBypassParameter())
            sorted.bypass = parameter;
        else if (isControllerStandIn(*parameter))
            sorted.controllers.push_back(parameter);
        else if (parameter->getName(64) == "Program")
            sorted.program = parameter;
        else if (parameter->isAutomatable())
            sorted.own.push_back(parameter);
        else
            sorted.unexplained.push_back(parameter);
    }
    return sorted;
}

// Compares whole names, case included, and returns the first match, or null when there is none.
// The length limit of 128 leaves room for the full name, where a shorter one could cut it and
// spoil the comparison.
juce::AudioProcessorParameter* parameterNamed(juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName(128) == name)
            return parameter;
    return nullptr;
}

// The stand-in for a controller on a MIDI channel (1..16), as the wrapper
// names it: zero-based channel, then the controller number.
juce::AudioProcessorParameter* controllerStandIn(juce::AudioPluginInstance& plugin, int channel, int controller)
{
    // Sustain on channel 1 becomes "MIDI CC 0|64", and the pitch wheel on channel 16 becomes "MIDI
    // CC 15|129".
    return parameterNamed(plugin, "MIDI CC " + juce::String(channel - 1) + "|" + juce::String(controller));
}

//==============================================================================
// velour-render, the in-process reference.

struct ToolRun
{
    // Stays -1 when the tool could not be started or did not finish in time, so a comparison with
    // 0 covers those cases along with a real error code.
    int exitCode = -1;
    juce::String output;
};

ToolRun runRenderTool(const juce::StringArray& args)
{
    juce::StringArray command;
    command.add(renderTool().getFullPathName());
    command.addArray(args);

    ToolRun run;
    juce::ChildProcess process;
    if (!process.start(command, juce::ChildProcess::wantStdOut))
        return run;
    // Reads until the tool closes its output, and only then waits for it to exit. The other way
    // round, a tool with more to print than the pipe holds would block on writing while this side
    // waited for it to end. The two-minute limit therefore counts from the end of the output, not
    // from the start.
    run.output = process.readAllProcessOutput();
    if (process.waitForProcessToFinish(120000))
        run.exitCode = (int) process.getExitCode();
    return run;
}

// Loads a whole WAV into memory. On failure it returns a buffer with no channels, which the
// two-channel assertion in expectSameSamples then rejects.
juce::AudioBuffer<float> readFloatWav(const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader takes over the stream, and the `true` has the stream deleted as well if no reader
    // can be made, so neither path leaks it.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
    {
        ADD_FAILURE() << "cannot read " << file.getFullPathName();
        return {};
    }
    // The renders are compared for exact equality, which makes sense only if the file holds
    // unrounded 32-bit float samples at the host's rate. A file of 16-bit integers would differ
    // through quantisation alone.
    EXPECT_EQ(reader->sampleRate, kRate);
    EXPECT_TRUE(reader->usesFloatingPointData);
    EXPECT_EQ(reader->bitsPerSample, 32u);
    juce::AudioBuffer<float> buffer((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    return buffer;
}

// Renders in-process at the host's rate and block size, as 32-bit float.
juce::AudioBuffer<float> renderInProcess(const juce::String& name, const juce::StringArray& options)
{
    // The exit code is checked before the file is read, so a WAV left by an earlier run is not
    // mistaken for the result of a render that failed.
    const auto wavFile = artefact(name + ".wav");
    // A copy, so the fixed rate, block size and format can be appended without touching the
    // caller's list. The block size has to match as well as the rate, since both sides are meant
    // to process the same blocks.
    juce::StringArray args(options);
    args.addArray({ "--bits", "32f", "--rate", juce::String((int) kRate), "--block", juce::String(kBlock), "-o",
                    wavFile.getFullPathName() });
    const auto run = runRenderTool(args);
    if (run.exitCode != 0)
    {
        ADD_FAILURE() << "velour-render " << args.joinIntoString(" ") << " exited with " << run.exitCode;
        return {};
    }
    return readFloatWav(wavFile);
}

// One line of `velour-render --list-params`.
struct ParamListing
{
    // Columns 0, 1 and 6 of a row. The four columns between them are not used here.
    juce::String id, hostName, valueText;
};

// The options choose the sound first, for example a program or a preset with settings, and the
// listing then shows the parameter values of that sound. With no options it shows the defaults.
std::vector<ParamListing> listParams(const juce::StringArray& soundOptions)
{
    juce::StringArray args(soundOptions);
    args.add("--list-params");
    const auto run = runRenderTool(args);
    EXPECT_EQ(run.exitCode, 0) << args.joinIntoString(" ");

    std::vector<ParamListing> rows;
    for (const auto& line : juce::StringArray::fromLines(run.output.trimEnd()))
    {
        const auto fields = juce::StringArray::fromTokens(line, "\t", "");
        // Lines that do not split into seven tab-separated fields are passed over. The row count
        // below catches the case where a change of the tool's layout makes real rows fall out this
        // way.
        if (fields.size() == 7)
            rows.push_back({ fields[0], fields[1], fields[6] });
    }
    EXPECT_EQ((int) rows.size(), kOwnParameters) << run.output;
    return rows;
}

juce::StringArray listPresetNames()
{
    const auto run = runRenderTool({ "--list-presets" });
    EXPECT_EQ(run.exitCode, 0);
    juce::StringArray names;
    // Takes the text between the first and the second tab. The position in the returned list
    // serves as the program number, so the tool's order has to be kept.
    for (const auto& line : juce::StringArray::fromLines(run.output.trimEnd()))
        names.add(line.fromFirstOccurrenceOf("\t", false, false).upToFirstOccurrenceOf("\t", false, false));
    return names;
}

// Parameter id ("cutoff") to the name a host shows ("FILTER Cutoff").
const std::map<juce::String, juce::String>& hostNames()
{
    // Filled from velour-render on first use and then kept, so the tool is run once for this
    // however many lookups follow. The names come from the in-process side, which means that
    // finding a parameter in the bundle by one of them also checks that the wrapper passed the
    // name on unchanged.
    static const auto names = [] {
        std::map<juce::String, juce::String> map;
        for (const auto& row : listParams({}))
            map[row.id] = row.hostName;
        return map;
    }();
    return names;
}

//==============================================================================
// Playing through the bundle.

struct TimedMidi
{
    // Counted in samples from the start of the render. The timestamp inside the message is not
    // used: the block loop passes an offset of its own, and writeMidiFile replaces it with the
    // tick.
    juce::int64 position;
    juce::MidiMessage message;
};

// The transport velour-render reports while it plays a MIDI file.
class FilePlayHead final : public juce::AudioPlayHead
{
public:
    // Has to be called before each processBlock, since the position reported is worked out
    // entirely from this value.
    void setBlockStart(juce::int64 sample) { blockStart = sample; }

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples(blockStart);
        info.setTimeInSeconds((double) blockStart / kRate);
        info.setBpm(kFileBpm);
        // Seconds times quarters per second: sample 48000 is 1 s, and at 120 BPM that is quarter
        // note 2. The tempo is constant, so no history is needed.
        info.setPpqPosition((double) blockStart / kRate * kFileBpm / 60.0);
        return info;
    }

private:
    juce::int64 blockStart = 0;
};

using BlockHook = std::function<void(juce::int64 blockStart)>;

// Prepares the instance and plays `events` (in time order) in blocks of
// kBlock, the last one shorter, exactly as velour-render does. `withFileTempo` reports
// the MIDI file's transport; `beforeBlock` runs before each block is handed
// over (a host's automation lands on block starts). `processSeconds`, when
// given, adds up the time spent in processBlock.
juce::AudioBuffer<float> renderThroughBundle(juce::AudioPluginInstance& plugin, const std::vector<TimedMidi>& events,
                                             juce::int64 length, bool withFileTempo, const BlockHook& beforeBlock = {},
                                             double* processSeconds = nullptr)
{
    // The loop below walks the events with one index that only moves forward. An event out of
    // order would be reached in a block after its own and get a negative offset.
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end(),
                               [](const auto& a, const auto& b) { return a.position < b.position; }));
    plugin.setNonRealtime(true);
    plugin.prepareToPlay(kRate, kBlock);
    FilePlayHead playHead;
    // The play head is a local, so the plug-in must not keep the pointer past this call, hence the
    // reset to null after the loop. Without a file tempo the plug-in gets no play head at all,
    // which matches velour-render playing --note options rather than a MIDI file.
    plugin.setPlayHead(withFileTempo ? &playHead : nullptr);

    juce::AudioBuffer<float> out(2, (int) length);
    juce::AudioBuffer<float> block(2, kBlock);
    juce::MidiBuffer midi;
    size_t next = 0;
    for (juce::int64 start = 0; start < length; start += kBlock)
    {
        // Two seconds are 96000 samples, which makes 187 full blocks and a last one of 256.
        const int n = (int) std::min<juce::int64>(kBlock, length - start);
        // The final `true` keeps the storage when the block shrinks. The old contents need not
        // survive, because the block is cleared next.
        block.setSize(2, n, false, false, true);
        block.clear();
        // Emptied for each block, since the plug-in receives this buffer by reference and may
        // leave something in it.
        midi.clear();
        // A block covers start up to but not including start + n, so an event exactly on the
        // boundary goes to the next block at offset 0. Sample 4800 falls in the block from 4608
        // and gets offset 192. Events at or past `length` are not delivered.
        while (next < events.size() && events[next].position < start + n)
        {
            midi.addEvent(events[next].message, (int) (events[next].position - start));
            ++next;
        }
        // Runs before the clock is started, so the time a hook takes is not charged to
        // processBlock.
        if (beforeBlock)
            beforeBlock(start);
        playHead.setBlockStart(start);
        const auto blockStarted = std::chrono::steady_clock::now();
        plugin.processBlock(block, midi);
        if (processSeconds != nullptr)
            *processSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - blockStarted).count();
        for (int c = 0; c < 2; ++c)
            out.copyFrom(c, (int) start, block, c, 0, n);
    }
    // Detach the play head before it goes out of scope, then deactivate. Calling this function
    // twice on one instance therefore amounts to a host's reset between the two renders, which
    // describe makes use of.
    plugin.setPlayHead(nullptr);
    plugin.releaseResources();
    return out;
}

// Processes silent blocks and runs the message loop until `done` holds: the
// wrapper applies program changes and reports parameter values back
// asynchronously.
bool settle(juce::AudioPluginInstance& plugin, const std::function<bool()>& done)
{
    // The instance must already have been prepared, because this goes straight to processBlock.
    juce::AudioBuffer<float> block(2, kBlock);
    juce::MidiBuffer midi;
    // Five seconds at most. Running out of time gives false, so a change that does not arrive ends
    // in a failed check and not in a hang.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        block.clear();
        midi.clear();
        plugin.processBlock(block, midi);
        // Both halves of a round are needed: the block carries changes to the processor, and the
        // message loop delivers what comes back. The condition is tested after them, so at least
        // one block is processed even if it held from the start.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
        if (done())
            return true;
    }
    return false;
}

// Goes from id to host name to hosted parameter, and lets the plug-in itself turn the text into a
// normalised value, so the parsing is exercised as well. It does not wait for the change to
// arrive; a test that reads the value back calls settle first.
bool setByText(juce::AudioPluginInstance& plugin, const juce::String& id, const juce::String& text)
{
    const auto name = hostNames().find(id);
    auto* parameter = name == hostNames().end() ? nullptr : parameterNamed(plugin, name->second);
    if (parameter == nullptr)
    {
        ADD_FAILURE() << "no hosted parameter for " << id;
        return false;
    }
    parameter->setValueNotifyingHost(parameter->getValueForText(text));
    return true;
}

juce::String textOf(juce::AudioPluginInstance& plugin, const juce::String& id)
{
    // An id that velour-render does not list makes at() throw, while a listed one the bundle does
    // not show gives "<missing>", which then fails the comparison with the expected text.
    auto* parameter = parameterNamed(plugin, hostNames().at(id));
    return parameter == nullptr ? juce::String("<missing>") : parameter->getCurrentValueAsText();
}

//==============================================================================
// Comparing and measuring renders.

struct Difference
{
    // A firstAt of -1 means no sample differed.
    float largest = 0.0f;
    juce::int64 firstAt = -1;
};

Difference compare(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    Difference d;
    // Only the part the two buffers share is compared, so a difference in length or channel count
    // goes unnoticed here. expectSameSamples checks those beforehand.
    const int channels = std::min(a.getNumChannels(), b.getNumChannels());
    const int length = std::min(a.getNumSamples(), b.getNumSamples());
    // Samples run in the outer loop so that firstAt is the earliest difference in time on either
    // channel. With channels outside it would be the first one found in the left channel, even if
    // the right differed sooner.
    for (int i = 0; i < length; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const float diff = std::abs(a.getSample(c, i) - b.getSample(c, i));
            if (diff > 0.0f && d.firstAt < 0)
                d.firstAt = i;
            d.largest = std::max(d.largest, diff);
        }
    return d;
}

// A failed assertion leaves only this helper, and the calling test goes on. The equality has no
// tolerance: the same processor given the same input in the same blocks is expected to produce
// identical samples.
void expectSameSamples(const juce::AudioBuffer<float>& inProcess, const juce::AudioBuffer<float>& bundle,
                       const juce::String& what)
{
    ASSERT_EQ(inProcess.getNumChannels(), 2) << what;
    ASSERT_EQ(bundle.getNumSamples(), inProcess.getNumSamples()) << what;
    const auto d = compare(inProcess, bundle);
    EXPECT_EQ(d.largest, 0.0f) << what << ": first differing sample " << d.firstAt;
}

// Pools all channels into one figure, and the end is cut to the length of the buffer. From 0.1 to
// 0.5 s in stereo that is 2 * 19200 = 38400 values.
double rms(const juce::AudioBuffer<float>& b, double fromSeconds, double toSeconds)
{
    const int from = (int) samplesAt(fromSeconds), to = std::min((int) samplesAt(toSeconds), b.getNumSamples());
    double sum = 0.0;
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = from; i < to; ++i)
            sum += (double) b.getSample(c, i) * b.getSample(c, i);
    // At least 1, so an empty range yields 0 instead of dividing by zero.
    const int count = std::max(1, (to - from) * b.getNumChannels());
    return std::sqrt(sum / count);
}

// The range is half open and its end is cut to the buffer's length. An empty range gives 0.
float peakFrom(const juce::AudioBuffer<float>& b, juce::int64 from, juce::int64 to)
{
    float peak = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (auto i = from; i < std::min<juce::int64>(to, b.getNumSamples()); ++i)
            peak = std::max(peak, std::abs(b.getSample(c, (int) i)));
    return peak;
}

// Magnitude spectrum of the mono sum over `size` samples (a power of two)
// from `start`, Hann-windowed.
std::vector<double> magnitudes(const juce::AudioBuffer<float>& b, juce::int64 start, int size)
{
    std::vector<std::complex<double>> x((size_t) size);
    // A window reaching past the end is recorded as a failure and answered with zeros of the usual
    // length, so the caller can index the result without a check of its own.
    if (start + size > b.getNumSamples())
    {
        ADD_FAILURE() << "spectrum window past the end of the render";
        return std::vector<double>((size_t) size / 2);
    }
    for (int i = 0; i < size; ++i)
    {
        // The taper brings the ends of the window down to zero. Without it, partials that do not
        // fit a whole number of periods would smear across the spectrum and blur the match in
        // pitchRatio.
        const double window = 0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * i / size);
        x[(size_t) i] = window * ((double) b.getSample(0, (int) start + i) + b.getSample(1, (int) start + i));
    }
    // Iterative radix-2 transform.
    for (int i = 1, j = 0; i < size; ++i)
    {
        // Adds one to j with its bits in reverse order, carrying from the top bit downwards. For
        // size 8, j runs 4, 2, 6, 1, 5, 3, 7 as i goes from 1 to 7. Swapping only when i < j
        // exchanges each pair once; without that test the second visit would undo the first. The
        // scheme relies on the size being a power of two.
        int bit = size >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[(size_t) i], x[(size_t) j]);
    }
    for (int len = 2; len <= size; len <<= 1)
    {
        // The rotation from one butterfly to the next in a group of `len` points. Groups double in
        // size from 2 up to the full window, each pass joining pairs of finished half-size
        // transforms.
        const auto step = std::polar(1.0, -2.0 * juce::MathConstants<double>::pi / len);
        for (int i = 0; i < size; i += len)
        {
            std::complex<double> w(1.0);
            for (int k = 0; k < len / 2; ++k, w *= step)
            {
                // Both values are read before either is written back, because the transform works
                // in place.
                const auto u = x[(size_t) (i + k)], v = x[(size_t) (i + k + len / 2)] * w;
                x[(size_t) (i + k)] = u + v;
                x[(size_t) (i + k + len / 2)] = u - v;
            }
        }
    }
    // The input is real, so the upper half of the spectrum mirrors the lower and is dropped. Bin k
    // stands for k * 48000 / size Hz, which is steps of about 1.46 Hz for 32768 samples and 5.86
    // Hz for 8192.
    std::vector<double> mag((size_t) size / 2);
    for (size_t k = 0; k < mag.size(); ++k)
        mag[k] = std::abs(x[k]);
    return mag;
}

// The frequency ratio between two renders of the same notes: the stretch of
// the reference spectrum that best matches the other one.
double pitchRatio(const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& shifted,
                  juce::int64 start, int size, double maxHz)
{
    const auto a = magnitudes(reference, start, size);
    const auto b = magnitudes(shifted, start, size);
    // The highest bin used from the shifted spectrum. 4000 Hz with 32768 samples gives 2730.
    const int top = (int) (maxHz * size / kRate);
    // Covers about five semitones either way, so a pitch change outside that range cannot be
    // measured. The lowest ratio reaches furthest into the reference spectrum, which is why the
    // length check uses it: 2730 / 0.75 + 2 = 3642 has to lie below the 16384 bins held.
    constexpr double kLowest = 0.75, kHighest = 1.35;
    if (top / kLowest + 2 >= (double) a.size())
    {
        ADD_FAILURE() << "spectrum too short for " << maxHz << " Hz";
        return 0.0;
    }
    double best = 0.0, bestRatio = 1.0;
    // One step is about a third of a cent near a ratio of 1, and a tenth of the tightest tolerance
    // the tests use, 0.002.
    for (double ratio = kLowest; ratio <= kHighest; ratio += 0.0002)
    {
        double score = 0.0;
        // Starts at 1 to leave out the constant offset in bin 0.
        for (int k = 1; k < top; ++k)
        {
            // Asks where a partial seen at bin k would lie in the reference. With a ratio of 1.12,
            // bin 1120 is matched against bin 1000. The position is seldom a whole bin, so the two
            // neighbours are blended by distance. The sum of products is largest when the peaks
            // coincide.
            const double source = k / ratio;
            const int i = (int) source;
            const double frac = source - i;
            score += b[(size_t) k] * (a[(size_t) i] * (1.0 - frac) + a[(size_t) i + 1] * frac);
        }
        // If no ratio scores above zero, as with silent input, the result stays at 1.0, so a
        // caller expecting an unchanged pitch has to make sure by other means that there was
        // sound.
        if (score > best)
            best = score, bestRatio = ratio;
    }
    return bestRatio;
}

//==============================================================================
// MIDI files for velour-render.

juce::File writeMidiFile(const juce::String& name, const std::vector<TimedMidi>& events)
{
    juce::MidiMessageSequence track;
    // MIDI states tempo as microseconds per quarter note: 60000000 / 120 = 500000. It stands at
    // tick 0, ahead of the notes, and must agree with the tempo FilePlayHead reports.
    track.addEvent(juce::MidiMessage::tempoMetaEvent((int) std::lround(60.0e6 / kFileBpm)), 0.0);
    juce::int64 lastTick = 0;
    for (const auto& event : events)
    {
        // Off the grid, the division below would drop the remainder and the file would play the
        // event earlier than the bundle does, which would look like a difference in sound.
        EXPECT_EQ(event.position % kSamplesPerTick, 0) << "event off the tick grid at " << event.position;
        lastTick = event.position / kSamplesPerTick;
        // The sequence keeps events with equal times in the order they were added, so simultaneous
        // messages reach velour-render in the same order as they reach the bundle.
        track.addEvent(juce::MidiMessage(event.message, (double) lastTick));
    }
    track.addEvent(juce::MidiMessage::endOfTrack(), (double) lastTick);

    juce::MidiFile file;
    file.setTicksPerQuarterNote(kTicksPerQuarter);
    file.addTrack(track);

    const auto path = artefact(name + ".mid");
    // FileOutputStream writes on from the end of an existing file, so without the deletion a
    // second run would append its track data to the old file.
    path.deleteFile();
    juce::FileOutputStream out(path);
    // A failed write is recorded, but the path is returned either way. The stream is closed when
    // the function returns, so the file is complete by the time velour-render opens it.
    EXPECT_TRUE(out.openedOk() && file.writeTo(out, 1)) << path.getFullPathName();
    return path;
}

juce::MidiMessage noteOn(int note, int velocity)
{
    return juce::MidiMessage::noteOn(1, note, (juce::uint8) velocity);
}

juce::MidiMessage noteOff(int note)
{
    return juce::MidiMessage::noteOff(1, note);
}

juce::MidiMessage controller(int number, int value)
{
    return juce::MidiMessage::controllerEvent(1, number, value);
}

//==============================================================================
// The checks.

class Vst3Host : public ::testing::Test
{
};

TEST_F(Vst3Host, DescriptionAndInstanceIdentifyVelour)
{
    const auto& description = velourDescription();
    EXPECT_EQ(description.pluginFormatName, "VST3");
    EXPECT_EQ(description.name, "Velour");
    EXPECT_EQ(description.manufacturerName, "Fernwood");
    EXPECT_TRUE(description.isInstrument);
    EXPECT_EQ(description.version, "1.0.0");

    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Velour");
    // Channel counts come from the instance: the scan above reads only the
    // bundle's moduleinfo.json (the library is not loaded), which has none.
    EXPECT_EQ(plugin->getPluginDescription().numInputChannels, 0);
    // This comparison reads the loaded instance's own description, so it also shows that the
    // library could be loaded.
    EXPECT_EQ(plugin->getPluginDescription().numOutputChannels, 2);
    EXPECT_TRUE(plugin->acceptsMidi());
    EXPECT_FALSE(plugin->producesMidi());
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 0);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 2);
    // VST3 passes the tail as a whole number of samples, so the value in seconds can be off by up
    // to one sample on the way back.
    EXPECT_NEAR(plugin->getTailLengthSeconds(), 12.0, 1.0 / kRate);
}

TEST_F(Vst3Host, HostSeesOwnParametersProgramBypassAndControllerStandIns)
{
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    const auto sorted = sortParameters(*plugin);

    EXPECT_EQ((int) sorted.own.size(), kOwnParameters);
    EXPECT_NE(sorted.program, nullptr);
    EXPECT_NE(sorted.bypass, nullptr);
    EXPECT_EQ((int) sorted.controllers.size(), kMidiChannels * kControllerNumbers);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(sorted.unexplained.empty()) << sorted.unexplained.front()->getName(64);
    ASSERT_NE(controllerStandIn(*plugin, 1, 64), nullptr);
    ASSERT_NE(controllerStandIn(*plugin, 16, 129), nullptr);

    // In the order, with the names and texts the processor has in-process.
    const auto listed = listParams({});
    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(listed.size(), sorted.own.size());
    for (size_t i = 0; i < listed.size(); ++i)
    {
        SCOPED_TRACE(listed[i].id.toStdString());
        EXPECT_EQ(sorted.own[i]->getName(128), listed[i].hostName);
        EXPECT_EQ(sorted.own[i]->getCurrentValueAsText(), listed[i].valueText);
        // Nothing has been set on this instance, so a value that differs from the default would
        // mean that loading alone had changed the patch.
        EXPECT_EQ(sorted.own[i]->getValue(), sorted.own[i]->getDefaultValue());
    }
}

TEST_F(Vst3Host, ParameterTextsAndRangesComeThroughTheWrapper)
{
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);

    struct TextCase
    {
        const char* id;
        std::optional<float> normalised;  // none: the default
        const char* text;
    };
    // Each case asks for the text of a given value without setting the parameter, so the cases
    // cannot influence one another and nothing has to settle.
    const TextCase cases[] = {
        { "cutoff", std::nullopt, "9.00 kHz" }, { "cutoff", 0.0f, "20 Hz" },     { "cutoff", 1.0f, "20.00 kHz" },
        { "volume", std::nullopt, "-6.0 dB" },  { "volume", 0.0f, "-30.0 dB" },  { "volume", 1.0f, "+12.0 dB" },
        { "src", std::nullopt, "VOICES" },      { "src", 1.0f, "PLUCKS" },       { "fine", 0.0f, "-50 ct" },
        { "size", std::nullopt, "80 ms" },      { "ar", 1.0f, "12.00 s" },       { "scan", 1.0f, "+100 %" },
    };
    for (const auto& c : cases)
    {
        auto* parameter = parameterNamed(*plugin, hostNames().at(c.id));
        ASSERT_NE(parameter, nullptr) << c.id;
        EXPECT_EQ(parameter->getText(c.normalised.value_or(parameter->getDefaultValue()), 128), c.text) << c.id;
    }

    // Choices keep their step counts; typed values come back as the same texts.
    EXPECT_EQ(parameterNamed(*plugin, hostNames().at("src"))->getNumSteps(), 8);
    EXPECT_EQ(parameterNamed(*plugin, hostNames().at("ftype"))->getNumSteps(), 3);
    struct Typed
    {
        const char* id;
        const char* typed;
        const char* shown;
    };
    // Text to normalised value and back to text, again without setting anything. The typed forms
    // differ from the shown ones on purpose: "0.2 s" must come back as "200 ms", which shows that
    // the unit was understood and not just echoed.
    for (const auto& t : { Typed { "cutoff", "2.5 kHz", "2.50 kHz" }, Typed { "volume", "-3db", "-3.0 dB" },
                           Typed { "size", "0.2 s", "200 ms" } })
    {
        auto* parameter = parameterNamed(*plugin, hostNames().at(t.id));
        EXPECT_EQ(parameter->getText(parameter->getValueForText(t.typed), 128), t.shown) << t.id;
    }
}

TEST_F(Vst3Host, ProgramsAreListedAndSelectable)
{
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    const auto names = listPresetNames();
    // Both counts are settled before the loop compares the names by index.
    ASSERT_EQ(names.size(), kPrograms);
    ASSERT_EQ(plugin->getNumPrograms(), kPrograms);
    EXPECT_EQ(plugin->getProgramName(0), "Init");
    for (int i = 0; i < kPrograms; ++i)
        EXPECT_EQ(plugin->getProgramName(i), names[i]) << i;
    EXPECT_EQ(plugin->getCurrentProgram(), 0);

    // Choosing a program through the host sets every parameter as the same
    // program does in-process.
    const int program = names.indexOf("Grain Bells");
    // A name that is not in the list gives -1, so this rejects both that and program 0, which
    // would make the change invisible.
    ASSERT_GT(program, 0);
    const auto expected = listParams({ "--program", juce::String(program) });
    // settle pushes blocks through the instance, so it has to be active first.
    plugin->prepareToPlay(kRate, kBlock);
    plugin->setCurrentProgram(program);
    // Waits for all the texts and the program number together, because they may arrive at
    // different moments and a single one would not show that the change was complete.
    const auto matches = [&] {
        for (const auto& row : expected)
            if (textOf(*plugin, row.id) != row.valueText)
                return false;
        return plugin->getCurrentProgram() == program;
    };
    // Not fatal, so that after a timeout the loop below still names each parameter that is off.
    EXPECT_TRUE(settle(*plugin, matches));
    for (const auto& row : expected)
        EXPECT_EQ(textOf(*plugin, row.id), row.valueText) << row.id;
    plugin->releaseResources();
}

TEST_F(Vst3Host, NotesRenderAsInProcess)
{
    // Two overlapping notes that end on the same sample, C4 released first:
    // the order velour-render gives them.
    const std::vector<TimedMidi> events {
        { 0, noteOn(60, 100) },
        { samplesAt(0.1), noteOn(67, 90) },
        { samplesAt(0.5), noteOff(60) },
        { samplesAt(0.5), noteOff(67) },
    };
    const auto length = samplesAt(2.0);
    // Each note reads as pitch, velocity, start and duration, so G4 from 0.1 for 0.4 s ends at 0.5
    // s together with C4.
    const auto inProcess = renderInProcess("notes", { "--note", "C4:100:0:0.5", "--note", "G4:90:0.1:0.4",
                                                      "--length", "2" });
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    const auto bundle = renderThroughBundle(*plugin, events, length, false);

    // Two silent renders would also be equal, so the bundle has to be heard before the comparison
    // means anything.
    EXPECT_GT(rms(bundle, 0.1, 0.5), 1.0e-3);
    expectSameSamples(inProcess, bundle, "two notes");
}

TEST_F(Vst3Host, SavedStateRestoresAndMovesBetweenFormats)
{
    const auto names = listPresetNames();
    const int program = names.indexOf("Grain Bells");
    ASSERT_GT(program, 0);

    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    plugin->prepareToPlay(kRate, kBlock);
    plugin->setCurrentProgram(program);
    // The edits that follow must wait until the program has fully landed. Otherwise its values
    // could arrive later and overwrite them.
    ASSERT_TRUE(settle(*plugin, [&] {
        return plugin->getCurrentProgram() == program && textOf(*plugin, "src") == "GLASS";
    }));
    ASSERT_TRUE(setByText(*plugin, "cutoff", "3 kHz"));
    ASSERT_TRUE(setByText(*plugin, "volume", "-3 dB"));
    ASSERT_TRUE(settle(*plugin, [&] { return textOf(*plugin, "cutoff") == "3.00 kHz"; }));

    // These pointers are used again after the state has been restored, which works because
    // `plugin` remains the same instance throughout. The values are saved in the same order.
    const auto own = sortParameters(*plugin).own;
    std::vector<float> saved;
    for (auto* parameter : own)
        saved.push_back(parameter->getValue());
    juce::MemoryBlock state;
    plugin->getStateInformation(state);

    // The host's block holds the component's state, and that is Velour's own
    // block ("VC2!", length, XML) followed by the wrapper's private trailer.
    const auto hostXml = juce::AudioProcessor::getXmlFromBinary(state.getData(), (int) state.getSize());
    ASSERT_NE(hostXml, nullptr);
    EXPECT_EQ(hostXml->getTagName(), "VST3PluginState");
    auto* componentXml = hostXml->getChildByName("IComponent");
    ASSERT_NE(componentXml, nullptr);
    juce::MemoryBlock component;
    ASSERT_TRUE(component.fromBase64Encoding(componentXml->getAllSubText()));
    // More than the header, which is a four-character tag and a four-byte little-endian length, so
    // the reads below stay inside the block.
    ASSERT_GT(component.getSize(), 8u);
    const auto* bytes = static_cast<const char*>(component.getData());
    EXPECT_EQ(juce::String(bytes, 4), "VC2!");
    // The length counts what follows the header, hence the added 8. It is checked against the real
    // size before anything else is cut out by it.
    const auto ownLength = 8 + (size_t) juce::ByteOrder::littleEndianInt(bytes + 4);
    ASSERT_LE(ownLength, component.getSize());
    const juce::String trailer("JUCEPrivateData");
    const auto trailerLength = (size_t) trailer.length();
    // Strictly greater, so there must be at least one byte between Velour's block and the marker
    // text that closes the trailer.
    ASSERT_GT(component.getSize(), ownLength + trailerLength);
    EXPECT_EQ(juce::String(bytes + component.getSize() - trailerLength, trailerLength), trailer);
    // Only Velour's own bytes are parsed, which shows that this part stands alone without the
    // trailer.
    const auto ownXml = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int) ownLength);
    ASSERT_NE(ownXml, nullptr);
    EXPECT_EQ(ownXml->getTagName(), "Velour");
    EXPECT_EQ(ownXml->getIntAttribute("program", -1), program);
    auto* cutoff = ownXml->getChildByAttribute("id", "cutoff");
    ASSERT_NE(cutoff, nullptr);
    // The state stores the real value in Hz. The small tolerance allows for its passage through a
    // normalised single-precision parameter.
    EXPECT_NEAR(cutoff->getDoubleAttribute("value"), 3000.0, 0.01);

    // Move away from it, then back.
    const int other = names.indexOf("Velour Choir");
    // Another program plus a changed volume leaves the instance different from the saved state in
    // several places, so a restore that did nothing would be noticed.
    plugin->setCurrentProgram(other);
    ASSERT_TRUE(settle(*plugin, [&] {
        return plugin->getCurrentProgram() == other && textOf(*plugin, "src") == "VOICES";
    }));
    ASSERT_TRUE(setByText(*plugin, "volume", "+6 dB"));
    ASSERT_TRUE(settle(*plugin, [&] { return textOf(*plugin, "volume") == "+6.0 dB"; }));
    plugin->releaseResources();

    // The instance is inactive by now and the checks follow without settle, so the restored values
    // have to be readable as soon as this call returns. The comparison with the saved values is
    // exact.
    plugin->setStateInformation(state.getData(), (int) state.getSize());
    EXPECT_EQ(plugin->getCurrentProgram(), program);
    for (size_t i = 0; i < own.size(); ++i)
        EXPECT_EQ(own[i]->getValue(), saved[i]) << own[i]->getName(64);
    EXPECT_EQ(textOf(*plugin, "cutoff"), "3.00 kHz");
    EXPECT_EQ(textOf(*plugin, "volume"), "-3.0 dB");

    // An instance given the host's block plays what the processor plays
    // in-process from Velour's own block, and that is not the default patch.
    // (A fresh instance: the one above has run, and the reverb's modulation
    // carries on across deactivation, so it cannot match to the sample.)
    const auto ownBlock = artefact("state-from-vst3.bin");
    // Writes Velour's block alone, without the host's wrapping or the trailer, since this is the
    // form velour-render is given.
    ASSERT_TRUE(ownBlock.replaceWithData(component.getData(), ownLength));
    const std::vector<TimedMidi> events { { 0, noteOn(64, 110) }, { samplesAt(0.8), noteOff(64) } };
    const auto inProcess = renderInProcess("state-from-vst3", { "--state", ownBlock.getFullPathName(), "--note",
                                                                "E4:110:0:0.8", "--length", "1.5" });
    auto restoredInstance = loadVelour();
    ASSERT_NE(restoredInstance, nullptr);
    restoredInstance->setStateInformation(state.getData(), (int) state.getSize());
    const auto restored = renderThroughBundle(*restoredInstance, events, samplesAt(1.5), false);
    expectSameSamples(inProcess, restored, "restored state");
    auto fresh = loadVelour();
    ASSERT_NE(fresh, nullptr);
    // Shows that the match above means something: if the default patch sounded the same, an
    // ignored state would have passed. The limit of 0.001 is far above rounding noise.
    EXPECT_GT(compare(renderThroughBundle(*fresh, events, samplesAt(1.5), false), restored).largest, 1.0e-3);

    // And the other way: a state saved in-process opens in the bundle.
    const auto fromTool = artefact("state-from-render.bin");
    const juce::StringArray sound { "--preset", "crystal rain", "--set", "pos=70%", "--set", "reso=35%" };
    // The tool is run twice with the same `sound` options, once to save the state and once to list
    // the expected texts, so both describe one patch.
    juce::StringArray saveArgs(sound);
    saveArgs.addArray({ "--save-state", fromTool.getFullPathName() });
    ASSERT_EQ(runRenderTool(saveArgs).exitCode, 0);
    juce::MemoryBlock toolState;
    ASSERT_TRUE(fromTool.loadFileAsData(toolState));
    juce::XmlElement wrapped("VST3PluginState");
    // Rebuilds by hand the layout that was taken apart above. The text is JUCE's own base64 form
    // with the byte count in front, the counterpart of the fromBase64Encoding call used earlier.
    wrapped.createNewChildElement("IComponent")->addTextElement(toolState.toBase64Encoding());
    juce::MemoryBlock hostBlock;
    juce::AudioProcessor::copyXmlToBinary(wrapped, hostBlock);
    fresh->setStateInformation(hostBlock.getData(), (int) hostBlock.getSize());
    EXPECT_EQ(fresh->getCurrentProgram(), names.indexOf("Crystal Rain"));
    for (const auto& row : listParams(sound))
        EXPECT_EQ(textOf(*fresh, row.id), row.valueText) << row.id;
}

//==============================================================================
// MIDI controllers. A VST3 host hands controllers and the pitch wheel to the
// plug-in as parameter changes on the stand-ins the plug-in names through
// IMidiMapping; the framework's host does so for MIDI in the block (at the
// event's sample), and the wrapper turns them back into MIDI for the
// processor. Each case plays the same MIDI through the bundle and, as a MIDI
// file, through velour-render, and also through the bundle without the
// controller messages, to see the controller matter.

struct ControllerCase
{
    // Also the stem of the case's MIDI and WAV files, so it has to be unique and fit for a file
    // name.
    const char* name;
    juce::StringArray settings;  // "id=text", set in-process with --set and through the hosted parameters
    // In time order and on the 25-sample tick grid, because the same list goes both to the block
    // loop and into a MIDI file.
    std::vector<TimedMidi> events;
    // Picks the messages that are left out of the second render. Other controllers stay in, so a
    // case can set up a condition that holds in both renders.
    std::function<bool(const juce::MidiMessage&)> underTest;
    double seconds;
    // Called with the full render first and the one lacking the tested messages second. The
    // windows it measures have to end within `seconds`.
    std::function<void(const juce::AudioBuffer<float>& with, const juce::AudioBuffer<float>& without)> expect;
};

std::vector<ControllerCase> controllerCases()
{
    // Captures the number by value, since the predicate is stored in the case and outlives this
    // call.
    const auto isController = [](int number) {
        return [number](const juce::MidiMessage& m) { return m.isControllerOfType(number); };
    };
    const auto isWheel = [](const juce::MidiMessage& m) { return m.isPitchWheel(); };

    std::vector<ControllerCase> cases;

    cases.push_back({ "sustain-pedal",
                      { "ar=50ms", "rmix=0%" },
                      { { 0, noteOn(60, 100) },
                        { samplesAt(0.2), controller(64, 127) },
                        { samplesAt(0.5), noteOff(60) },
                        { samplesAt(1.2), controller(64, 0) } },
                      isController(64),
                      1.8,
                      [](const auto& with, const auto& without) {
                          // The level while the key is still down serves as the yardstick for the
                          // other windows, so the limits do not depend on how loud the patch is.
                          const double held = rms(with, 0.3, 0.5);
                          EXPECT_GT(held, 1.0e-3);
                          // Sounding after the key is up, until the pedal is.
                          EXPECT_GT(rms(with, 0.8, 1.2), 0.25 * held);
                          // The window opens 0.3 s after the pedal is released at 1.2 s, and the
                          // next one 0.3 s after the key is released at 0.5 s, so both grant the
                          // note the same time to die away.
                          EXPECT_LT(rms(with, 1.5, 1.8), 1.0e-3 * held);
                          EXPECT_LT(rms(without, 0.8, 1.2), 1.0e-3 * held);
                      } });

    cases.push_back({ "pitch-wheel-up",
                      { "rmix=0%" },
                      { { samplesAt(0.1), juce::MidiMessage::pitchWheel(1, 16383) },
                        { samplesAt(0.2), noteOn(60, 100) },
                        { samplesAt(1.9), noteOff(60) } },
                      isWheel,
                      2.0,
                      [](const auto& with, const auto& without) {
                          // Two semitones at full deflection (8191 of 8192 steps).
                          const double expected = std::pow(2.0, 2.0 * 8191.0 / 8192.0 / 12.0);
                          // The expected ratio is about 1.1224. The wheel moves before the note
                          // starts, and the window of 32768 samples from 0.6 s ends near 1.28 s,
                          // well before the key is released at 1.9 s, so the pitch is steady
                          // throughout.
                          EXPECT_NEAR(pitchRatio(without, with, samplesAt(0.6), 1 << 15, 4000.0), expected, 0.002);
                      } });

    // Many wheel positions inside each block, each on its own sample.
    std::vector<TimedMidi> sweep { { 0, noteOn(57, 100) } };
    // Steps 200 samples apart put two or three wheel positions into each 512-sample block. The
    // values fall from 8064 to 0 and the last comes at sample 27200, about 0.57 s. If the
    // positions were moved to block starts or merged, the sample comparison would fail.
    for (int k = 1; k <= 64; ++k)
        sweep.push_back({ samplesAt(0.3) + 200 * k, juce::MidiMessage::pitchWheel(1, 8192 - 128 * k) });
    sweep.push_back({ samplesAt(0.9), juce::MidiMessage::pitchWheel(1, 8192) });
    sweep.push_back({ samplesAt(1.2), noteOff(57) });
    cases.push_back({ "pitch-wheel-sweep", { "rmix=0%" }, sweep, isWheel, 1.4,
                      [](const auto& with, const auto& without) {
                          // Without this, a wheel that was ignored altogether would satisfy the
                          // check on the final pitch.
                          EXPECT_GT(compare(with, without).largest, 1.0e-3);
                          // Back at the centre the wheel leaves no trace in the voice's pitch.
                          EXPECT_NEAR(pitchRatio(without, with, samplesAt(0.92), 1 << 13, 4000.0), 1.0, 0.01);
                      } });

    // The notes get no note-off, so only the controller can end them. It falls at sample 28800,
    // which is offset 128 in its block, so silence has to begin inside a block and not at the next
    // boundary. The long ar setting makes an ordinary release easy to tell from a cut.
    cases.push_back({ "all-sound-off",
                      { "ar=2s", "rmix=0%" },
                      { { 0, noteOn(60, 100) },
                        { samplesAt(0.05), noteOn(64, 100) },
                        { samplesAt(0.6), controller(120, 0) } },
                      isController(120),
                      1.0,
                      [](const auto& with, const auto& without) {
                          EXPECT_GT(rms(with, 0.4, 0.6), 1.0e-3);
                          // Silent from the controller's sample on.
                          EXPECT_EQ(peakFrom(with, samplesAt(0.6), with.getNumSamples()), 0.0f);
                          EXPECT_GT(rms(without, 0.7, 1.0), 0.5 * rms(without, 0.4, 0.6));
                      } });

    cases.push_back({ "all-notes-off",
                      { "ar=300ms", "rmix=0%" },
                      { { 0, controller(64, 127) },
                        { samplesAt(0.05), noteOn(60, 100) },
                        { samplesAt(0.3), noteOff(60) },
                        { samplesAt(0.6), controller(123, 0) } },
                      isController(123),
                      1.6,
                      [](const auto& with, const auto& without) {
                          const double before = rms(with, 0.4, 0.6);
                          EXPECT_GT(before, 1.0e-3);
                          // Released, not cut, even with the pedal down...
                          EXPECT_GT(rms(with, 0.6, 0.65), 0.2 * before);
                          EXPECT_LT(rms(with, 1.4, 1.6), 0.02 * before);
                          // ...which alone would have held the note.
                          EXPECT_GT(rms(without, 1.4, 1.6), 0.25 * before);
                      } });
    return cases;
}

TEST_F(Vst3Host, ControllersAndWheelReachTheProcessorAsInProcess)
{
    for (const auto& c : controllerCases())
    {
        SCOPED_TRACE(c.name);
        const auto length = samplesAt(c.seconds);

        juce::StringArray options { "--midi", writeMidiFile(c.name, c.events).getFullPathName(), "--length",
                                    juce::String(c.seconds) };
        for (const auto& setting : c.settings)
            options.addArray({ "--set", setting });
        const auto inProcess = renderInProcess(c.name, options);

        // Loads a new instance for each render, so that nothing left over from the first can
        // colour the second. A failed load gives an empty buffer, which the length assertion below
        // turns into the end of the test.
        auto renderCase = [&](const std::vector<TimedMidi>& events) {
            auto plugin = loadVelour();
            if (plugin == nullptr)
                return juce::AudioBuffer<float>();
            for (const auto& setting : c.settings)
                setByText(*plugin, setting.upToFirstOccurrenceOf("=", false, false),
                          setting.fromFirstOccurrenceOf("=", false, false));
            // The in-process side plays a MIDI file here, so the bundle is given the same
            // transport.
            return renderThroughBundle(*plugin, events, length, true);
        };
        const auto with = renderCase(c.events);
        std::vector<TimedMidi> notesOnly;
        // Keeps the order of the events that remain, as the block loop requires.
        std::copy_if(c.events.begin(), c.events.end(), std::back_inserter(notesOnly),
                     [&](const TimedMidi& e) { return !c.underTest(e.message); });
        const auto without = renderCase(notesOnly);
        ASSERT_EQ(with.getNumSamples(), length);

        expectSameSamples(inProcess, with, c.name);
        c.expect(with, without);
    }
}

// What a host does when it automates a controller's stand-in (or maps a
// hardware control to it): the value arrives on a block start.
TEST_F(Vst3Host, ControllerStandInSetDirectlyActsAsTheController)
{
    // Samples 12800 and 51200, about 0.27 s and 1.07 s, on either side of the key's release at 0.5
    // s.
    const auto pedalDown = (juce::int64) 25 * kBlock, pedalUp = (juce::int64) 100 * kBlock;
    // The same moments must be block starts for the bundle and whole ticks for the MIDI file. 512
    // and 25 have no common factor, so only block numbers that are multiples of 25 will do.
    static_assert((25 * kBlock) % kSamplesPerTick == 0 && (100 * kBlock) % kSamplesPerTick == 0);
    const std::vector<TimedMidi> notes { { 0, noteOn(62, 100) }, { samplesAt(0.5), noteOff(62) } };
    std::vector<TimedMidi> asMidi(notes);
    // Goes in after the note-on at 0 and before the note-off at sample 24000, which keeps the list
    // in time order.
    asMidi.insert(asMidi.begin() + 1, { pedalDown, controller(64, 127) });
    asMidi.push_back({ pedalUp, controller(64, 0) });
    const auto length = samplesAt(1.5);

    const auto midiFile = writeMidiFile("pedal-stand-in", asMidi);
    const auto inProcess = renderInProcess("pedal-stand-in", { "--midi", midiFile.getFullPathName(), "--length", "1.5",
                                                               "--set", "ar=50ms", "--set", "rmix=0%" });
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    setByText(*plugin, "ar", "50ms");
    setByText(*plugin, "rmix", "0%");
    auto* pedal = controllerStandIn(*plugin, 1, 64);
    ASSERT_NE(pedal, nullptr);
    // The bundle receives only notes as MIDI; the pedal comes solely from this hook. 1.0 and 0.0
    // are the normalised forms of controller values 127 and 0. The exact comparison of positions
    // works because both are block starts.
    const auto bundle = renderThroughBundle(*plugin, notes, length, true, [&](juce::int64 blockStart) {
        if (blockStart == pedalDown)
            pedal->setValueNotifyingHost(1.0f);
        else if (blockStart == pedalUp)
            pedal->setValueNotifyingHost(0.0f);
    });

    EXPECT_GT(rms(bundle, 0.8, 1.0), 0.25 * rms(bundle, 0.3, 0.5));
    expectSameSamples(inProcess, bundle, "pedal through its stand-in");
}

//==============================================================================
// --describe and --bench: facts and figures, never pass/fail.

double medianOf(std::vector<double> values)
{
    // Sorts its own copy, so the caller's figures keep their order. With an even count the upper
    // of the two middle values is taken: 1, 2, 3, 4 gives 3.
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

juce::int64 bundleBytes(juce::int64& binaryBytes)
{
    juce::int64 total = 0;
    binaryBytes = 0;
    // Walks the bundle's folders recursively. The library is counted in both figures: binaryBytes
    // is a part of the total, not an addition to it.
    for (const auto& entry : juce::RangedDirectoryIterator(bundlePath(), true, "*", juce::File::findFiles))
    {
        total += entry.getFileSize();
        if (entry.getFile().hasFileExtension("so"))
            binaryBytes += entry.getFileSize();
    }
    return total;
}

// The stages of a host opening the plug-in: finding it in the bundle (the
// framework reads moduleinfo.json and does not load the library),
// instantiating it at 48 kHz / 512, and activating it (prepareToPlay).
struct LoadTimes
{
    double scanMs = 0.0, instantiateMs = 0.0, activateMs = 0.0;
};

LoadTimes timeOneLoad()
{
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    const auto t0 = Clock::now();
    juce::String problem;
    // Scans directly instead of using velourDescription, whose kept result would make each scan
    // after the first appear to cost nothing.
    const auto description = describeBundle(problem);
    const auto t1 = Clock::now();
    std::unique_ptr<juce::AudioPluginInstance> instance;
    // Skipped when the scan failed, so `problem` still holds the scan's message when it is printed
    // below.
    if (description)
        instance = vst3Format->createInstanceFromDescription(*description, kRate, kBlock, problem);
    const auto t2 = Clock::now();
    if (instance == nullptr)
    {
        std::fprintf(stderr, "velour-vst3-host: cannot load %s: %s\n", bundlePath().getFullPathName().toRawUTF8(),
                     problem.toRawUTF8());
        return {};
    }
    instance->prepareToPlay(kRate, kBlock);
    const auto t3 = Clock::now();
    // After the last time stamp, so deactivation is not counted. The instance is destroyed on
    // return, and the next call has to build a new one.
    instance->releaseResources();
    return { ms(t0, t1), ms(t1, t2), ms(t2, t3) };
}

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
        // The last figure adds the three medians. It is not the median of the whole load times,
        // and the two can differ when different runs are slow in different stages.
        std::printf("%s (median of %d): scan %.1f ms, instantiate %.1f ms, activate %.1f ms, together %.1f ms\n", what,
                    (int) scan.size(), medianOf(scan), medianOf(instantiate), medianOf(activate),
                    medianOf(scan) + medianOf(instantiate) + medianOf(activate));
    }
};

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
        // Starts this same program again under the path it was called by. The child runs main's
        // --load-once branch.
        if (!child.start(juce::StringArray { self, "--load-once" }, juce::ChildProcess::wantStdOut))
            return 1;
        // The child prints three numbers separated by spaces, in the order scan, instantiate,
        // activate. This has to agree with the format in main.
        const auto fields = juce::StringArray::fromTokens(child.readAllProcessOutput().trim(), " ", "");
        child.waitForProcessToFinish(60000);
        if (fields.size() != 3)
            return 1;
        first.add({ fields[0].getDoubleValue(), fields[1].getDoubleValue(), fields[2].getDoubleValue() });
    }
    first.print("first load in a fresh host process");

    // Again and again in this process, the library already loaded.
    LoadFigures repeated;
    // The result is dropped: this load only brings the library into the process, so that the timed
    // ones all start from the same condition.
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
        // The notes have no note-off on this side and a duration equal to the whole render on the
        // other, so all eight voices are held for the full ten seconds in both.
        chord.push_back({ 0, noteOn(note, 100) });
        renderArgs.addArray({ "--note", juce::String(note) + ":100:0:10" });
    }
    double seconds = 0.0;
    renderThroughBundle(*plugin, chord, samplesAt(10.0), false, {}, &seconds);
    std::printf("render through the bundle: 10 s of an eight-note chord (default patch), %.3f s in processBlock, "
                "%.1fx real time\n",
                seconds, 10.0 / seconds);
    const auto inProcess = runRenderTool(renderArgs);
    std::printf("the same in-process, velour-render --bench: %s\n",
                inProcess.output.upToFirstOccurrenceOf("\n", false, false).toRawUTF8());
    return 0;
}

// The VST3 parameter id, in hexadecimal (the wrapper builds some from
// four-character codes).
juce::String vst3Id(juce::AudioProcessorParameter& parameter)
{
    // Only hosted parameters carry the plug-in's own id; for another kind a question mark is
    // printed.
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(&parameter);
    if (hosted == nullptr)
        return "?";
    // The id arrives as decimal text. VST3 ids are unsigned 32-bit numbers, so it is read as 64
    // bits to keep large ones positive.
    return "0x" + juce::String::toHexString((juce::int64) hosted->getParameterID().getLargeIntValue());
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
        const double sent = (float) (v / 16383.0);
        // Before truncation v comes back as v + v / 16383, so 8192 becomes just over 8192.5 and is
        // cut back to 8192. At 16383 the result is 16384, which the limit brings back into range.
        // Close to the top the fraction nearly reaches 1, and there rounding to single precision
        // can tip a value up a step.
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
    // The same reasoning at 7 bits: 64 comes back as about 64.5 and is cut to 64, and 127 becomes
    // 128 and is limited to 127.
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
        // Compares the bundle's render with the value that was sent and with the one a step
        // higher. The pair that differs less tells which value the processor received.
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
    const std::vector<TimedMidi> pedalDown { { 0, controller(64, 127) } };
    // A single block with the pedal going down and no release after it. Returning from this call
    // deactivates the instance and the next render prepares it again, which is the reset in
    // question.
    renderThroughBundle(*pedalPlugin, pedalDown, kBlock, false);
    setByText(*pedalPlugin, "ar", "50ms");
    setByText(*pedalPlugin, "rmix", "0%");
    const std::vector<TimedMidi> note { { 0, noteOn(60, 100) }, { samplesAt(0.3), noteOff(60) } };
    const auto after = renderThroughBundle(*pedalPlugin, note, samplesAt(1.0), false);
    // The answer is yes when the level long after the key's release is more than a quarter of the
    // level while it was held, the same measure the pedal tests use.
    std::printf("after a reset, a note released at 0.3 s still sounds at 0.8..1.0 s (pedal held over): %s "
                "(rms %.2g vs %.2g while held)\n",
                rms(after, 0.8, 1.0) > 0.25 * rms(after, 0.1, 0.3) ? "yes" : "no", rms(after, 0.8, 1.0),
                rms(after, 0.1, 0.3));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Declared first so that it is destroyed last: the format and the instances it makes need the
    // framework and its message loop for as long as they exist.
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::VST3PluginFormat format;
    vst3Format = &format;

    const juce::String mode = argc > 1 ? argv[1] : "";
    // Used by bench for its child processes. Standard output must carry nothing but this one line,
    // because the parent splits all of it into fields.
    if (mode == "--load-once")
    {
        const auto t = timeOneLoad();
        std::printf("%.3f %.3f %.3f\n", t.scanMs, t.instantiateMs, t.activateMs);
        return 0;
    }
    // Seven runs unless told otherwise. Text that is not a number reads as 0 and is raised to 1,
    // so there is at least one figure to take a median of.
    if (mode == "--bench")
        return bench(argc > 2 ? std::max(1, juce::String(argv[2]).getIntValue()) : 7, argv[0]);
    if (mode == "--describe")
        return describe();

    ::testing::InitGoogleTest(&argc, argv);
    // Any other first argument ends up here. GoogleTest has by now taken its own options out of
    // argv, and the framework is already running for the tests.
    return RUN_ALL_TESTS();
}
