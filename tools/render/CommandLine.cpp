// Reading velour-render's command line: one table row an option, and the
// readers of the values that are wrong in themselves (note names, sample
// formats, numbers out of range).

#include "CommandLine.h"

#include "Arguments.h"

#include <functional>
#include <optional>

namespace velour::render
{

// Turns the argument list into an Options value or throws InputError. parseCommandLine walks the
// arguments, wraps each option in an Argument that can fetch its value, and looks the name up in
// the table behind optionRules, whose reader stores the result in Options. Sound options and list
// requests are only collected here, with their position on the command line, so that they can be
// applied later in the right order. The text below repeats ranges and defaults by hand, so it must
// change together with the table and the default values.
const char* const kUsage =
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
program, preset, state, source file, then every --set in its own order)
  --program N            factory program by index (see --list-presets)
  --preset NAME          factory program by name, ignoring case
  --state FILE           a saved state as the app writes it, with the player's
                         own sound if it carries one
  --source-file FILE     play FILE (WAV, AIFF, FLAC, Ogg Vorbis or MP3; its
                         first minute) in place of the built-in source; it
                         replaces a sound the state carries, and --save-state
                         stores it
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

namespace
{

// A MIDI note number or a note name in scientific pitch notation (C4 = 60,
// so C-1 = 0 and G9 = 127).
int parseNoteNumber(const juce::String& text)
{
    // Numbers come first; only text that is not a whole number is tried as a name.
    if (const auto number = readWholeNumber(text))
    {
        if (*number < 0 || *number > 127)
            throw InputError("--note: note " + text + " is outside 0..127");
        return *number;
    }

    const auto notANote = [&] {
        return InputError("--note: " + quoted(text) + " is not a note number or name (like C4 or F#3)");
    };
    // Semitones above C, indexed by the letter minus 'A'. Octave numbers change at C, which is why
    // A and B are 9 and 11 and not negative.
    static const int kPitchClass[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    const auto upper = text.trim().toUpperCase();
    const auto letter = upper[0];
    if (upper.length() < 2 || letter < 'A' || letter > 'G')
        throw notANote();

    int pitchClass = kPitchClass[letter - 'A'];
    int i = 1;
    // Upper-casing turns a flat sign into a second B: "Bb3" becomes "BB3", where the first B gives
    // 11 and the second lowers it to 10, so the note is (3 + 1) * 12 + 10 = 58.
    if (upper[i] == '#')
        ++pitchClass, ++i;
    else if (upper[i] == 'B')
        --pitchClass, ++i;

    // The octave is digits with an optional minus; readWholeNumber alone
    // would also take "4.0", "4e0", "+4" or " 4".
    const auto octave = readWholeNumber(upper.substring(i));
    if (!octave || upper.substring(i).containsAnyOf(".eE+ "))
        throw notANote();
    // The pitch class may be -1 or 12 by now, and the sum still comes out right without wrapping:
    // Cb4 is 60 - 1 = 59 and B#3 is 48 + 12 = 60. The range can therefore be judged only on the
    // sum: G9 is 127, but G#9 is 128 and Cb-1 is -1, and both are refused.
    const int note = (*octave + 1) * 12 + pitchClass;
    if (note < 0 || note > 127)
        throw InputError("--note: " + text + " is outside C-1..G9");
    return note;
}

NoteOption parseNote(const juce::String& text)
{
    // "C4:100:0.5:1" splits into four parts. An empty text gives no parts and ":100" an empty
    // first one; both are refused below.
    const auto parts = juce::StringArray::fromTokens(text, ":", "");
    if (parts.size() < 1 || parts.size() > 4 || parts[0].isEmpty())
        throw InputError("--note: " + quoted(text) + " is not NOTE[:VEL[:START[:DUR]]]");

    // Parts left out at the end keep the defaults of NoteOption.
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

SampleFormat parseFormat(const juce::String& bits)
{
    // The text is compared exactly, so "32F" or "24.0" is refused.
    if (bits == "16")
        return SampleFormat::int16;
    if (bits == "24")
        return SampleFormat::int24;
    if (bits == "32f")
        return SampleFormat::float32;
    throw InputError("--bits: " + quoted(bits) + " is not one of 16, 24, 32f");
}

// One option while it is read: its name as given, and its value, taken from
// "--name=value" or from the next argument only when the option asks for it.
class Argument
{
public:
    // `at` is declared before `index` and so is initialised first; it must read the parameter, not
    // the member.
    Argument(const juce::StringArray& argsIn, int& indexIn) : at(indexIn), args(argsIn), index(indexIn)
    {
        name = args[index];
        // The split is at the first "=", so "--set=cutoff=2500" gives the name "--set" and the
        // value "cutoff=2500". The short form is not split: "-o=x" stays whole and matches no
        // rule.
        if (name.startsWith("--") && name.contains("="))
        {
            inlineValue = name.fromFirstOccurrenceOf("=", false, false);
            name = name.upToFirstOccurrenceOf("=", false, false);
        }
    }

    // Call this at most once per option: without an inline value, each call consumes another
    // argument. The next argument is taken as it stands, even if it begins with a dash.
    juce::String value()
    {
        if (inlineValue)
            return *inlineValue;
        if (index + 1 >= args.size())
            throw InputError(name + " needs a value");
        return args[++index];
    }

    // Readers of plain switches call this so that "--bench=1" is an error and its value is not
    // silently dropped.
    void noValue() const
    {
        if (inlineValue)
            throw InputError(name + " takes no value");
    }

    juce::String name;
    const int at;  // the option's position on the command line

private:
    const juce::StringArray& args;
    // Refers to the loop counter of parseCommandLine, so a value taken here is skipped by the
    // loop.
    int& index;
    std::optional<juce::String> inlineValue;
};

using Reader = std::function<void(Options&, Argument&)>;

// Ties the spellings of one option to the function that reads it; a new option needs a row in
// optionRules and its line in the help text.
struct OptionRule
{
    std::vector<juce::String> names;
    Reader read;
};

// Makes a reader that stores the value unparsed. Repeated options are all kept, in the order
// given. `at` stays on the option itself even after value() has moved the index on.
Reader collectsSound(SoundKind kind)
{
    return [kind](Options& o, Argument& a) { o.sound.push_back({kind, a.value(), a.at}); };
}

// Keeps the position of the list option, since the list reflects only the sound options that stand
// before it.
Reader asksForList(ListKind kind)
{
    return [kind](Options& o, Argument& a) {
        a.noValue();
        o.lists.push_back({kind, a.at});
    };
}

const std::vector<OptionRule>& optionRules()
{
    // Built on the first call and constant from then on, so the pointers findRule hands out stay
    // valid. Options that assign a single field, such as --rate, let the last one given win;
    // --note and the sound options add to a list.
    static const std::vector<OptionRule> rules = {
        {{"-o", "--output"}, [](Options& o, Argument& a) { o.outputPath = a.value(); }},
        {{"--bits"}, [](Options& o, Argument& a) { o.format = parseFormat(a.value()); }},
        {{"--rate"}, [](Options& o, Argument& a) { o.render.rate = integerArgument(a.name, a.value(), 8000, 384000); }},
        {{"--block"},
         [](Options& o, Argument& a) { o.render.blockSize = integerArgument(a.name, a.value(), 1, 65536); }},
        {{"--channels"}, [](Options& o, Argument& a) { o.render.channels = integerArgument(a.name, a.value(), 1, 2); }},
        {{"--length"},
         [](Options& o, Argument& a) { o.render.length = numberArgument(a.name, a.value(), 0.0, kMaxLengthSeconds); }},
        {{"--program"}, collectsSound(SoundKind::program)},
        {{"--preset"}, collectsSound(SoundKind::preset)},
        {{"--state"}, collectsSound(SoundKind::state)},
        {{"--source-file"}, collectsSound(SoundKind::sourceFile)},
        {{"--set"}, collectsSound(SoundKind::set)},
        {{"--midi"},
         [](Options& o, Argument& a) {
             // Checked before the value is read, so a second --midi is refused whatever follows
             // it.
             if (o.midiPath.isNotEmpty())
                 throw InputError("--midi can be given only once");
             o.midiPath = a.value();
         }},
        {{"--note"}, [](Options& o, Argument& a) { o.notes.push_back(parseNote(a.value())); }},
        {{"--list-presets"}, asksForList(ListKind::presets)},
        {{"--list-params"}, asksForList(ListKind::params)},
        {{"--save-state"}, [](Options& o, Argument& a) { o.saveStatePath = a.value(); }},
        {{"--bench"},
         [](Options& o, Argument& a) {
             a.noValue();
             o.bench = true;
         }},
        // Asking for help never fails, not even as --help=anything.
        {{"-h", "--help"}, [](Options& o, Argument&) { o.help = true; }},
    };
    return rules;
}

// Matches the whole name, case included; returns null when no rule has it.
const OptionRule* findRule(const juce::String& name)
{
    for (const auto& rule : optionRules())
        for (const auto& ruleName : rule.names)
            if (ruleName == name)
                return &rule;
    return nullptr;
}

}  // namespace

Options parseCommandLine(const juce::StringArray& args)
{
    Options options;
    for (int i = 0; i < args.size(); ++i)
    {
        // With "--rate 44100 --bench", value() moves i from 0 to 1 and the loop's own increment
        // then lands on --bench.
        Argument argument(args, i);
        const auto* rule = findRule(argument.name);
        if (rule == nullptr)
        {
            // Both cases fail; they differ only in the message. A lone "-" counts as a stray
            // argument, not as an option.
            if (argument.name.startsWith("-") && argument.name != "-")
                throw InputError("unknown option " + quoted(argument.name) + " (see --help)");
            throw InputError("unexpected argument " + quoted(argument.name) + " (see --help)");
        }
        rule->read(options, argument);
    }

    // Checked after the loop, so the two options clash in either order.
    if (options.bench && options.outputPath.isNotEmpty())
        throw InputError("--bench writes no file; leave out -o");
    return options;
}

}  // namespace velour::render
