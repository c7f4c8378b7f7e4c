// What a host sees of the parameters: names, ids, ranges, skews, choices,
// defaults and value texts, as built from the parameter table.

#include "ParamTable.h"
#include "PluginTestSupport.h"

#include <cmath>

using namespace velour::test;

// Compares the parameters a processor exposes to its host with the rows of velour::paramTable(),
// and pins selected names, skews and texts as literals so that a change in the table itself is
// noticed too. Values cross the host interface normalised to 0..1; convertTo0to1 and
// convertFrom0to1 translate to and from real units, and getText and getValueForText work on the
// normalised side. The tests share no processor, so a value set in one can't reach another.
TEST_F(PluginTest, HostSeesThirtyTwoParametersInTableOrderWithGroupedNames)
{
    auto processor = makeProcessor();
    const auto& params = processor->getParameters();
    // Fatal on mismatch, because the loop below uses one index for both the parameter list and the
    // table.
    ASSERT_EQ(params.size(), velour::kNumParams);

    const auto& table = velour::paramTable();
    for (int i = 0; i < params.size(); ++i)
    {
        // The ID, version hint and range belong to RangedAudioParameter, not to the base type the
        // list holds.
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
        ASSERT_NE(ranged, nullptr);
        EXPECT_EQ(ranged->getParameterID(), table[(size_t) i].id);
        EXPECT_EQ(ranged->getVersionHint(), 1) << table[(size_t) i].id;
        EXPECT_EQ(ranged->getName(1024), juce::String(table[(size_t) i].group) + " " + table[(size_t) i].name);
        EXPECT_TRUE(ranged->isAutomatable());
        EXPECT_FALSE(ranged->isMetaParameter());
        EXPECT_EQ(ranged->getLabel(), "");
    }
    // The loop compares names with the same table they are built from, so it can't notice
    // reordered rows; these fixed positions can.
    EXPECT_EQ(params[8]->getName(100), "GRAINS Pitch rnd");
    EXPECT_EQ(params[26]->getName(100), "LFO >Cutoff");
    auto* pscat = findParameter(*processor, "pscat");
    EXPECT_EQ(pscat->getText(pscat->convertTo0to1(5.0f), 100), "+5 st");
}

TEST_F(PluginTest, SkewsPutTheCentreValueAtHalfway)
{
    auto processor = makeProcessor();
    struct Case { const char* id; float skew; };
    // With a skew, normalised p maps to start + (end - start) * p^(1/skew), so the skew that puts
    // the centre at 0.5 is ln 0.5 / ln((centre - start) / (end - start)). For cutoff, (1000 - 20)
    // / (20000 - 20) = 0.04905, which gives 0.2299.
    const Case cases[] = { { "size", 0.3347f }, { "density", 0.3778f }, { "glide", 0.4307f }, { "cutoff", 0.2299f },
                           { "aa", 0.2152f },   { "ad", 0.2462f },      { "ar", 0.2558f },    { "lrate", 0.2299f },
                           { "rsize", 0.4090f } };
    int skewed = 0;
    for (auto* parameter : processor->getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
        const auto& range = ranged->getNormalisableRange();
        bool listed = false;
        for (const auto& c : cases)
        {
            if (ranged->getParameterID() != c.id)
                continue;
            listed = true;
            // The expected skews are rounded to four decimals, so the tolerance is half a unit of
            // the last one.
            EXPECT_NEAR(range.skew, c.skew, 5e-5f) << c.id;
            const auto& row = velour::paramTable()[(size_t) velour::paramIndex(c.id)];
            EXPECT_NEAR(ranged->convertFrom0to1(0.5f), row.centre, row.centre * 1e-4f) << c.id;
        }
        if (listed)
        {
            ++skewed;
        }
        else
        {
            // A parameter missing from the list must be linear, so giving another one a skew means
            // adding it to the cases.
            EXPECT_EQ(range.skew, 1.0f) << ranged->getParameterID();
        }
    }
    // Catches a listed id that no parameter has, which the loop would pass over silently.
    EXPECT_EQ(skewed, 9);

    auto* cutoff = findParameter(*processor, "cutoff");
    EXPECT_NEAR(cutoff->convertFrom0to1(0.5f), 1000.0f, 0.05f);
    // The skew bends only the inside of the range; 0 and 1 still land on its ends.
    EXPECT_FLOAT_EQ(cutoff->convertFrom0to1(0.0f), 20.0f);
    EXPECT_FLOAT_EQ(cutoff->convertFrom0to1(1.0f), 20000.0f);
}

TEST_F(PluginTest, OnlyPitchRandomIsSteppedAndChoicesCarryTheirNames)
{
    auto processor = makeProcessor();
    for (auto* parameter : processor->getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
        // Choice parameters fail this cast and are left to the second half of the test.
        if (dynamic_cast<juce::AudioParameterFloat*>(ranged) != nullptr)
        {
            // An interval of 0 means the range is continuous.
            EXPECT_EQ(ranged->getNormalisableRange().interval, ranged->getParameterID() == "pscat" ? 1.0f : 0.0f)
                << ranged->getParameterID();
        }
    }

    // 3.4 is snapped to the whole step 3 on the way in, so both the value and its text show 3.
    setRealValue(*processor, "pscat", 3.4f);
    EXPECT_EQ(realValue(*processor, "pscat"), 3.0f);
    EXPECT_EQ(findParameter(*processor, "pscat")->getCurrentValueAsText(), "+3 st");

    // `def` is an index into the names, not a value: index 2 of oct is the text "0".
    struct Case { const char* id; const char* names; int def; };
    const Case cases[] = { { "src", "VOICES GLASS STRINGS WIND PULSE METAL DRONE PLUCKS", 0 },
                           { "window", "SMOOTH SHARP PERC", 0 },
                           { "oct", "-2 -1 0 +1 +2", 2 },
                           { "quant", "FREE OCT 5TH", 0 },
                           { "ftype", "LP BP HP", 0 },
                           { "lshape", "SIN TRI SQR S&H", 1 },
                           { "vmode", "POLY MONO", 0 } };
    for (const auto& c : cases)
    {
        auto* choice = dynamic_cast<juce::AudioParameterChoice*>(findParameter(*processor, c.id));
        ASSERT_NE(choice, nullptr) << c.id;
        // Joining the names checks their number, order and spelling in one comparison.
        EXPECT_EQ(choice->choices.joinIntoString(" "), c.names);
        EXPECT_EQ(choice->getIndex(), c.def) << c.id;
        EXPECT_EQ(choice->getCurrentValueAsText(), choice->choices[c.def]);
    }
    EXPECT_EQ(findParameter(*processor, "oct")->getCurrentValueAsText(), "0");
}

TEST_F(PluginTest, DefaultsAndValueTextsComeFromTheTable)
{
    auto processor = makeProcessor();
    const auto& table = velour::paramTable();
    for (const auto& row : table)
    {
        // The value has been through normalised floats, so the tolerance grows with the default
        // but never falls below 1e-4: a default of 9000 may be off by 0.9, one of 0 by 0.0001.
        EXPECT_NEAR(realValue(*processor, row.id), row.def, 1e-4f * std::max(1.0f, std::abs(row.def))) << row.id;
        // Choice texts come from the list of names, not from formatParamValue.
        if (row.choices == nullptr)
        {
            auto* parameter = findParameter(*processor, row.id);
            EXPECT_EQ(parameter->getText(parameter->getValue(), 64),
                      juce::String(velour::formatParamValue(row, realValue(*processor, row.id))))
                << row.id;
        }
    }
    // Literal texts, because the loop takes its expectation from formatParamValue and would follow
    // any change in it.
    EXPECT_EQ(findParameter(*processor, "cutoff")->getCurrentValueAsText(), "9.00 kHz");
    EXPECT_EQ(findParameter(*processor, "volume")->getCurrentValueAsText(), "-6.0 dB");
}

TEST_F(PluginTest, FixedDecimalsMatchTheFrameworksNumberText)
{
    // formatParamValue lives outside JUCE; make sure its fixed-point text is
    // the framework's for awkward values.
    const double values[] = { 0.125, 1.005, 2.675, -0.04, 9.995, 0.3, 15.0, 1234.5678, -29.95, 0.045 };
    // `auto` copies the row, so changing its unit leaves the shared table untouched.
    auto row = velour::paramTable()[(size_t) velour::paramIndex("pos")];
    row.unit = "";
    // Both sides start from the same float, since narrowing can change the rounding: 0.045 becomes
    // about 0.0450000018, just above the half, while the double lies just below it.
    for (double v : values)
        EXPECT_EQ(juce::String(velour::formatParamValue(row, (float) v)), juce::String((double) (float) v, 2)) << v;
}

// What a host does when a player types into a parameter's field: text to
// value, then shows the value's text again.
TEST_F(PluginTest, TypedValueTextsComeBackAsTheSameText)
{
    auto processor = makeProcessor();
    for (const auto& row : velour::paramTable())
    {
        if (row.choices != nullptr)
            continue;
        auto* parameter = findParameter(*processor, row.id);
        for (int k = 0; k <= 40; ++k)
        {
            // Snapped, as a host can only ever hold values the range allows.
            const float normalised = parameter->convertTo0to1(parameter->convertFrom0to1((float) k / 40.0f));
            const auto shown = parameter->getText(normalised, 64);
            // The text has fewer digits than the value, so `typed` may differ from `normalised`;
            // only the two texts have to agree.
            const float typed = parameter->getValueForText(shown);
            EXPECT_EQ(parameter->getText(typed, 64), shown) << row.id << " at " << k << "/40";
        }
    }
}

TEST_F(PluginTest, TypedValuesHonourUnitsAndStayFiniteAndInRange)
{
    auto processor = makeProcessor();
    // Out-of-range entries are clamped to the nearest end: 99 kHz gives 20000, and -250 % means
    // -2.5 and gives -1. A bare "0.5" for pos is taken as the real value, not as a percentage.
    const struct
    {
        const char* id;
        const char* text;
        float real;
    } cases[] = {
        { "pos", "30 %", 0.3f },          { "cutoff", "20 kHz", 20000.0f }, { "size", "80 ms", 0.08f },
        { "volume", "-6.0 dB", -6.0f },   { "pos", "0.5", 0.5f },           { "cutoff", "99 kHz", 20000.0f },
        { "scan", "-250 %", -1.0f },
    };
    for (const auto& c : cases)
    {
        auto* parameter = findParameter(*processor, c.id);
        // The tolerance is relative above 1, so 20 at 20000 Hz; smaller and negative values get
        // 0.001.
        EXPECT_NEAR(parameter->convertFrom0to1(parameter->getValueForText(c.text)), c.real, 1e-3f * std::max(1.0f, c.real))
            << c.id << " '" << c.text << "'";
    }
    // Each text is tried on each id. Only a finite result within 0..1 is required, not a
    // particular value, so the fallback for unreadable text is left open.
    for (const char* id : { "pos", "scan", "cutoff", "volume", "size", "fine" })
        for (const char* text : { "", "abc", "nan", "1e999", "-1e999", "inf" })
        {
            auto* parameter = findParameter(*processor, id);
            const float normalised = parameter->getValueForText(text);
            EXPECT_TRUE(std::isfinite(normalised)) << id << " '" << text << "'";
            EXPECT_GE(normalised, 0.0f) << id << " '" << text << "'";
            EXPECT_LE(normalised, 1.0f) << id << " '" << text << "'";
        }
}
