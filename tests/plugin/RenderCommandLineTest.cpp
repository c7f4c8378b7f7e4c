// velour-render's command line in-process: what each argument list parses to,
// or the exact one-line error it gives.

#include "RenderTestSupport.h"

#include <optional>

using namespace velour::render;
using namespace velour::test;

namespace
{

// Returns the message of an InputError, or a marker when the arguments were accepted, so a list
// that wrongly parses shows up as "(parsed)" in the mismatch. Another type of exception is not
// caught here and fails the test.
std::string parseError(const std::vector<std::string>& args)
{
    try
    {
        parseCommandLine(toStringArray(args));
    }
    catch (const InputError& error)
    {
        return error.what();
    }
    return "(parsed)";
}

}  // namespace

// The full text is compared, so wording is part of the contract. A value that cannot be read is
// quoted in the message, as in '2s' is not a number; one that is readable but out of range appears
// bare and as typed, as in 1e9 is outside 8000..384000.
TEST(RenderCommandLine, WrongArgumentsGiveOneExactMessage)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string error;
    };
    // Some pairs show which check comes first. 1e9 is a whole number, so it fails on range, while
    // 44100.5 fails before its range matters; 1e999 does not fit a double and counts as no number.
    // "-1" after --length is taken as its value, not as an option. Note names run from C-1 = 0 to
    // G9 = 127, so G#9 would be 128 and Cb-1 would be -1. In "C4:100:0:-1" the message names the
    // duration, the field at fault.
    const std::vector<Case> cases = {
        {{"--frobnicate", "-o", "out.wav"}, "unknown option '--frobnicate' (see --help)"},
        {{"--frob=1"}, "unknown option '--frob' (see --help)"},
        // Only long options take "=VALUE".
        {{"-o=out.wav"}, "unknown option '-o=out.wav' (see --help)"},
        {{"out.wav"}, "unexpected argument 'out.wav' (see --help)"},
        {{"-"}, "unexpected argument '-' (see --help)"},
        {{"-o"}, "-o needs a value"},
        {{"--note", "C4", "--set"}, "--set needs a value"},
        {{"--bench=1"}, "--bench takes no value"},
        {{"--list-params=yes"}, "--list-params takes no value"},
        {{"--bench", "-o", "out.wav"}, "--bench writes no file; leave out -o"},
        {{"--bits", "12"}, "--bits: '12' is not one of 16, 24, 32f"},
        {{"--bits", "32"}, "--bits: '32' is not one of 16, 24, 32f"},
        {{"--rate", "fast"}, "--rate: 'fast' is not a whole number"},
        {{"--rate", "44100.5"}, "--rate: '44100.5' is not a whole number"},
        {{"--rate", "0x1p3"}, "--rate: '0x1p3' is not a whole number"},
        {{"--rate", "1e9"}, "--rate: 1e9 is outside 8000..384000"},
        {{"--rate=4000"}, "--rate: 4000 is outside 8000..384000"},
        {{"--block", "0"}, "--block: 0 is outside 1..65536"},
        {{"--channels", "3"}, "--channels: 3 is outside 1..2"},
        {{"--length", "2s"}, "--length: '2s' is not a number"},
        {{"--length", "inf"}, "--length: 'inf' is not a number"},
        {{"--length", "1e999"}, "--length: '1e999' is not a number"},
        {{"--length", "1,5"}, "--length: '1,5' is not a number"},
        {{"--length", "-1"}, "--length: -1 is outside 0..3600"},
        {{"--length", "3600.5"}, "--length: 3600.5 is outside 0..3600"},
        {{"--note", "H4"}, "--note: 'H4' is not a note number or name (like C4 or F#3)"},
        {{"--note", "C"}, "--note: 'C' is not a note number or name (like C4 or F#3)"},
        {{"--note", "C4.5"}, "--note: 'C4.5' is not a note number or name (like C4 or F#3)"},
        {{"--note", "C+4"}, "--note: 'C+4' is not a note number or name (like C4 or F#3)"},
        {{"--note", "C1e1"}, "--note: 'C1e1' is not a note number or name (like C4 or F#3)"},
        {{"--note", "G#9"}, "--note: G#9 is outside C-1..G9"},
        {{"--note", "Cb-1"}, "--note: Cb-1 is outside C-1..G9"},
        {{"--note", "128"}, "--note: note 128 is outside 0..127"},
        {{"--note", "-1"}, "--note: note -1 is outside 0..127"},
        {{"--note", ""}, "--note: '' is not NOTE[:VEL[:START[:DUR]]]"},
        {{"--note", ":100"}, "--note: ':100' is not NOTE[:VEL[:START[:DUR]]]"},
        {{"--note", "C4:1:2:3:4"}, "--note: 'C4:1:2:3:4' is not NOTE[:VEL[:START[:DUR]]]"},
        {{"--note", "C4:0"}, "--note velocity: 0 is outside 1..127"},
        {{"--note", "C4:99.5"}, "--note velocity: '99.5' is not a whole number"},
        {{"--note", "C4:100:x"}, "--note start: 'x' is not a number"},
        {{"--note", "C4:100:0:-1"}, "--note duration: -1 is outside 0..3600"},
        // A second file is refused before its missing value is noticed.
        {{"--midi", "a.mid", "--midi", "b.mid"}, "--midi can be given only once"},
        {{"--midi", "a.mid", "--midi"}, "--midi can be given only once"},
    };
    // The joined arguments are printed on failure, as the table is long and its rows have no
    // names.
    for (const auto& c : cases)
        EXPECT_EQ(parseError(c.args), c.error) << joined(c.args);
}

TEST(RenderCommandLine, OutputAndRenderSettings)
{
    struct Case
    {
        std::vector<std::string> args;
        SampleFormat format;
        double rate;
        int block;
        int channels;
        // Empty when no --length is given, which is different from a length of 0: without a length
        // the render runs on until its tail has ended or is cut.
        std::optional<double> length;
    };
    // The empty list in the first row pins the defaults: 24 bits, 48000 Hz, blocks of 512, two
    // channels and no length. The other rows show that blanks around a number are ignored, that
    // 2.205e4 is accepted as the whole number 22050, that a leading point or plus sign is fine,
    // and that both ends of a range are allowed. When --length is repeated the last one wins, so 0
    // and then 3600 gives 3600.
    const std::vector<Case> cases = {
        {{}, SampleFormat::int24, 48000.0, 512, 2, std::nullopt},
        {{"--bits", "16", "--rate", "44100"}, SampleFormat::int16, 44100.0, 512, 2, std::nullopt},
        {{"--bits=32f", "--rate=8000", "--block=1"}, SampleFormat::float32, 8000.0, 1, 2, std::nullopt},
        {{"--rate", " 384000 ", "--block", "65536", "--channels", "1"}, SampleFormat::int24, 384000.0, 65536, 1,
         std::nullopt},
        {{"--rate", "2.205e4", "--length", ".25"}, SampleFormat::int24, 22050.0, 512, 2, 0.25},
        {{"--length", "0", "--length", "3600"}, SampleFormat::int24, 48000.0, 512, 2, 3600.0},
        {{"--length", "+1.5e0"}, SampleFormat::int24, 48000.0, 512, 2, 1.5},
    };
    for (const auto& c : cases)
    {
        // Adds the arguments to each failure in this pass, since the checks below name just a
        // field.
        SCOPED_TRACE(joined(c.args));
        const auto options = parseCommandLine(toStringArray(c.args));
        EXPECT_TRUE(options.format == c.format);
        EXPECT_EQ(options.render.rate, c.rate);
        EXPECT_EQ(options.render.blockSize, c.block);
        EXPECT_EQ(options.render.channels, c.channels);
        EXPECT_EQ(options.render.length, c.length);
    }

    const auto options = parseCommandLine(toStringArray(
        {"--output=a b.wav", "--save-state", "s.state", "--midi", "song.mid", "--list-params", "--list-presets"}));
    // Everything after the equals sign is the value, including the space; nothing is split again.
    EXPECT_EQ(options.outputPath, "a b.wav");
    EXPECT_EQ(options.saveStatePath, "s.state");
    EXPECT_EQ(options.midiPath, "song.mid");
    EXPECT_FALSE(options.bench);
    EXPECT_FALSE(options.help);
    // Asserted because the two entries are indexed next.
    ASSERT_EQ(options.lists.size(), 2u);
    // argIndex counts arguments from 0, and a separate value takes an index of its own: --output=a
    // b.wav is 0, --save-state and its file are 1 and 2, --midi and its file are 3 and 4, so the
    // two list options are 5 and 6.
    EXPECT_TRUE(options.lists[0].kind == ListKind::params && options.lists[0].argIndex == 5);
    EXPECT_TRUE(options.lists[1].kind == ListKind::presets && options.lists[1].argIndex == 6);

    // Valid with neither a note nor an output file; it is the combination with -o that is refused.
    EXPECT_TRUE(parseCommandLine(toStringArray({"--bench"})).bench);
    // Asking for help never fails, whatever comes with it.
    for (const auto& help : {"-h", "--help", "--help=me"})
        EXPECT_TRUE(parseCommandLine(toStringArray({"--note", "C4", help})).help) << help;
}

TEST(RenderCommandLine, NotesByNumberOrNameWithVelocityStartAndDuration)
{
    struct Case
    {
        std::string text;
        int note, velocity;
        double start, duration;
    };
    // A name maps to 12 * (octave + 1) plus its semitone, so E4 is 12 * 5 + 4 = 64 and f#3 is 12 *
    // 4 + 6 = 54. The accidental is applied after the octave and may cross into the next one: Cb4
    // is 60 - 1 = 59, the same key as B3, and B#3 is 60. The dash in C-1 is the sign of the
    // octave. Fields left out fall back to velocity 100, start 0 and duration 2 seconds. 60.0
    // passes as a whole number, and a duration of 0 is allowed.
    const Case cases[] = {
        {"C4", 60, 100, 0.0, 2.0},      {"c#4", 61, 100, 0.0, 2.0},  {"Db4", 61, 100, 0.0, 2.0},
        {"B3", 59, 100, 0.0, 2.0},      {"Cb4", 59, 100, 0.0, 2.0},  {"B#3", 60, 100, 0.0, 2.0},
        {"C-1", 0, 100, 0.0, 2.0},      {"G9", 127, 100, 0.0, 2.0},  {"f#3", 54, 100, 0.0, 2.0},
        {"60", 60, 100, 0.0, 2.0},      {"60.0", 60, 100, 0.0, 2.0}, {" 0 ", 0, 100, 0.0, 2.0},
        {"E4:90", 64, 90, 0.0, 2.0},    {"G4:80:0.5:3", 67, 80, 0.5, 3.0},
        {"A3:1:3600:0", 57, 1, 3600.0, 0.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const auto options = parseCommandLine(toStringArray({"--note", c.text}));
        // One --note must give exactly one entry, and the checks below index it.
        ASSERT_EQ(options.notes.size(), 1u);
        EXPECT_EQ(options.notes[0].note, c.note);
        EXPECT_EQ(options.notes[0].velocity, c.velocity);
        EXPECT_EQ(options.notes[0].start, c.start);
        EXPECT_EQ(options.notes[0].duration, c.duration);
    }
    // Repeated, in their order.
    const auto options = parseCommandLine(toStringArray({"--note", "C4", "--note=D4", "--note", "E4"}));
    // Unlike --length, a repeated --note adds to the list instead of replacing the earlier one,
    // and both ways of writing the value can be mixed.
    ASSERT_EQ(options.notes.size(), 3u);
    EXPECT_EQ(options.notes[1].note, 62);
    EXPECT_EQ(options.notes[2].note, 64);
}

TEST(RenderCommandLine, SoundOptionsKeepTheirTextAndPlaceForLaterChecks)
{
    // Names and values are checked against the plug-in later; here they are
    // only collected, each with its position on the command line.
    const auto options = parseCommandLine(toStringArray({"--set", "cutoff=loud", "--note", "C4", "--preset=No Such",
                                                         "--state", "x.state", "--set=pos=30%", "--program", "99",
                                                         "--source-file", "my loop.wav"}));
    struct Expected
    {
        SoundKind kind;
        const char* text;
        // The position of the option itself, not of its value, counted from 0 over all arguments.
        int argIndex;
    };
    // The list keeps command-line order across the different kinds. --note C4 occupies arguments 2
    // and 3 but is not a sound option, so the indices jump from 0 to 4. In --set=pos=30% just the
    // first equals sign separates option and value, which leaves "pos=30%" whole. "loud" and
    // program 99 are kept as plain text, with no check at this stage.
    const Expected expected[] = {{SoundKind::set, "cutoff=loud", 0},
                                 {SoundKind::preset, "No Such", 4},
                                 {SoundKind::state, "x.state", 5},
                                 {SoundKind::set, "pos=30%", 7},
                                 {SoundKind::program, "99", 8},
                                 {SoundKind::sourceFile, "my loop.wav", 10}};
    // Sizes must agree first, because the loop runs over the parsed options and indexes the
    // expected array with the same counter.
    ASSERT_EQ(options.sound.size(), std::size(expected));
    for (size_t i = 0; i < options.sound.size(); ++i)
    {
        // Puts the index of the entry into each failure message.
        SCOPED_TRACE(i);
        EXPECT_TRUE(options.sound[i].kind == expected[i].kind);
        EXPECT_EQ(options.sound[i].text, expected[i].text);
        EXPECT_EQ(options.sound[i].argIndex, expected[i].argIndex);
    }
}
