// velour-render: plays notes or a MIDI file through the Velour plug-in offline
// and writes the result as a WAV file. It drives the same processor object the
// app uses (through createPluginFilter), block by block, so programs, saved
// state, parameters and MIDI behave exactly as they do in the app.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "ParamTable.h"
#include "presets/Presets.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

// Turns a command line into one offline run of a plug-in processor that can print lists, save the
// state, and write a WAV file or time the render. The arguments become an Options record, whose
// sound options are checked against a live processor and whose notes and MIDI file become one
// sorted list of events at sample positions. The render loop feeds those events to the processor
// block by block, while a play head reports tempo and position for the block about to run. Bad
// input travels as an exception to main, which picks the exit status. Output goes through
// temporary files, so an exception on the way leaves the target path as it was.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{

constexpr const char* kToolName = "velour-render";

// Without --length the render plays every event, then stops once the output
// has stayed below this level for kSilenceSeconds, with at most kMaxTailSeconds
// of tail after the last event (a note never let go would ring forever).
constexpr double kSilenceDbfs = -90.0;
// The quiet stretch has to be unbroken: one louder sample starts the count again. At 48000 Hz it
// is 24000 samples.
constexpr double kSilenceSeconds = 0.5;
// Counted from the last event, not from the start. A note ending at 2 s can therefore stretch an
// open render to 62 s at most.
constexpr double kMaxTailSeconds = 60.0;
// Limits --length, a note's start and a note's duration separately, so a single note may end as
// late as 7200 s.
constexpr double kMaxLengthSeconds = 3600.0;

// A Standard MIDI File plays at 120 BPM until its first tempo event.
constexpr double kMidiDefaultBpm = 120.0;

// The limits and defaults in this text are typed by hand. A change to the constants above, to the
// ranges in parseCommandLine or to the defaults in Options and NoteOption has to be repeated here.
constexpr const char* kUsage =
    R"(usage: velour-render [options]

Renders notes through the Velour plug-in into a WAV file.

Output
  -o FILE.wav            write the render to FILE.wav
  --bits 16|24|32f       sample format (default 24; 32f is IEEE float)
  --rate HZ              sample rate, 8000..384000 (default 48000)
  --block N              processing block size, 1..65536 (default 512)
  --channels 1|2         mono (the average of left and right) or stereo (default 2)
  --length SECONDS       render exactly this long; without it the render runs
                         until the last note ends and the output has stayed
                         below -90 dBFS for half a second (at most 60 s
                         after the last event)

Sound (applied in this order, whatever the order on the command line:
program, preset, state, then every --set in its own order)
  --program N            factory program by index (see --list-presets)
  --preset NAME          factory program by name, ignoring case
  --state FILE           a saved state as the app writes it
  --set ID=VALUE         set a parameter as --list-params shows it (cutoff=2.5kHz,
                         pos=30%, size=80ms) or in its own units (cutoff=2500);
                         a choice by its label (src=GLASS, oct=+1) or its index

Notes
  --midi FILE.mid        play a Standard MIDI File (type 0 or 1) with its tempo map;
                         its tempo reaches the plug-in as the host tempo
  --note NOTE[:VEL[:START[:DUR]]]
                         play a note: NOTE is 0..127 or a name (C4 = 60, C#4,
                         Db4, C-1 = 0); VEL 1..127 (default 100); START and
                         DUR in seconds (defaults 0 and 2); repeatable

Other
  --list-presets         print index, name and category of every program
  --list-params          print id, host name, minimum, maximum, default, value
                         and value text of every parameter, reflecting the
                         options given before it
  --save-state FILE      write the plug-in state after the sound options
  --bench                render without writing and print the real-time factor
                         and the per-block processing time
  -h, --help             print this help

Bad input exits with status 2 and leaves no output file behind.
)";

// Everything the user can get wrong ends up here: one line on stderr, exit 2.
struct InputError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Written by the signal handler and read by normal code, hence volatile and sig_atomic_t, the type
// C++ lets a handler store to. The render loop polls it once per block, and main reads it to
// choose the exit status.
volatile std::sig_atomic_t interrupted = 0;

// Does no more than set the flag, since printing, allocating or throwing is not allowed in a
// signal handler. The cleanup happens when the render loop sees the flag and throws.
extern "C" void onInterrupt(int)
{
    interrupted = 1;
}

juce::String quoted(const juce::String& text)
{
    return "'" + text + "'";
}

// Strict number parsing: the whole text must be one finite number.
std::optional<double> parseNumber(const juce::String& text)
{
    // Blanks around the number are accepted, blanks inside it are not, because the character check
    // below has no space in its list.
    const auto trimmed = text.trim();
    // Plain decimal only: strtod alone would also take "0x1p3" or "infinity".
    if (trimmed.isEmpty() || !trimmed.containsOnly("0123456789+-.eE"))
        return std::nullopt;
    const std::string s = trimmed.toStdString();
    char* end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    // Three rejections: nothing converted, as for "e"; text left over, as for "1-2"; and a result
    // out of range, as for "1e999", which strtod turns into infinity.
    if (end == s.c_str() || *end != '\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Accepts a whole value however it is written, so "2.0" gives 2 and "1e3" gives 1000, while "2.5"
// gives nothing. The limit of 1e9 keeps the cast to int within range.
std::optional<int> parseInteger(const juce::String& text)
{
    const auto value = parseNumber(text);
    if (!value || *value != std::floor(*value) || std::abs(*value) > 1.0e9)
        return std::nullopt;
    return (int) *value;
}

// Both bounds are inclusive. The option name is passed in just to open the error message, so
// callers may give a longer label such as "--note start".
double numberArgument(const juce::String& option, const juce::String& text, double lo, double hi)
{
    const auto value = parseNumber(text);
    if (!value)
        throw InputError(option.toStdString() + ": " + quoted(text).toStdString() + " is not a number");
    if (*value < lo || *value > hi)
        throw InputError(option.toStdString() + ": " + text.toStdString() + " is outside " + juce::String(lo).toStdString()
                         + ".." + juce::String(hi).toStdString());
    return *value;
}

// The whole-number counterpart of numberArgument, again with inclusive bounds. Text that is no
// whole number and a number out of range get different messages.
int integerArgument(const juce::String& option, const juce::String& text, int lo, int hi)
{
    const auto value = parseInteger(text);
    if (!value)
        throw InputError(option.toStdString() + ": " + quoted(text).toStdString() + " is not a whole number");
    if (*value < lo || *value > hi)
        throw InputError(option.toStdString() + ": " + text.toStdString() + " is outside " + std::to_string(lo) + ".."
                         + std::to_string(hi));
    return *value;
}

// A MIDI note number or a note name in scientific pitch notation (C4 = 60,
// so C-1 = 0 and G9 = 127).
int parseNoteNumber(const juce::String& text)
{
    // Numbers are tried first. A note name starts with a letter from A to G, and text such as "E4"
    // does not parse as a number, so the two forms do not collide.
    if (const auto number = parseInteger(text))
    {
        if (*number < 0 || *number > 127)
            throw InputError("--note: note " + text.toStdString() + " is outside 0..127");
        return *number;
    }

    // Semitones above C, indexed by letter. The octave number changes at C, not at A, which is why
    // A and B hold the largest values here.
    static const int kPitchClass[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    const auto upper = text.trim().toUpperCase();
    const auto letter = upper[0];
    if (upper.length() < 2 || letter < 'A' || letter > 'G')
        throw InputError("--note: " + quoted(text).toStdString() + " is not a note number or name (like C4 or F#3)");

    // After upper-casing, a B in second place means flat, so "bb3" reads as B, flat, octave 3: 11
    // - 1 = 10, and (3 + 1) * 12 + 10 = 58. The pitch class may leave 0..11 here: Cb4 gives -1 and
    // ends up as 59, just below C4.
    int pitchClass = kPitchClass[letter - 'A'];
    int i = 1;
    if (upper[i] == '#')
        ++pitchClass, ++i;
    else if (upper[i] == 'B')
        --pitchClass, ++i;

    const auto octave = parseInteger(upper.substring(i));
    // parseInteger alone would let "C4.0", "C1e0" or "C+4" through as octaves. A minus sign stays
    // allowed, for C-1.
    if (!octave || upper.substring(i).containsAnyOf(".eE+ "))
        throw InputError("--note: " + quoted(text).toStdString() + " is not a note number or name (like C4 or F#3)");
    const int note = (*octave + 1) * 12 + pitchClass;
    // Checked on the finished number, since the accidental can push it over the edge: G9 is 10 *
    // 12 + 7 = 127, but G#9 is 128 and is refused.
    if (note < 0 || note > 127)
        throw InputError("--note: " + text.toStdString() + " is outside C-1..G9");
    return note;
}

// The defaults stand for the parts left out of a --note argument; parseNote overwrites just those
// that were given.
struct NoteOption
{
    int note = 60;
    int velocity = 100;
    double start = 0.0;
    double duration = 2.0;
};

// Splits on colons and reads the parts by position, so "C4:90:0.5" is note 60 at velocity 90 from
// 0.5 s, with the default duration of 2 s. Parts can be left off at the end but not skipped: in
// "C4::1" the velocity is an empty text, which integerArgument refuses.
NoteOption parseNote(const juce::String& text)
{
    const auto parts = juce::StringArray::fromTokens(text, ":", "");
    if (parts.size() < 1 || parts.size() > 4 || parts[0].isEmpty())
        throw InputError("--note: " + quoted(text).toStdString() + " is not NOTE[:VEL[:START[:DUR]]]");

    NoteOption result;
    result.note = parseNoteNumber(parts[0]);
    if (parts.size() > 1)
        result.velocity = integerArgument("--note velocity", parts[1], 1, 127);
    if (parts.size() > 2)
        result.start = numberArgument("--note start", parts[2], 0.0, kMaxLengthSeconds);
    if (parts.size() > 3)
        result.duration = numberArgument("--note duration", parts[3], 0.0, kMaxLengthSeconds);
    return result;
}

//==============================================================================
// The command line, parsed but not yet applied.

enum class SoundKind
{
    program,
    preset,
    state,
    set
};

struct SoundOption
{
    // Says how text is to be read: a program index, a preset name, a path or ID=VALUE. The text is
    // kept raw because checking it takes a processor, which does not exist yet during parsing.
    SoundKind kind;
    juce::String text;
    int argIndex;  // position on the command line, for --list-* snapshots
};

enum class ListKind
{
    presets,
    params
};

struct ListAction
{
    ListKind kind;
    // Compared with the argIndex of the sound options, so a list shows the effect of those that
    // stand before it.
    int argIndex;
};

enum class SampleFormat
{
    int16,
    int24,
    float32
};

struct Options
{
    juce::String outputPath;
    SampleFormat format = SampleFormat::int24;
    double rate = 48000.0;
    int blockSize = 512;
    int channels = 2;
    // Empty means the end is found by listening for silence. Zero is a real length and gives a
    // render of no frames, so test for presence, not for a value above zero.
    std::optional<double> length;

    std::vector<SoundOption> sound;
    juce::String midiPath;
    std::vector<NoteOption> notes;

    std::vector<ListAction> lists;
    juce::String saveStatePath;
    bool bench = false;
    bool help = false;
};

// Walks the arguments once, with value() moving the index past an option's value. Sound options,
// notes and lists pile up in the order given; for single settings such as --rate the last one
// wins. Asking for help does not stop the walk, so a bad option after --help is still reported.
Options parseCommandLine(const juce::StringArray& args)
{
    Options options;
    for (int i = 0; i < args.size(); ++i)
    {
        juce::String option = args[i];
        std::optional<juce::String> inlineValue;
        if (option.startsWith("--") && option.contains("="))
        {
            // Cut at the first equals sign, so "--set=cutoff=2500" leaves "cutoff=2500" as the
            // value. In "--set cutoff=2500" the option itself has no equals sign and the value
            // comes from the next argument.
            inlineValue = option.fromFirstOccurrenceOf("=", false, false);
            option = option.upToFirstOccurrenceOf("=", false, false);
        }

        auto value = [&]() -> juce::String {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= args.size())
                throw InputError(option.toStdString() + " needs a value");
            // The next argument is taken whatever it looks like, even when it begins with a dash.
            // This moves the loop's own index, so value() must run at most once per option.
            return args[++i];
        };
        auto noValue = [&] {
            if (inlineValue)
                throw InputError(option.toStdString() + " takes no value");
        };

        // Saved before value() can advance the index, so the recorded position is that of the
        // option and not of its value.
        const int at = i;
        if (option == "-o" || option == "--output")
            options.outputPath = value();
        else if (option == "--bits")
        {
            const auto bits = value();
            if (bits == "16")
                options.format = SampleFormat::int16;
            else if (bits == "24")
                options.format = SampleFormat::int24;
            else if (bits == "32f")
                options.format = SampleFormat::float32;
            else
                throw InputError("--bits: " + quoted(bits).toStdString() + " is not one of 16, 24, 32f");
        }
        else if (option == "--rate")
            options.rate = integerArgument(option, value(), 8000, 384000);
        else if (option == "--block")
            options.blockSize = integerArgument(option, value(), 1, 65536);
        else if (option == "--channels")
            options.channels = integerArgument(option, value(), 1, 2);
        else if (option == "--length")
            options.length = numberArgument(option, value(), 0.0, kMaxLengthSeconds);
        else if (option == "--program")
            options.sound.push_back({SoundKind::program, value(), at});
        else if (option == "--preset")
            options.sound.push_back({SoundKind::preset, value(), at});
        else if (option == "--state")
            options.sound.push_back({SoundKind::state, value(), at});
        else if (option == "--set")
            options.sound.push_back({SoundKind::set, value(), at});
        else if (option == "--midi")
        {
            if (options.midiPath.isNotEmpty())
                throw InputError("--midi can be given only once");
            options.midiPath = value();
        }
        else if (option == "--note")
            options.notes.push_back(parseNote(value()));
        else if (option == "--list-presets" || option == "--list-params")
        {
            noValue();
            options.lists.push_back({option == "--list-presets" ? ListKind::presets : ListKind::params, at});
        }
        else if (option == "--save-state")
            options.saveStatePath = value();
        else if (option == "--bench")
        {
            noValue();
            options.bench = true;
        }
        else if (option == "-h" || option == "--help")
            options.help = true;
        else if (option.startsWith("-") && option != "-")
            throw InputError("unknown option " + quoted(option).toStdString() + " (see --help)");
        else
            throw InputError("unexpected argument " + quoted(option).toStdString() + " (see --help)");
    }

    // Checked after the loop so that it does not matter which of the two options came first.
    if (options.bench && options.outputPath.isNotEmpty())
        throw InputError("--bench writes no file; leave out -o");
    return options;
}

juce::File resolvePath(const juce::String& path)
{
    // getChildFile returns an absolute path as it is, so relative and absolute paths both work.
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

//==============================================================================
// Sound options resolved against a processor, so every bad name or value is
// reported before anything is rendered, printed or written.

struct ResolvedSound
{
    // The kind tells which of the fields below count: program for a program, state for saved
    // state, paramId and value for a set. The rest keep their defaults. A preset is stored as a
    // program, with its index already looked up.
    SoundKind kind = SoundKind::set;
    int argIndex = 0;
    int program = 0;
    juce::MemoryBlock state;
    juce::String paramId;
    // In the parameter's real units, or an index for a choice; applySound converts it to the 0..1
    // range.
    float value = 0.0f;
};

// IDs are compared exactly, including case. Parameter objects belong to one processor, so callers
// keep the ID and look it up again in each processor they apply it to. Returns null when nothing
// matches.
juce::RangedAudioParameter* findParameter(juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            if (ranged->getParameterID() == id)
                return ranged;
    return nullptr;
}

// Ignores case and blanks around the name. If two programs share a name, the one with the lowest
// index is chosen.
int findPreset(juce::AudioProcessor& processor, const juce::String& name)
{
    for (int i = 0; i < processor.getNumPrograms(); ++i)
        if (processor.getProgramName(i).equalsIgnoreCase(name.trim()))
            return i;
    throw InputError("--preset: no preset named " + quoted(name).toStdString() + " (see --list-presets)");
}

// Returns the raw bytes, not the XML decoded for the check, because setStateInformation expects
// the binary form.
juce::MemoryBlock readStateFile(const juce::String& path)
{
    const auto file = resolvePath(path);
    juce::MemoryBlock block;
    if (!file.existsAsFile() || !file.loadFileAsData(block))
        throw InputError("--state: cannot read " + file.getFullPathName().toStdString());
    // The processor silently ignores foreign state; a command line should not.
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), (int) block.getSize());
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase("Velour"))
        throw InputError("--state: " + file.getFullPathName().toStdString() + " is not a saved Velour state");
    return block;
}

// ID=VALUE in real units; a choice parameter takes its label (matched
// ignoring case) or, failing that, its index. Labels win because some of them
// look like indices: oct's "0" is index 2.
ResolvedSound resolvedAt(SoundKind kind, int argIndex)
{
    // Fills in what the kinds have in common; the caller then sets the fields that belong to its
    // kind.
    ResolvedSound resolved;
    resolved.kind = kind;
    resolved.argIndex = argIndex;
    return resolved;
}

// Checks one --set in full, but changes nothing in the processor. The value found is stored with
// the parameter's ID, so that applySound can use it on other processors too.
ResolvedSound resolveSet(juce::AudioProcessor& processor, const SoundOption& option)
{
    if (!option.text.contains("="))
        throw InputError("--set: " + quoted(option.text).toStdString() + " is not ID=VALUE");
    // Split at the first equals sign, and blanks around both halves are dropped, so "cutoff =
    // 2500" works as well.
    const auto id = option.text.upToFirstOccurrenceOf("=", false, false).trim();
    const auto text = option.text.fromFirstOccurrenceOf("=", false, false).trim();

    auto* parameter = findParameter(processor, id);
    if (parameter == nullptr)
        throw InputError("--set: no parameter with id " + quoted(id).toStdString() + " (see --list-params)");

    auto resolved = resolvedAt(SoundKind::set, option.argIndex);
    resolved.paramId = id;

    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(parameter))
    {
        const auto& labels = choice->choices;
        for (int k = 0; k < labels.size(); ++k)
            if (labels[k].equalsIgnoreCase(text))
            {
                resolved.value = (float) k;
                return resolved;
            }
        // Reached when no label matched. The valid indices run from 0 to one less than the number
        // of labels.
        const auto index = parseInteger(text);
        if (!index || *index < 0 || *index >= labels.size())
            throw InputError("--set: " + quoted(text).toStdString() + " is not a choice of " + id.toStdString() + " ("
                             + labels.joinIntoString(", ").toStdString() + ", or an index 0.."
                             + std::to_string(labels.size() - 1) + ")");
        resolved.value = (float) *index;
        return resolved;
    }

    // The value as --list-params shows it ("2.5 kHz", "30 %") or a plain
    // number in the parameter's own units.
    const int row = velour::paramIndex(id.toStdString());
    // The parameter table supplies the units for parsing. An ID that has no row there ends in the
    // same error as text that cannot be parsed.
    const auto value =
        row < 0 ? std::nullopt : velour::parseParamValue(velour::paramTable()[(size_t) row], text.toStdString());
    if (!value)
        throw InputError("--set: " + quoted(text).toStdString() + " is not a number (for " + id.toStdString() + ")");
    // Compared in single precision, the parameter's own: 0.001 typed for a
    // minimum of 0.001f is that minimum, not just below it.
    const auto& range = parameter->getNormalisableRange();
    if ((float) *value < range.start || (float) *value > range.end)
        throw InputError("--set: " + id.toStdString() + "=" + text.toStdString() + " is outside "
                         + juce::String(range.start).toStdString() + ".." + juce::String(range.end).toStdString());
    resolved.value = (float) *value;
    return resolved;
}

// Stops at the first bad option by throwing, before anything has been applied. Given --set,
// --program, --state and --preset in that order, the result runs program, preset, state, set.
std::vector<ResolvedSound> resolveSound(juce::AudioProcessor& processor, const std::vector<SoundOption>& options)
{
    std::vector<ResolvedSound> resolved;
    for (const auto& option : options)
    {
        switch (option.kind)
        {
            case SoundKind::program:
            {
                auto r = resolvedAt(SoundKind::program, option.argIndex);
                r.program = integerArgument("--program", option.text, 0, processor.getNumPrograms() - 1);
                resolved.push_back(r);
                break;
            }
            case SoundKind::preset:
            {
                // Recorded as a program, not as a preset, so that it shares the program rank in
                // the sort below. With both --program and --preset given, the one later on the
                // command line is applied last and decides.
                auto r = resolvedAt(SoundKind::program, option.argIndex);
                r.program = findPreset(processor, option.text);
                resolved.push_back(r);
                break;
            }
            case SoundKind::state:
            {
                auto r = resolvedAt(SoundKind::state, option.argIndex);
                r.state = readStateFile(option.text);
                resolved.push_back(r);
                break;
            }
            case SoundKind::set:
                resolved.push_back(resolveSet(processor, option));
                break;
        }
    }
    // Program and preset first (a preset is a program by name), then state,
    // then the individual sets; the sort is stable, so each group keeps the
    // command line's order.
    auto rank = [](const ResolvedSound& r) {
        // State comes after programs and before sets, so a single parameter can still be changed
        // on top of a loaded state.
        return r.kind == SoundKind::program ? 0 : r.kind == SoundKind::state ? 1 : 2;
    };
    std::stable_sort(resolved.begin(), resolved.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return resolved;
}

// Applies the resolved options that stood on the command line before
// `beforeArg`, the way the app would: programs and state through the
// processor, sets through the parameter objects.
void applySound(juce::AudioProcessor& processor, const std::vector<ResolvedSound>& sound, int beforeArg)
{
    for (const auto& s : sound)
    {
        // The list is sorted by rank, not by position, so an option that is too late may sit
        // between earlier ones. Hence the loop skips it instead of stopping.
        if (s.argIndex >= beforeArg)
            continue;
        switch (s.kind)
        {
            case SoundKind::program:
            case SoundKind::preset:
                processor.setCurrentProgram(s.program);
                break;
            case SoundKind::state:
                processor.setStateInformation(s.state.getData(), (int) s.state.getSize());
                break;
            case SoundKind::set:
                // Looked up by ID because this may be a different processor from the one the
                // option was checked against. The parameter object takes values from 0 to 1, hence
                // the conversion from real units.
                if (auto* parameter = findParameter(processor, s.paramId))
                    parameter->setValueNotifyingHost(parameter->convertTo0to1(s.value));
                break;
        }
    }
}

// Six significant digits hide the noise of single precision: 0.1f prints as 0.1, not 0.100000001.
// The longest such text is well under 32 characters.
juce::String formatNumber(float value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", (double) value);
    return text;
}

// Names come from the processor and categories from the preset table, matched by index. A program
// beyond the end of the table gets an empty category, so the line still has three tab-separated
// columns.
void listPresets(juce::AudioProcessor& processor)
{
    const auto& list = velour::presets();
    for (int i = 0; i < processor.getNumPrograms(); ++i)
    {
        const juce::String category = (size_t) i < list.size() ? list[(size_t) i].category : "";
        std::printf("%d\t%s\t%s\n", i, processor.getProgramName(i).toRawUTF8(), category.toRawUTF8());
    }
}

// Skips parameters that are not ranged, the same test findParameter makes, so the IDs printed are
// ones --set can look up. Default and current value are stored as 0..1 and converted to real units
// for printing.
void listParams(juce::AudioProcessor& processor)
{
    for (auto* p : processor.getParameters())
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(p);
        if (parameter == nullptr)
            continue;
        const auto& range = parameter->getNormalisableRange();
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", parameter->getParameterID().toRawUTF8(),
                    parameter->getName(256).toRawUTF8(), formatNumber(range.start).toRawUTF8(),
                    formatNumber(range.end).toRawUTF8(),
                    formatNumber(parameter->convertFrom0to1(parameter->getDefaultValue())).toRawUTF8(),
                    formatNumber(parameter->convertFrom0to1(parameter->getValue())).toRawUTF8(),
                    parameter->getCurrentValueAsText().toRawUTF8());
    }
}

//==============================================================================
// Notes and tempo.

struct TimedEvent
{
    // Counted from the start of the render; the render loop subtracts the block start to get the
    // offset inside a block.
    juce::int64 position;
    int order;  // ties at one sample: file events, then note-offs, then note-ons
    juce::MidiMessage message;
};

// The tempo holds from this position until the next entry in the list.
struct TempoChange
{
    juce::int64 position;
    double bpm;
};

struct Score
{
    std::vector<TimedEvent> events;  // sorted by position
    std::vector<TempoChange> tempo;  // empty without a MIDI file: the engine keeps its own tempo
    // Open renders start looking for silence here, so it covers the ends of notes and everything
    // in the MIDI file, including events that are not sent to the processor.
    juce::int64 lastEventPosition = 0;
};

juce::int64 toSamples(double seconds, double rate)
{
    // Notes, file events, tempo changes and render limits share this rounding to the nearest
    // sample, so equal times land on the same sample. For example, 0.0001 s at 44100 Hz is 4.41
    // and becomes 4.
    return (juce::int64) std::llround(seconds * rate);
}

// Adds the file's tempo map and channel messages to the score without sorting them; buildScore
// sorts once the --note events are in as well.
void readMidiFile(const juce::String& path, double rate, Score& score)
{
    const auto file = resolvePath(path);
    juce::FileInputStream stream(file);
    if (!file.existsAsFile() || !stream.openedOk())
        throw InputError("--midi: cannot read " + file.getFullPathName().toStdString());

    juce::MidiFile midi;
    // readFrom stores the file type here. The true passed to it asks JUCE to match up note-ons
    // with their note-offs.
    int fileType = -1;
    if (!midi.readFrom(stream, true, &fileType))
        throw InputError("--midi: " + file.getFullPathName().toStdString() + " is not a valid Standard MIDI File");
    if (fileType != 0 && fileType != 1)
        throw InputError("--midi: " + file.getFullPathName().toStdString() + " is a type " + std::to_string(fileType)
                         + " MIDI file; only types 0 and 1 can be played");

    // Ticks to seconds through the file's own tempo map (all tracks).
    midi.convertTimestampTicksToSeconds();

    // Collected after the conversion above, so the time stamps are already in seconds, as
    // toSamples needs them.
    juce::MidiMessageSequence tempoEvents;
    midi.findAllTempoEvents(tempoEvents);
    // A positive time format means ticks per quarter note. Files timed in SMPTE frames have a
    // negative one and no musical tempo, so their tempo list stays empty and the play head reports
    // none.
    if (midi.getTimeFormat() > 0)
    {
        // Makes the list begin at position 0. If the file sets a tempo at 0 too, the stable sort
        // puts it after this entry and it takes over at once.
        score.tempo.push_back({0, kMidiDefaultBpm});
        for (const auto* holder : tempoEvents)
        {
            // 0.5 s per quarter note gives 60 / 0.5 = 120 BPM. The test below also keeps zero out
            // of the division.
            const auto secondsPerQuarter = holder->message.getTempoSecondsPerQuarterNote();
            if (secondsPerQuarter > 0.0)
                score.tempo.push_back({toSamples(holder->message.getTimeStamp(), rate), 60.0 / secondsPerQuarter});
        }
    }

    for (int t = 0; t < midi.getNumTracks(); ++t)
        for (const auto* holder : *midi.getTrack(t))
        {
            const auto& message = holder->message;
            const auto position = toSamples(message.getTimeStamp(), rate);
            // Updated before the channel filter, so a trailing meta event such as the end of a
            // track still holds the render open until its time.
            score.lastEventPosition = std::max(score.lastEventPosition, position);
            // Only channel messages reach the processor; meta events and
            // system exclusive messages have done their work (tempo) or are
            // not for a synthesizer.
            if (message.getChannel() > 0)
                score.events.push_back({position, 0, message});
        }
}

// Joins both sources of notes in one list. With neither a file nor --note the score is empty,
// which is valid: the render is then whatever the plug-in makes without notes.
Score buildScore(const Options& options)
{
    Score score;
    if (options.midiPath.isNotEmpty())
        readMidiFile(options.midiPath, options.rate, score);

    for (const auto& note : options.notes)
    {
        const auto on = toSamples(note.start, options.rate);
        // Start and duration are added before rounding. Rounding them apart could put the end one
        // sample away from a note that starts at the same time, and the tie rule below would no
        // longer apply.
        const auto off = toSamples(note.start + note.duration, options.rate);
        score.events.push_back({on, 2, juce::MidiMessage::noteOn(1, note.note, (juce::uint8) note.velocity)});
        // A note that ends where another starts lets go first, so a repeated
        // note is retriggered, not cut; a note too short to last one sample
        // still ends after its own start.
        score.events.push_back({off, off > on ? 1 : 3, juce::MidiMessage::noteOff(1, note.note)});
        score.lastEventPosition = std::max(score.lastEventPosition, off);
    }

    std::stable_sort(score.events.begin(), score.events.end(), [](const auto& a, const auto& b) {
        // At 48000 Hz, a note from 0 to 2 s and the same note from 2 to 4 s meet at sample 96000,
        // where the off (order 1) comes before the on (order 2). Full ties keep insertion order,
        // so simultaneous file events stay in track order.
        return a.position != b.position ? a.position < b.position : a.order < b.order;
    });
    std::stable_sort(score.tempo.begin(), score.tempo.end(),
                     [](const auto& a, const auto& b) { return a.position < b.position; });
    return score;
}

// The host transport as the MIDI file describes it: playing from the start,
// with the tempo in force at the start of the current block.
class ScorePlayHead final : public juce::AudioPlayHead
{
public:
    // Keeps its own copy of the tempo list, which must be sorted and, unless empty, begin at
    // position 0, as buildScore leaves it.
    ScorePlayHead(const std::vector<TempoChange>& tempoIn, double rateIn) : tempo(tempoIn), rate(rateIn) {}

    // Must be called before each processBlock, or the plug-in is told the position of the block
    // before.
    void setBlockStart(juce::int64 sample) { blockStart = sample; }

    // Works the position out anew from the start on each call, so it holds no running sum that
    // could drift. Without a tempo list, tempo and quarter-note position stay unset.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples(blockStart);
        info.setTimeInSeconds((double) blockStart / rate);

        if (!tempo.empty())
        {
            // Quarter notes elapsed, segment by segment of constant tempo.
            double bpm = tempo.front().bpm;
            double ppq = 0.0;
            juce::int64 segmentStart = 0;
            for (const auto& change : tempo)
            {
                // A change exactly at the block start already counts. One inside the block waits
                // for the next block, so the tempo reported is constant within a block.
                if (change.position > blockStart)
                    break;
                ppq += (double) (change.position - segmentStart) / rate * bpm / 60.0;
                segmentStart = change.position;
                bpm = change.bpm;
            }
            // Adds the unfinished last segment. At 48000 Hz, with 120 BPM from 0 and 60 BPM from
            // sample 96000, a block at 144000 gets 2 s * 2 = 4 quarters from the loop and 1 s * 1
            // = 1 here, so 5 in total at 60 BPM.
            ppq += (double) (blockStart - segmentStart) / rate * bpm / 60.0;
            info.setBpm(bpm);
            info.setPpqPosition(ppq);
        }
        return info;
    }

private:
    std::vector<TempoChange> tempo;
    double rate;
    juce::int64 blockStart = 0;
};

//==============================================================================
// Output.

// Writes into a temporary sibling and renames it over the target only when
// everything succeeded; the temporary file goes away with this object.
class AtomicOutput
{
public:
    // Creates the temporary file at once, so a path that cannot be written fails here and not
    // after a long render. The two directory checks come first to give a more exact message than a
    // failed open would.
    AtomicOutput(const juce::String& option, const juce::String& path)
        : target(resolvePath(path)), temp(target, juce::TemporaryFile::useHiddenFile)
    {
        const auto where = option.toStdString() + ": cannot write " + target.getFullPathName().toStdString();
        const auto dir = target.getParentDirectory();
        if (target.isDirectory())
            throw InputError(where + " (it is a directory)");
        if (!dir.isDirectory())
            throw InputError(where + " (no directory " + dir.getFullPathName().toStdString() + ")");
        stream = temp.getFile().createOutputStream();
        if (stream == nullptr || stream->failedToOpen())
            throw InputError(where + " (permission denied?)");
    }

    // The stream, for a writer that takes it over.
    std::unique_ptr<juce::FileOutputStream> takeStream() { return std::move(stream); }
    // Valid until takeStream or commit is called; after either one there is no stream left to
    // refer to.
    juce::FileOutputStream& getStream() { return *stream; }

    void commit(const juce::String& option)
    {
        // Closes the file so that buffered bytes reach it before the rename. If takeStream handed
        // the stream on, this does nothing, and its new owner must have closed it already.
        stream.reset();
        if (!temp.overwriteTargetFileWithTemporary())
            throw InputError(option.toStdString() + ": cannot write " + target.getFullPathName().toStdString());
    }

    juce::String describe() const { return target.getFullPathName(); }

private:
    juce::File target;
    // Declared after target, from which it is built, and before stream. Members are destroyed in
    // reverse order, so the stream is closed before the temporary file is deleted.
    juce::TemporaryFile temp;
    std::unique_ptr<juce::FileOutputStream> stream;
};

class WavOutput
{
public:
    WavOutput(const juce::String& path, double rate, int channels, SampleFormat format) : file("-o", path)
    {
        // JUCE writes 32-bit WAV files as floating point, so the depth alone selects the format.
        const int bits = format == SampleFormat::int16 ? 16 : format == SampleFormat::int24 ? 24 : 32;
        auto stream = file.takeStream();
        juce::WavAudioFormat wav;
        // No metadata: a render depends only on its options, byte for byte.
        writer.reset(wav.createWriterFor(stream.get(), rate, (unsigned int) channels, bits, {}, 0));
        // The writer owns the stream only if it was created. On failure the unique_ptr still holds
        // the stream and frees it as the exception leaves, so release() has to come after this
        // test.
        if (writer == nullptr)
            throw InputError("-o: cannot create a WAV writer for " + file.describe().toStdString());
        stream.release();  // the writer owns it now
    }

    void write(const juce::AudioBuffer<float>& buffer, int numSamples)
    {
        // Takes samples from the start of the buffer; numSamples may be smaller than the buffer
        // when the end of a render is trimmed.
        if (numSamples > 0 && !writer->writeFromAudioSampleBuffer(buffer, 0, numSamples))
            throw InputError("-o: cannot write " + file.describe().toStdString() + " (disk full?)");
    }

    // Call it once, after the last write, because the writer is gone afterwards. If it is not
    // reached, the temporary file is removed and the target stays as it was.
    void commit()
    {
        // The result is kept and tested after the reset, so the writer is closed in either case
        // and a failed flush stops the rename.
        const bool flushed = writer->flush();
        writer.reset();  // writes the final header and closes the stream
        if (!flushed)
            throw InputError("-o: cannot write " + file.describe().toStdString() + " (disk full?)");
        file.commit("-o");
    }

private:
    AtomicOutput file;
    // Declared after file so that it is destroyed first, closing the stream before the temporary
    // file goes away.
    std::unique_ptr<juce::AudioFormatWriter> writer;
};

// A one-line progress bar on stderr, only on a terminal and only for renders
// that last long enough to be worth watching.
class Progress
{
public:
    Progress() : enabled(::isatty(STDERR_FILENO) == 1), started(Clock::now()) {}

    // Clears the line when an exception ends the render too, so the error message starts on a
    // clean line.
    ~Progress() { finish(); }

    // `total` is 0 while the end is not known yet (the tail of an open render).
    void update(juce::int64 done, juce::int64 total, double rate)
    {
        if (!enabled)
            return;
        const auto now = Clock::now();
        // Nothing is drawn in the first second, and after that at most ten times a second, so
        // short blocks do not flood the terminal.
        if (now - started < std::chrono::seconds(1) || now - lastDraw < std::chrono::milliseconds(100))
            return;
        lastDraw = now;

        constexpr int kWidth = 30;
        char bar[kWidth + 1];
        if (total > 0)
        {
            // Integer division rounds down: 24000 of 96000 samples fill 7 of the 30 places.
            // Multiplying first keeps the fraction from being lost.
            const int filled = (int) std::min<juce::int64>(kWidth, done * kWidth / total);
            for (int i = 0; i < kWidth; ++i)
                bar[i] = i < filled ? '#' : '.';
            bar[kWidth] = '\0';
            std::fprintf(stderr, "\r[%s] %3d%%  %.1f s of %.1f s", bar, (int) (100 * done / total), (double) done / rate,
                         (double) total / rate);
        }
        else
        {
            std::fprintf(stderr, "\r[tail: waiting for silence]  %.1f s", (double) done / rate);
        }
        std::fflush(stderr);
        drawn = true;
    }

    void finish()
    {
        // Goes back to the start of the line and erases it. The flag makes a second call harmless,
        // which matters because both the render and the destructor call this.
        if (drawn)
            std::fprintf(stderr, "\r\033[K");
        drawn = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool enabled;
    bool drawn = false;
    Clock::time_point started;
    Clock::time_point lastDraw {};
};

//==============================================================================
// The render loop.

struct BenchFigures
{
    // One entry per processBlock call, without the time for filling the buffer or writing the
    // file. totalSeconds covers the whole loop, so it is larger than the sum of these.
    std::vector<double> blockSeconds;
    double totalSeconds = 0.0;
};

// Takes its list by value because it sorts it. Uses the nearest rank, so the result is a time that
// was really measured: for 5 values, 0.5 gives ceil(2.5) - 1 = 2, the middle one, and 1.0 gives
// the largest. The fraction must be above 0.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = (size_t) std::ceil(fraction * (double) values.size()) - 1;
    return values[std::min(index, values.size() - 1)];
}

// Renders the score and returns the number of frames produced. Writes them to
// `output` when given; records block timings when `bench` is given.
juce::int64 render(juce::AudioProcessor& processor, const Options& options, const Score& score, WavOutput* output,
                   BenchFigures* bench)
{
    const double rate = options.rate;
    const int block = options.blockSize;
    ScorePlayHead playHead(score.tempo, rate);
    // The processor keeps just a pointer to this local object, which is why it is set back to null
    // before the function returns.
    processor.setPlayHead(&playHead);

    // With --length the end is known; otherwise it is found from the output.
    const juce::int64 fixedLength = options.length ? toSamples(*options.length, rate) : -1;
    // With a last event at 2 s and a rate of 48000 Hz, an open render may reach 96000 + 2880000 =
    // 2976000 samples.
    const juce::int64 maxLength =
        fixedLength >= 0 ? fixedLength : score.lastEventPosition + toSamples(kMaxTailSeconds, rate);
    const juce::int64 silenceNeeded = toSamples(kSilenceSeconds, rate);
    // -90 dB is a gain of about 0.0000316, compared below with absolute sample values.
    const float silenceLevel = (float) juce::Decibels::decibelsToGain(kSilenceDbfs);

    juce::AudioBuffer<float> buffer(options.channels, block);
    juce::MidiBuffer midi;
    Progress progress;
    // Moves forward through the sorted events across blocks, so each event is sent at most once.
    // It relies on the order buildScore set up.
    size_t nextEvent = 0;
    juce::int64 silentRun = 0;
    juce::int64 frames = 0;
    bool tailCut = false;
    // A length of zero skips the loop, so the plug-in is not run and the file has no samples.
    bool finished = maxLength == 0;

    const auto renderStarted = std::chrono::steady_clock::now();
    for (juce::int64 start = 0; !finished; start += block)
    {
        // Throwing, not returning, unwinds the callers, so the WAV file is not committed and its
        // temporary file is removed.
        if (interrupted)
            throw InputError("interrupted");

        // A fixed length shortens the last block: 1000 samples in blocks of 512 are rendered as
        // 512 and 488. An open render runs full blocks and trims the last one afterwards through
        // keep.
        const int n = fixedLength >= 0 ? (int) std::min<juce::int64>(block, fixedLength - start) : block;
        // The last argument lets the buffer shrink without a new allocation. Old content is not
        // kept, so it is cleared next.
        buffer.setSize(options.channels, n, false, false, true);
        buffer.clear();
        midi.clear();
        while (nextEvent < score.events.size() && score.events[nextEvent].position < start + n)
        {
            const auto& event = score.events[nextEvent++];
            // The processor wants offsets inside the block: with blocks of 512, an event at sample
            // 1000 goes into the second block at offset 488.
            midi.addEvent(event.message, (int) (event.position - start));
        }
        playHead.setBlockStart(start);

        const auto blockStarted = std::chrono::steady_clock::now();
        processor.processBlock(buffer, midi);
        if (bench != nullptr)
            bench->blockSeconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - blockStarted).count());

        // How many samples of this block belong to the result. It drops below n only when an open
        // render ends inside the block.
        int keep = n;
        if (fixedLength >= 0)
            finished = start + n >= fixedLength;
        else
        {
            // Count the silent samples after the last event; stop on the
            // sample that completes the silent stretch.
            for (int i = 0; i < n && !finished; ++i)
            {
                const juce::int64 position = start + i;
                // Silence before the last event does not count, so a long rest in the score cannot
                // end the render.
                if (position < score.lastEventPosition)
                    continue;
                float peak = 0.0f;
                for (int c = 0; c < options.channels; ++c)
                    peak = std::max(peak, std::abs(buffer.getSample(c, i)));
                // The loudest channel decides, so the sound must have faded in each of them. If
                // the output is quiet from sample 100000 on at 48000 Hz, the count reaches 24000
                // at sample 123999 and the render has 124000 frames.
                silentRun = peak < silenceLevel ? silentRun + 1 : 0;
                if (silentRun >= silenceNeeded || position + 1 >= maxLength)
                {
                    keep = i + 1;
                    finished = true;
                    // Stays false if the silence is complete just as the limit is reached, so the
                    // message appears only when sound was really cut off.
                    tailCut = silentRun < silenceNeeded;
                }
            }
            if (!finished && start + n >= maxLength)
            {
                keep = (int) (maxLength - start);
                finished = true;
                tailCut = true;
            }
        }

        if (output != nullptr)
            output->write(buffer, keep);
        frames += keep;

        // While events are still to come, an open render shows its progress towards the last one;
        // after that the zero switches the display to waiting for silence.
        const juce::int64 knownTotal = fixedLength >= 0 ? fixedLength
                                     : start + n < score.lastEventPosition ? score.lastEventPosition
                                                                           : 0;
        progress.update(start + n, knownTotal, rate);
    }
    if (bench != nullptr)
        bench->totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - renderStarted).count();

    // Clears the progress line before the message below is printed on the same terminal.
    progress.finish();
    processor.setPlayHead(nullptr);
    if (tailCut)
        std::fprintf(stderr, "%s: the sound had not died away %.0f s after the last event; the render stops there\n",
                     kToolName, kMaxTailSeconds);
    return frames;
}

std::unique_ptr<juce::AudioProcessor> makeProcessor(int channels)
{
    // Builds a fresh instance on each call, so a list can be shown from a clean start without
    // touching the processor that renders.
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    if (channels == 1)
    {
        // One mono output and no inputs, set before prepareToPlay as JUCE requires. A refusal is
        // not the user's mistake, so it is a plain runtime_error and ends with status 1. For two
        // channels the plug-in's default layout is kept.
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add(juce::AudioChannelSet::mono());
        if (!processor->setBusesLayout(layout))
            throw std::runtime_error("the plug-in refused a mono output");
    }
    return processor;
}

// The order matters: the options, the sound and the score are checked first, then the outputs are
// opened, then lists are printed and files written. A bad argument is therefore reported before
// any output.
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

    auto processor = makeProcessor(options.channels);
    const auto sound = resolveSound(*processor, options.sound);
    const auto score = buildScore(options);

    // Open every output before any work, so a bad path fails at once.
    std::unique_ptr<WavOutput> wav;
    if (options.outputPath.isNotEmpty())
        wav = std::make_unique<WavOutput>(options.outputPath, options.rate, options.channels, options.format);
    std::unique_ptr<AtomicOutput> stateFile;
    if (options.saveStatePath.isNotEmpty())
        stateFile = std::make_unique<AtomicOutput>("--save-state", options.saveStatePath);

    // Each list shows what the options before it make of a fresh plug-in.
    for (const auto& list : options.lists)
    {
        // A new processor for each list, because the options apply up to a different point for
        // each one. With --list-params --preset X --list-params, the first list shows the defaults
        // and the second the preset.
        auto snapshot = makeProcessor(options.channels);
        applySound(*snapshot, sound, list.argIndex);
        if (list.kind == ListKind::presets)
            listPresets(*snapshot);
        else
            listParams(*snapshot);
    }
    // Stdout may be buffered while stderr is not; flushing here keeps the lists ahead of later
    // messages when both go to the same place.
    std::fflush(stdout);

    // The argument count is larger than any recorded position, so here the options after the last
    // list apply as well.
    applySound(*processor, sound, args.size());

    if (stateFile != nullptr)
    {
        // Taken before any note is played, so the saved state holds what the sound options set and
        // nothing the render might change.
        juce::MemoryBlock state;
        processor->getStateInformation(state);
        auto& stream = stateFile->getStream();
        const bool written = stream.write(state.getData(), state.getSize());
        // The stream buffers, so a full disk may not show until the flush; the status is therefore
        // tested after it.
        stream.flush();
        if (!written || stream.getStatus().failed())
            throw InputError("--save-state: cannot write " + stateFile->describe().toStdString());
        stateFile->commit("--save-state");
    }

    if (!rendering)
        return 0;

    if (options.bench && score.events.empty())
        std::fprintf(stderr, "%s: no notes given; the benchmark renders silence\n", kToolName);

    // A benchmark runs the plug-in in real-time mode, so its timings reflect live playing. A
    // render to a file tells it that it may take longer. Both this and the rate are set before
    // prepareToPlay, where a plug-in sets itself up.
    processor->setNonRealtime(!options.bench);
    // prepareToPlay does not store these values in the base class, so a host sets them first for
    // getSampleRate and getBlockSize to be right.
    processor->setRateAndBufferSizeDetails(options.rate, options.blockSize);
    processor->prepareToPlay(options.rate, options.blockSize);

    BenchFigures figures;
    const auto frames = render(*processor, options, score, wav.get(), options.bench ? &figures : nullptr);
    processor->releaseResources();

    // Reached only when the whole render succeeded; this is the step that puts the file in its
    // place.
    if (wav != nullptr)
        wav->commit();

    if (options.bench)
    {
        const double audioSeconds = (double) frames / options.rate;
        // The time one block lasts when played: 512 samples at 48000 Hz are 10.667 ms. A block
        // that takes longer to compute could not keep up live.
        const double blockBudgetMs = 1000.0 * options.blockSize / options.rate;
        // The guard avoids dividing by zero. 2 s of audio rendered in 0.04 s prints as 50.0x.
        std::printf("realtime: %.1fx\n", figures.totalSeconds > 0.0 ? audioSeconds / figures.totalSeconds : 0.0);
        std::printf("rendered: %.2f s of audio in %.3f s, %zu blocks of %d samples at %g Hz\n", audioSeconds,
                    figures.totalSeconds, figures.blockSeconds.size(), options.blockSize, options.rate);
        std::printf("block: median %.3f ms, p99 %.3f ms, max %.3f ms (budget %.3f ms)\n",
                    1000.0 * percentile(figures.blockSeconds, 0.5), 1000.0 * percentile(figures.blockSeconds, 0.99),
                    1000.0 * percentile(figures.blockSeconds, 1.0), blockBudgetMs);
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Sets up JUCE's message system. Declared first so that it outlives the processors created
    // inside run.
    juce::ScopedJuceInitialiser_GUI juceInit;
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    juce::StringArray args;
    // Starts at 1 to leave out the program name, so the recorded positions count from the first
    // real argument.
    for (int i = 1; i < argc; ++i)
        args.add(juce::String::fromUTF8(argv[i]));

    try
    {
        return run(args);
    }
    catch (const InputError& error)
    {
        // Pushes out lists already printed, so that the error follows them when both streams share
        // a terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kToolName, error.what());
        // 130 is the shell's convention for a program ended by Ctrl-C, 128 plus signal number 2;
        // it is used for SIGTERM as well, since the flag does not tell them apart. InputError
        // derives from std::exception, so its handler has to stand before the general one.
        return interrupted ? 130 : 2;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s: %s\n", kToolName, error.what());
        return 1;
    }
}
