// Factory presets as host programs: what applying one does to the parameters.

#include "ParamTable.h"
#include "PluginTestSupport.h"
#include "presets/Presets.h"

#include <cmath>
#include <cstring>
#include <set>

using namespace velour::test;

namespace
{
// The value a parameter must hold after the preset is applied: the listed
// value (last pair wins), else the table default; whole semitones for pscat.
float expectedValue(const velour::Preset& preset, const velour::ParamDef& row)
{
    // Starts from the default, so a parameter the preset does not list is expected to be reset,
    // not left as it was.
    float value = row.def;
    for (const auto& [id, v] : preset.values)
        if (std::strcmp(id, row.id) == 0)
            value = v;
    // Clamped first and rounded afterwards, so the rounding works on a value the parameter can
    // hold.
    value = std::min(std::max(value, row.min), row.max);
    // The test is on the unit, so it covers each row measured in "st" as well as each choice
    // parameter. std::round takes halves away from zero: 0.4 becomes 0, 0.5 becomes 1 and -0.5
    // becomes -1.
    if (std::strcmp(row.unit, "st") == 0 || row.choices != nullptr)
        value = std::round(value);
    return value;
}
}  // namespace

TEST(Presets, TwentyOneFactoryPresetsInCategoryRunsWithValidValues)
{
    const auto& list = velour::presets();
    ASSERT_EQ(list.size(), 21u);
    // Category and run length, the length as text because the array holds strings. The lengths add
    // up to 21, the size asserted above, so the index below stays within the list. The runs start
    // at 0, 1, 7, 11 and 14.
    const char* runs[][2] = { { "Init", "1" }, { "Clouds", "6" }, { "Keys", "4" }, { "Lead & Bass", "3" }, { "Textures", "7" } };
    size_t index = 0;
    for (const auto& run : runs)
        for (int k = 0; k < std::atoi(run[1]); ++k, ++index)
            EXPECT_STREQ(list[index].category, run[0]) << list[index].name;

    for (const auto& preset : list)
    {
        std::set<std::string> seen;
        for (const auto& [id, value] : preset.values)
        {
            const int row = velour::paramIndex(id);
            // Asserted because the row is used as an index into the table just below.
            ASSERT_GE(row, 0) << preset.name << " " << id;
            // insert() reports false for an id already in the set. A duplicate would not break
            // applying, where the last pair wins, but one of the two values would be dead.
            EXPECT_TRUE(seen.insert(id).second) << preset.name << " lists " << id << " twice";
            const auto& def = velour::paramTable()[(size_t) row];
            EXPECT_GE(value, def.min) << preset.name << " " << id;
            EXPECT_LE(value, def.max) << preset.name << " " << id;
            if (def.choices != nullptr)
            {
                EXPECT_EQ(value, std::floor(value)) << preset.name << " " << id;
            }
        }
    }
    EXPECT_STREQ(list[0].name, "Init");
    EXPECT_TRUE(list[0].values.empty());
    EXPECT_STREQ(list[11].name, "Grain Lead");
    EXPECT_STREQ(list[20].name, "Sizewave");
}

TEST_F(PluginTest, EveryProgramSetsItsValuesAndDefaultsForTheRest)
{
    auto processor = makeProcessor();
    const auto& list = velour::presets();
    ASSERT_EQ(processor->getNumPrograms(), 21);

    // Apply in an order that leaves plenty of non-default values behind.
    for (int index : { 20, 0, 12, 3, 18, 7, 15, 1, 19, 11, 2, 14, 9, 4, 17, 6, 13, 5, 16, 8, 10 })
    {
        // The order visits all 21 programs once. It begins with 20 and then 0, whose value list is
        // empty, so Init must bring every parameter back to its default by itself.
        processor->setCurrentProgram(index);
        EXPECT_EQ(processor->getCurrentProgram(), index);
        EXPECT_EQ(processor->getProgramName(index), list[(size_t) index].name);
        for (const auto& row : velour::paramTable())
        {
            const float expected = expectedValue(list[(size_t) index], row);
            // The tolerance is absolute up to 1 and relative above it: 1e-5 for a value of 0.5,
            // but 0.2 for 20000. It allows for the trip through the normalised range.
            EXPECT_NEAR(realValue(*processor, row.id), expected, 1e-5f * std::max(1.0f, std::abs(expected)))
                << list[(size_t) index].name << " " << row.id;
        }
    }
}

TEST_F(PluginTest, ApplyingAProgramTwiceEqualsOnce)
{
    auto processor = makeProcessor();
    for (int index = 0; index < processor->getNumPrograms(); ++index)
    {
        // Comes from a different program each time, as a shift of 7 modulo 21 never lands on the
        // same index; for 14 it gives 0.
        processor->setCurrentProgram((index + 7) % 21);
        // A manual edit on top, which the next program change has to overwrite.
        setRealValue(*processor, "cutoff", 123.0f);
        processor->setCurrentProgram(index);
        const auto once = allRealValues(*processor);
        processor->setCurrentProgram(index);
        // Compared without tolerance: the second application must reproduce the same floats, so no
        // rounding may build up.
        EXPECT_EQ(allRealValues(*processor), once) << index;
    }
}

TEST_F(PluginTest, TapeGhostPitchRandomLandsOnWholeSemitones)
{
    auto processor = makeProcessor();
    processor->setCurrentProgram(18);
    EXPECT_EQ(processor->getProgramName(18), "Tape Ghost");
    // An exact zero: a listed value below half a semitone rounds to 0, and a leftover fraction
    // would fail here.
    EXPECT_EQ(realValue(*processor, "pscat"), 0.0f);
}

TEST_F(PluginTest, ProgramBoundariesAndOutOfRangeIndices)
{
    auto processor = makeProcessor();
    EXPECT_EQ(processor->getCurrentProgram(), 0);
    EXPECT_EQ(processor->getProgramName(11), "Grain Lead");
    // These four look at both edges of the Lead & Bass run, 11 to 13, and at its neighbours on
    // either side.
    EXPECT_EQ(juce::String(velour::presets()[10].category), "Keys");
    EXPECT_EQ(juce::String(velour::presets()[11].category), "Lead & Bass");
    EXPECT_EQ(juce::String(velour::presets()[13].category), "Lead & Bass");
    EXPECT_EQ(juce::String(velour::presets()[14].category), "Textures");

    processor->setCurrentProgram(5);
    // An edit that is not part of program 5. If a bad index made the processor apply the current
    // program again, the edit would be lost and the comparison with the values below would show
    // it.
    setRealValue(*processor, "volume", 3.0f);
    const auto before = allRealValues(*processor);
    // -1 and 21 lie just outside the valid 0..20; the smallest int catches index arithmetic that
    // would overflow.
    for (int bad : { -1, 21, 99, std::numeric_limits<int>::min() })
    {
        processor->setCurrentProgram(bad);
        EXPECT_EQ(processor->getCurrentProgram(), 5) << bad;
        EXPECT_EQ(allRealValues(*processor), before) << bad;
        EXPECT_EQ(processor->getProgramName(bad), "") << bad;
    }
    // Renaming is accepted as a call but has no effect, so the factory name stays.
    processor->changeProgramName(5, "Renamed");
    EXPECT_EQ(processor->getProgramName(5), "Breathing Wind");
}
