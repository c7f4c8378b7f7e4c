// velour-render's sound options and lists in-process: program, preset, state,
// source file and --set checked against the plug-in (exact messages for what is wrong),
// the values they set, the order they apply in, and --list-presets and
// --list-params.

#include "ParamTable.h"
#include "RenderTestSupport.h"
#include "SoundFileSupport.h"
#include "plugin/OndoProcessor.h"
#include "plugin/SoundFile.h"
#include "presets/Presets.h"

#include <cstring>

using namespace velour::render;
using namespace velour::test;

namespace
{

// Fixture for the sound option tests. The member processor is what options are resolved against,
// while values are read back from separate processors that get the resolved steps, so one test can
// resolve many command lines without one affecting the next.
class RenderSoundOptions : public RenderTest
{
protected:
    // The command line's sound options resolved against a fresh plug-in.
    std::vector<SoundStep> resolve(const std::vector<std::string>& args)
    {
        return resolveSound(*processor, parseCommandLine(toStringArray(args)).sound);
    }

    // Turns the thrown InputError into its text so that cases can be compared as strings. A
    // command line that resolves without an error yields "(resolved)", which matches no expected
    // message, so a wrongly accepted option shows up as a plain mismatch.
    std::string resolveError(const std::vector<std::string>& args)
    {
        try
        {
            resolve(args);
        }
        catch (const InputError& error)
        {
            return error.what();
        }
        return "(resolved)";
    }

    // The real parameter values of a fresh plug-in given every sound option.
    std::vector<float> valuesAfter(const std::vector<std::string>& args)
    {
        // The steps are resolved against the fixture's processor but applied to this new one, so
        // each call starts from a new plug-in's values and two calls can be compared directly.
        auto fresh = makeProcessor(2);
        applySound(*fresh, resolve(args), INT_MAX);
        return allRealValues(*fresh);
    }

    // GoogleTest builds a new fixture object for each test, so this processor is never shared
    // between tests, though it is shared by all the cases within one.
    std::unique_ptr<juce::AudioProcessor> processor = makeProcessor(2);
};

}  // namespace

TEST_F(RenderSoundOptions, WrongNamesValuesAndFilesGiveOneExactMessage)
{
    // Well-formed XML with a foreign root element. It serves twice below: as a state that is not
    // Velour's and as a source file that is not audio.
    ASSERT_TRUE(file("foreign.state").replaceWithText("<?xml version=\"1.0\"?><Other/>"));
    ASSERT_TRUE(file("adir").createDirectory().wasOk());
    // The framework's XML reader spins for ever on this one.
    const auto hostile = stateBlock("<Velour><PARAM id=\"pos\"><?P?>x</PARAM></Velour>");
    // The expected result is the ordinary "not a saved Velour state" message, so the block has to
    // be refused before that reader sees it. If that check were lost, this test would hang rather
    // than report a mismatch.
    ASSERT_TRUE(file("hostile.state").replaceWithData(hostile.getData(), hostile.getSize()));
    struct Case
    {
        std::vector<std::string> args;
        std::string error;
    };
    // Messages quote the value as typed, not as converted: "25kHz" is read as 25000, above the
    // limit of 20000, yet is reported as 25kHz. A choice is refused when it is neither a label nor
    // an index in range, so oct=9 fails both ways. The unit must suit the parameter, which is why
    // "2.5 ms" is not a number for cutoff.
    const std::vector<Case> cases = {
        {{"--preset", "No Such Sound"}, "--preset: no preset named 'No Such Sound' (see --list-presets)"},
        {{"--program", "21"}, "--program: 21 is outside 0..20"},
        {{"--program", "-1"}, "--program: -1 is outside 0..20"},
        {{"--program", "3.5"}, "--program: '3.5' is not a whole number"},
        {{"--set", "nosuch=1"}, "--set: no parameter with id 'nosuch' (see --list-params)"},
        {{"--set", "=3"}, "--set: no parameter with id '' (see --list-params)"},
        {{"--set", "cutoff"}, "--set: 'cutoff' is not ID=VALUE"},
        {{"--set", "src=MARBLE"},
         "--set: 'MARBLE' is not a choice of src (VOICES, GLASS, STRINGS, WIND, PULSE, METAL, DRONE, PLUCKS, or an "
         "index 0..7)"},
        {{"--set", "oct=9"}, "--set: '9' is not a choice of oct (-2, -1, 0, +1, +2, or an index 0..4)"},
        {{"--set", "window=-1"}, "--set: '-1' is not a choice of window (SMOOTH, SHARP, PERC, or an index 0..2)"},
        {{"--set", "quant=1.5"}, "--set: '1.5' is not a choice of quant (FREE, OCT, 5TH, or an index 0..2)"},
        {{"--set", "cutoff=loud"}, "--set: 'loud' is not a number (for cutoff)"},
        {{"--set", "cutoff=2.5 ms"}, "--set: '2.5 ms' is not a number (for cutoff)"},
        {{"--set", "cutoff=1e999"}, "--set: '1e999' is not a number (for cutoff)"},
        {{"--set", "cutoff=25kHz"}, "--set: cutoff=25kHz is outside 20..20000"},
        {{"--set", "aa=0.0009"}, "--set: aa=0.0009 is outside 0.001..10"},
        {{"--set", "volume=13"}, "--set: volume=13 is outside -30..12"},
        {{"--state", path("missing.state")}, "--state: cannot read " + path("missing.state")},
        {{"--state", path("adir")}, "--state: cannot read " + path("adir")},
        {{"--state", path("foreign.state")}, "--state: " + path("foreign.state") + " is not a saved Velour state"},
        {{"--state", path("hostile.state")}, "--state: " + path("hostile.state") + " is not a saved Velour state"},
        {{"--source-file", path("missing.wav")}, "--source-file: " + path("missing.wav") + ": there is no such file"},
        {{"--source-file", path("adir")}, "--source-file: " + path("adir") + ": it is a folder, not a file"},
        {{"--source-file", path("foreign.state")},
         "--source-file: " + path("foreign.state")
             + ": it is not an audio file Velour can read (WAV, AIFF, FLAC, Ogg Vorbis or MP3), or it is damaged"},
        // The first wrong option in the command line's order is the one named.
        {{"--program", "3", "--set", "nosuch=1", "--preset", "nope"},
         "--set: no parameter with id 'nosuch' (see --list-params)"},
    };
    // Taken before the loop and compared after it, so a change left behind by any case is caught.
    // The last case matters most here: its --program 3 is valid, and must still leave the
    // processor alone when the next option fails.
    const auto before = allRealValues(*processor);
    for (const auto& c : cases)
        EXPECT_EQ(resolveError(c.args), c.error) << joined(c.args);
    EXPECT_EQ(allRealValues(*processor), before) << "resolving changed the processor";
}

TEST_F(RenderSoundOptions, SetTakesRealValuesAndChoiceLabelsOrIndices)
{
    struct Case
    {
        const char* set;
        const char* id;
        // The real value, not a normalized one; for a choice parameter it is the index of the
        // choice.
        float value;
        const char* text;
    };
    // Labels are tried before indices. The labels of oct are -2, -1, 0, +1, +2, so "0" matches the
    // label at index 2, while "4" matches no label and is taken as index 4, shown as +2. The aa
    // case sits on the lower limit: 0.001 in single precision is slightly more than 0.001 in
    // double, so a comparison that mixed the two would refuse the minimum itself.
    const Case cases[] = {
        {"src=GLASS", "src", 1, "GLASS"},
        {"src = glass ", "src", 1, "GLASS"},
        {"oct=+1", "oct", 3, "+1"},
        {"oct=0", "oct", 2, "0"},  // the label, although it looks like an index
        {"oct=4", "oct", 4, "+2"},
        {"quant=5th", "quant", 2, "5TH"},
        {"lshape=s&h", "lshape", 3, "S&H"},
        {"window=2", "window", 2, "PERC"},
        {"cutoff=2.5kHz", "cutoff", 2500, "2.50 kHz"},
        {"cutoff=20000", "cutoff", 20000, "20.00 kHz"},
        {"volume=-12.5", "volume", -12.5f, "-12.5 dB"},
        {"pos=30%", "pos", 0.3f, "30 %"},
        {"size=80 ms", "size", 0.08f, "80 ms"},
        {"lrate=2.5Hz", "lrate", 2.5f, "2.50 Hz"},
        {"rsize=1.5 s", "rsize", 1.5f, "1.50 s"},
        {"aa=0.001", "aa", 0.001f, "1 ms"},  // typed as the minimum, in single precision
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.set);
        auto fresh = makeProcessor(2);
        applySound(*fresh, resolve({"--set", c.set}), INT_MAX);
        // The tolerance is 0.001 up to a magnitude of 1 and relative above it, so 2500 may be off
        // by 2.5. For small values such as 0.001 the text compared next is the closer check.
        EXPECT_NEAR(realValue(*fresh, c.id), c.value, 1e-3f * std::max(1.0f, std::abs(c.value)));
        EXPECT_EQ(findParameter(*fresh, c.id)->getCurrentValueAsText(), c.text);
    }
}

TEST_F(RenderSoundOptions, ProgramsThenStateThenSetsWhateverTheirPlace)
{
    // Whole value vectors are compared exactly, so a difference in any parameter counts. The
    // second command line also spells the preset in lower case, which must find the same one.
    const auto presetThenSets = valuesAfter({"--preset", "Metal Fog", "--set", "cutoff=700", "--set", "lcut=0"});
    EXPECT_EQ(valuesAfter({"--set", "cutoff=700", "--set", "lcut=0", "--preset", "metal fog"}), presetThenSets);
    // Guards the equality above, which would also hold if the sets were ignored in both command
    // lines.
    EXPECT_NE(valuesAfter({"--preset", "Metal Fog"}), presetThenSets);
    EXPECT_NEAR(presetThenSets[velour::param::cutoff], 700.0f, 1e-3f);

    // A program by index is the same as by name.
    const auto names = lines(presetList(*processor));
    // A list row is index, name and category separated by tabs, so field 1 of row 16 is the name
    // of program 16.
    EXPECT_EQ(valuesAfter({"--program", "16"}), valuesAfter({"--preset", fields(names[16])[1]}));

    // A state replaces the program, whatever their order; sets still follow.
    auto saved = makeProcessor(2);
    saved->setCurrentProgram(5);
    // Moves one parameter off program 5's value, so that the saved state carries an edit as well
    // as a program.
    setRealValue(*saved, "pos", 0.125f);
    const auto block = saveState(*saved);
    ASSERT_TRUE(file("saved.state").replaceWithData(block.getData(), block.getSize()));
    const auto state = valuesAfter({"--state", path("saved.state")});
    EXPECT_EQ(state, allRealValues(*saved));
    EXPECT_EQ(valuesAfter({"--state", path("saved.state"), "--program", "2"}), state);
    // The set comes first in the command line, yet its 0.5 must replace the 0.125 held in the
    // state.
    const auto withSet = valuesAfter({"--set", "pos=50%", "--state", path("saved.state")});
    EXPECT_NEAR(withSet[velour::param::pos], 0.5f, 1e-6f);

    // Sets of one parameter apply in their own order: the last one wins.
    EXPECT_NEAR(valuesAfter({"--set", "pos=10%", "--set", "pos=20%"})[velour::param::pos], 0.2f, 1e-6f);
}

// The source file applies after the state, whatever their order: a state
// carries a sound of its own or none, and the file given is the one that
// plays. The file's sound is kept as loaded and plays.
TEST_F(RenderSoundOptions, SourceFilePlaysAfterTheStateWhateverTheirPlace)
{
    writeSoundFile(file("loop.wav"), FileKind::wav16, toneBuffer(2, 44100, 440.0, 44100.0, 0.5f), 44100.0);
    // The reference is the file as the plug-in's own loader reads it, not the generated tone, so
    // rounding to 16 bits plays no part in the comparison.
    const auto loaded = velour::loadSoundFile(file("loop.wav"));
    ASSERT_NE(loaded.sound, nullptr) << loaded.error;

    auto saved = makeProcessor(2);
    setRealValue(*saved, "pos", 0.125f);
    auto& savedVelour = dynamic_cast<OndoProcessor&>(*saved);
    savedVelour.setOwnSound(toneSound(0.2, 220.0, "state's own.wav"));
    // The state holds a different sound and has it switched off. The source file must therefore
    // replace the sound and also switch it on; either one left undone fails below.
    savedVelour.setOwnSoundActive(false);
    const auto block = saveState(*saved);
    ASSERT_TRUE(file("saved.state").replaceWithData(block.getData(), block.getSize()));

    for (const auto& args : std::vector<std::vector<std::string>> {
             {"--state", path("saved.state"), "--source-file", path("loop.wav")},
             {"--source-file", path("loop.wav"), "--state", path("saved.state")}})
    {
        SCOPED_TRACE(joined(args));
        auto fresh = makeProcessor(2);
        applySound(*fresh, resolve(args), INT_MAX);
        auto& velour = dynamic_cast<OndoProcessor&>(*fresh);
        ASSERT_NE(velour.ownSound(), nullptr);
        expectSameSound(*velour.ownSound(), *loaded.sound);
        EXPECT_TRUE(velour.isOwnSoundActive());
        // The rest of the state has to survive: the source file replaces the sound but not the
        // parameters.
        EXPECT_NEAR(realValue(*fresh, "pos"), 0.125f, 1e-6f);
    }

    // Without a source file the state's own sound is restored as it was.
    auto fresh = makeProcessor(2);
    applySound(*fresh, resolve({"--state", path("saved.state")}), INT_MAX);
    auto& velour = dynamic_cast<OndoProcessor&>(*fresh);
    ASSERT_NE(velour.ownSound(), nullptr);
    EXPECT_EQ(velour.ownSound()->name, "state's own.wav");
    EXPECT_FALSE(velour.isOwnSoundActive());
}

TEST_F(RenderSoundOptions, ListsPresetsAsIndexNameCategory)
{
    const auto listed = lines(presetList(*processor));
    const auto& presets = velour::presets();
    // Stops the test on a wrong count, since the loop below indexes the preset table by list row.
    // Rows 0 to 20 match the range named in the --program message.
    ASSERT_EQ(listed.size(), 21u);
    for (size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(listed[i], std::to_string(i) + "\t" + presets[i].name + "\t" + presets[i].category);
    // The loop takes its expected text from the same table as the list, so one row is pinned
    // literally as well.
    EXPECT_EQ(listed[11], "11\tGrain Lead\tLead & Bass");
}

TEST_F(RenderSoundOptions, ListParamsShowsTheProgramGivenBeforeIt)
{
    // Expected values from the preset table: listed value, else the default.
    const auto& table = velour::paramTable();
    const auto& preset = velour::presets()[3];
    // A preset names some parameters by id and leaves the others at their defaults. The ids are C
    // strings, hence strcmp: == would compare pointers.
    auto expectedValue = [&](const velour::ParamDef& row, bool withPreset) {
        float value = row.def;
        if (withPreset)
            for (const auto& [id, v] : preset.values)
                if (std::strcmp(id, row.id) == 0)
                    value = v;
        return value;
    };
    auto listAt = [&](const std::vector<std::string>& args) {
        const auto options = parseCommandLine(toStringArray(args));
        // This does not stop the lambda when the count is wrong, so at(0) is used below: on an
        // empty vector it throws, which fails the test, instead of reading out of bounds.
        EXPECT_EQ(options.lists.size(), 1u);
        return lines(listing(options.lists.at(0), resolveSound(*processor, options.sound), 2));
    };

    // Unlike sets and programs, a list depends on its place in the command line: it shows the
    // options before it and not those after.
    const auto after = listAt({"--program", "3", "--list-params"});
    const auto before = listAt({"--list-params", "--program", "3"});
    ASSERT_EQ(after.size(), table.size());
    ASSERT_EQ(before.size(), table.size());

    for (size_t i = 0; i < table.size(); ++i)
    {
        const auto& row = table[i];
        SCOPED_TRACE(row.id);
        // The seven fields are id, group with name, minimum, maximum, default, current value and
        // value text.
        const auto f = fields(after[i]);
        ASSERT_EQ(f.size(), 7u) << after[i];
        EXPECT_EQ(f[0], row.id);
        EXPECT_EQ(f[1], std::string(row.group) + " " + row.name);
        EXPECT_NEAR(std::stof(f[2]), row.min, 1e-6f);
        EXPECT_NEAR(std::stof(f[3]), row.max, 1e-6f);
        EXPECT_NEAR(std::stof(f[4]), row.def, 1e-6f);
        const float value = expectedValue(row, true);
        EXPECT_NEAR(std::stof(f[5]), value, 1e-4f * std::max(1.0f, std::abs(value)));

        const auto g = fields(before[i]);
        ASSERT_EQ(g.size(), 7u) << before[i];
        // Here the program follows the list, so the current value must still be the default.
        EXPECT_NEAR(std::stof(g[5]), row.def, 1e-4f * std::max(1.0f, std::abs(row.def)));
    }
    // The value text is the parameter's own.
    EXPECT_EQ(fields(after[velour::param::pscat])[6], "+12 st");
    EXPECT_EQ(fields(after[velour::param::quant])[6], "OCT");
    EXPECT_EQ(fields(after[velour::param::rsize])[6], "9.00 s");
    EXPECT_EQ(fields(before[velour::param::pscat])[6], "0 st");

    // A list between two sets sees only the first.
    const auto between = listAt({"--set", "volume=-20", "--list-params", "--set", "volume=3"});
    // The later volume=3 is resolved too, but must not show in the list.
    EXPECT_EQ(fields(between[velour::param::volume])[6], "-20.0 dB");
}
