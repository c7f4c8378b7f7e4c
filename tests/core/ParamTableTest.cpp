// The parameter table and the texts a host shows for parameter values.

#include "CommaLocale.h"
#include "ParamTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

using velour::formatParamValue;
using velour::paramIndex;
using velour::paramTable;

namespace
{
// Fetches a table row by id through paramIndex, which answers -1 for an id it does not know, so
// the id must be one the table holds.
const velour::ParamDef& row(const char* id)
{
    const int index = paramIndex(id);
    EXPECT_GE(index, 0) << id;
    return paramTable()[(size_t) index];
}
}  // namespace

TEST(ParamTable, HoldsThirtyTwoUniqueIdsInEngineOrder)
{
    // Row i has to carry the i-th id here, as rows are reached by position. Adding, removing or
    // moving a parameter means changing this list along with the table.
    const char* order[] = { "src", "pos", "scan", "spray", "size", "density", "window", "reverse", "pscat", "width",
                            "oct", "fine", "quant", "glide", "ftype", "cutoff", "reso", "fenv", "aa", "ad",
                            "as", "ar", "lshape", "lrate", "lpos", "lsize", "lcut", "vmode", "dmix", "rmix",
                            "rsize", "volume" };
    std::set<std::string> ids;
    int choiceRows = 0;
    for (int i = 0; i < velour::kNumParams; ++i)
    {
        const auto& r = paramTable()[(size_t) i];
        EXPECT_STREQ(r.id, order[i]);
        ids.insert(r.id);
        EXPECT_GE(r.def, r.min) << r.id;
        EXPECT_LE(r.def, r.max) << r.id;
        // A choices string marks a parameter that picks from named labels; such a row must have an
        // empty unit.
        if (r.choices != nullptr)
        {
            ++choiceRows;
            EXPECT_STREQ(r.unit, "") << r.id;
        }
    }
    // The set drops repeats, so 32 entries mean that no id occurs twice.
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(choiceRows, 7);
    EXPECT_EQ(paramIndex("volume"), velour::param::volume);
    EXPECT_EQ(paramIndex("nope"), -1);
}

TEST(ParamTable, FormatsValuesAsTheHostShowsThem)
{
    struct Case { const char* id; float value; const char* text; };
    // Many rows sit on a switching point. The form is chosen from the value before rounding:
    // 0.9996 s is below 1 and shows as 1000 ms, 999.7 Hz as 1000 Hz, and frequencies lose their
    // two decimals from 10 Hz up to 1 kHz. The plus sign also goes by the unrounded value, so scan
    // at 0.004 reads "+0 %", yet -0.004 reads "0 %" with no minus. Position is never signed.
    const Case cases[] = {
        { "scan", 0.25f, "+25 %" },     { "scan", -1.0f, "-100 %" },   { "scan", 0.0f, "0 %" },
        { "scan", 0.004f, "+0 %" },     { "scan", -0.004f, "0 %" },    { "pos", 0.3f, "30 %" },
        { "size", 0.08f, "80 ms" },     { "aa", 0.001f, "1 ms" },      { "ar", 1.5f, "1.50 s" },
        { "rsize", 15.0f, "15.00 s" },  { "glide", 0.9996f, "1000 ms" }, { "glide", 1.0f, "1.00 s" },
        { "size", 0.005f, "5 ms" },     { "size", 0.6f, "600 ms" },
        { "cutoff", 9000.0f, "9.00 kHz" }, { "cutoff", 999.7f, "1000 Hz" }, { "cutoff", 1000.0f, "1.00 kHz" },
        { "cutoff", 20000.0f, "20.00 kHz" }, { "cutoff", 20.0f, "20 Hz" }, { "cutoff", 440.4f, "440 Hz" },
        { "lrate", 0.3f, "0.30 Hz" },   { "density", 1.0f, "1.00 Hz" }, { "density", 9.99f, "9.99 Hz" },
        { "density", 10.0f, "10 Hz" },  { "lrate", 0.02f, "0.02 Hz" },
        { "volume", -6.0f, "-6.0 dB" }, { "volume", 12.0f, "+12.0 dB" }, { "volume", 0.0f, "0.0 dB" },
        { "volume", 0.04f, "+0.0 dB" }, { "volume", -30.0f, "-30.0 dB" },
        { "pscat", 7.0f, "+7 st" },     { "pscat", 5.0f, "+5 st" },    { "pscat", 0.0f, "0 st" },
        { "fine", -50.0f, "-50 ct" },   { "fine", 12.4f, "+12 ct" },
        // Exact halves go to the even neighbour.
        { "pos", 0.125f, "12 %" },      { "fine", 2.5f, "+2 ct" },     { "fine", 3.5f, "+4 ct" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatParamValue(row(c.id), c.value), c.text) << c.id << " " << c.value;
}

TEST(ParamTable, UnknownUnitFallsBackToTwoDecimals)
{
    // A copy is altered, so the shared table keeps its units for the other tests.
    velour::ParamDef custom = row("pos");
    custom.unit = "";
    EXPECT_EQ(formatParamValue(custom, 0.3f), "0.30");
    // With this unit the value already counts milliseconds: 12.6 is rounded to 13 with no factor
    // of 1000, unlike the times kept in seconds.
    custom.unit = "ms";
    EXPECT_EQ(formatParamValue(custom, 12.6f), "13 ms");
}

TEST(ParamTable, ReadsTypedValuesWithTheirUnits)
{
    // The unit may follow with or without a space and in either case. It also scales the number to
    // what the engine stores: "30 %" becomes 0.3, "250ms" becomes 0.25 and "2.5kHz" becomes 2500.
    const struct
    {
        const char* id;
        const char* text;
        float value;
    } cases[] = {
        { "pos", "30 %", 0.3f },         { "pos", "30%", 0.3f },          { "scan", "-100 %", -1.0f },
        { "scan", "+50 %", 0.5f },       { "cutoff", "20.00 kHz", 20000.0f }, { "cutoff", "20 kHz", 20000.0f },
        { "cutoff", "20khz", 20000.0f }, { "cutoff", "20 KHZ", 20000.0f }, { "cutoff", "500 Hz", 500.0f },
        { "cutoff", "2.5kHz", 2500.0f }, { "lrate", "0.30 Hz", 0.3f },    { "size", "80 ms", 0.08f },
        { "size", "1.50 s", 1.5f },      { "ar", "1.50 s", 1.5f },        { "ar", "250ms", 0.25f },
        { "volume", "-6.0 dB", -6.0f },  { "volume", "+3 db", 3.0f },     { "pscat", "+3 st", 3.0f },
        { "fine", "+12 ct", 12.0f },     { "fine", "-50ct", -50.0f },     { "density", "20 Hz", 20.0f },
        // A plain number keeps the parameter's own units, as before.
        { "pos", "0.3", 0.3f },          { "cutoff", "440", 440.0f },     { "size", "0.08", 0.08f },
        { "volume", " -12.5 ", -12.5f }, { "cutoff", "1e3", 1000.0f },
    };
    for (const auto& c : cases)
    {
        const auto& row = paramTable()[(size_t) paramIndex(c.id)];
        const auto value = parseParamValue(row, c.text);
        // This has to stop the test on an empty result, because the next line reads the value.
        ASSERT_TRUE(value.has_value()) << c.id << " '" << c.text << "'";
        // The margin is one millionth, taken relative to the value above 1: 0.02 for 20000, but
        // 0.000001 for 0.3.
        EXPECT_NEAR(*value, c.value, 1e-6f * std::max(1.0f, std::abs(c.value))) << c.id << " '" << c.text << "'";
    }
}

TEST(ParamTable, RefusesTextsThatAreNotNumbersInTheParametersUnits)
{
    // A refusal is an empty result, not zero or a default. The rows cover texts without a number,
    // values that are not finite or overflow such as "1e999", a unit of another quantity such as
    // "20 ms" for a cutoff, anything left over after the unit, and hexadecimal.
    const struct
    {
        const char* id;
        const char* text;
    } cases[] = {
        { "pos", "" },      { "pos", "abc" },        { "pos", "nan" },     { "pos", "inf" },
        { "pos", "1e999" }, { "pos", "30 % %" },     { "pos", "%" },       { "cutoff", "20 ms" },
        { "size", "80 Hz" }, { "volume", "-6 dB x" }, { "cutoff", "0x10" }, { "cutoff", "1.2.3" },
        { "volume", "- 6 dB dB" },
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parseParamValue(paramTable()[(size_t) paramIndex(c.id)], c.text).has_value())
            << c.id << " '" << c.text << "'";
}

// The engine's named choices cover exactly the labels of their parameters.
TEST(ParamTable, ChoiceEnumsCoverTheChoiceLists)
{
    // The labels stand in one string with a bar between neighbours, so there is one more label
    // than bars: "a|b|c" has two bars and three labels.
    const auto labels = [](int index) {
        const std::string list = velour::paramTable()[static_cast<size_t>(index)].choices;
        return static_cast<int>(std::count(list.begin(), list.end(), '|')) + 1;
    };
    EXPECT_EQ(labels(velour::param::window), velour::kWindowShapes);
    EXPECT_EQ(labels(velour::param::quant), velour::kRandomStepModes);
    EXPECT_EQ(labels(velour::param::lshape), velour::kLfoShapes);
    EXPECT_EQ(labels(velour::param::vmode), velour::kVoiceModes);
    EXPECT_EQ(labels(velour::param::ftype), velour::kFilterTypes);
    // The last enumerator must equal the count less one. Together with the label counts above,
    // this catches a choice added to the enum, the count or the table but not to the others.
    EXPECT_EQ(static_cast<int>(velour::WindowShape::perc), velour::kWindowShapes - 1);
    EXPECT_EQ(static_cast<int>(velour::RandomSteps::fifths), velour::kRandomStepModes - 1);
    EXPECT_EQ(static_cast<int>(velour::LfoShape::sampleHold), velour::kLfoShapes - 1);
    EXPECT_EQ(static_cast<int>(velour::VoiceMode::mono), velour::kVoiceModes - 1);
    EXPECT_EQ(static_cast<int>(velour::FilterType::highPass), velour::kFilterTypes - 1);
}

// Plain decimals only, read whole; the leading form takes what a text starts with.
TEST(ParamTable, ReadsPlainDecimals)
{
    // The whole form accepts a text only if nothing is left over, while the leading form stops
    // where the number does: "1e" and "3e+x" lose their unfinished exponent, "0x10" yields its
    // first 0 and "1,5" yields 1. On overflow the whole form refuses and the leading form gives a
    // signed infinity; underflow is 0 in both.
    const struct
    {
        const char* text;
        std::optional<double> whole;
        std::optional<double> leading;
    } cases[] = {
        { "0.3", 0.3, 0.3 },
        { "-6", -6.0, -6.0 },
        { "+1e3", 1000.0, 1000.0 },
        { "2.5E-1", 0.25, 0.25 },
        { ".5", 0.5, 0.5 },
        { "5.", 5.0, 5.0 },
        { "12abc", std::nullopt, 12.0 },
        { "  7 dB", std::nullopt, 7.0 },
        { "1e", std::nullopt, 1.0 },
        { "3e+x", std::nullopt, 3.0 },
        { "", std::nullopt, std::nullopt },
        { "abc", std::nullopt, std::nullopt },
        { ".", std::nullopt, std::nullopt },
        { "-", std::nullopt, std::nullopt },
        { "nan", std::nullopt, std::nullopt },
        { "inf", std::nullopt, std::nullopt },
        { "0x10", std::nullopt, 0.0 },
        { "1,5", std::nullopt, 1.0 },
        // Exponents far beyond a double, as a damaged state or a fuzzer writes them.
        { "1e999", std::nullopt, HUGE_VAL },
        { "-1e99999999999999999999", std::nullopt, -HUGE_VAL },
        { "1e-99999999999999999999", 0.0, 0.0 },
        { "1e-45000000000000000000000000000000000000000000000000", 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        // Optionals are compared, so no number at all stays distinct from a number that is 0.
        EXPECT_EQ(velour::readDecimal(c.text), c.whole) << "'" << c.text << "'";
        EXPECT_EQ(velour::readLeadingDecimal(c.text), c.leading) << "'" << c.text << "'";
    }
}

// A host that set a locale writing "0,3" still shows and reads "0.3".
TEST(ParamTable, TextsIgnoreTheLocale)
{
    std::vector<std::string> shown;
    // These reference texts must be made before the locale changes. Mixing the default with the
    // maximum gives values with fractions, where a decimal comma would show.
    for (const auto& row : paramTable())
        shown.push_back(formatParamValue(row, row.def * 0.37f + row.max * 0.21f));

    const velour::test::InCommaLocale comma;
    // Unless the locale really writes commas, the comparisons below would pass without testing
    // anything.
    ASSERT_TRUE(comma.writesCommas()) << "localedef (package locales) could not make the test's locale";
    for (size_t i = 0; i < paramTable().size(); ++i)
    {
        const auto& row = paramTable()[i];
        EXPECT_EQ(formatParamValue(row, row.def * 0.37f + row.max * 0.21f), shown[i]) << row.id;
    }
    // Reading is checked as well as writing: a reader that followed the locale would stop at the
    // point and give 0 or 2.
    EXPECT_EQ(velour::readDecimal("0.3"), 0.3);
    EXPECT_EQ(velour::readLeadingDecimal("2.5 kHz"), 2.5);
    EXPECT_EQ(velour::parseParamValue(row("cutoff"), "2.5 kHz"), 2500.0f);
}
