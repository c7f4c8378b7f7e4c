// The helpers the tools share with the tests and benchmarks (tools/common):
// the order statistics behind every printed figure, and finding a parameter.

#include "Figures.h"
#include "ParamTable.h"
#include "ParameterLookup.h"
#include "PluginTestSupport.h"

using namespace velour::test;

// Compares percentile and median with results worked out by hand, then looks up each row of the
// parameter table by its id and by its shown name. Both lookups must return the same object, and
// neither may accept the other's kind of key.
TEST(Figures, PercentileByNearestRankAndMedian)
{
    struct Case
    {
        std::vector<double> values;
        double fraction, percentile, median;
    };
    // The rank is the fraction times the count, rounded up: of four values, 0.25 gives rank 1 and
    // 0.26 gives 1.04, so rank 2. Fraction 0 takes the smallest, and an empty list gives 0.
    const Case cases[] = {
        {{}, 0.5, 0.0, 0.0},
        {{7.0}, 0.0, 7.0, 7.0},
        {{7.0}, 1.0, 7.0, 7.0},
        {{4.0, 1.0, 3.0, 2.0}, 0.0, 1.0, 2.5},
        {{4.0, 1.0, 3.0, 2.0}, 0.25, 1.0, 2.5},
        {{4.0, 1.0, 3.0, 2.0}, 0.26, 2.0, 2.5},
        {{4.0, 1.0, 3.0, 2.0}, 0.5, 2.0, 2.5},
        {{4.0, 1.0, 3.0, 2.0}, 0.99, 4.0, 2.5},
        {{4.0, 1.0, 3.0, 2.0}, 1.0, 4.0, 2.5},
        {{3.0, 1.0, 2.0}, 0.5, 2.0, 2.0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(velour::percentile(c.values, c.fraction), c.percentile) << c.values.size() << " at " << c.fraction;
        EXPECT_EQ(velour::median(c.values), c.median) << c.values.size();
    }

    // The 99th of a hundred block times is the 99th smallest.
    std::vector<double> hundred;
    // Filled from 100 down to 1, so an unsorted lookup would return 2.
    for (int i = 100; i >= 1; --i)
        hundred.push_back(i);
    EXPECT_EQ(velour::percentile(hundred, 0.99), 99.0);
}

TEST_F(PluginTest, FindsEveryParameterByIdAndByTheNameAHostShows)
{
    auto processor = makeProcessor();
    for (const auto& row : velour::paramTable())
    {
        SCOPED_TRACE(row.id);
        auto* byId = velour::findParameter(*processor, row.id);
        ASSERT_NE(byId, nullptr);
        EXPECT_EQ(byId->getParameterID(), row.id);
        EXPECT_EQ(velour::findParameterNamed(*processor, std::string(row.group) + " " + row.name), byId);
    }
    EXPECT_EQ(velour::findParameter(*processor, "nosuch"), nullptr);
    EXPECT_EQ(velour::findParameter(*processor, "FILTER Cutoff"), nullptr);
    EXPECT_EQ(velour::findParameterNamed(*processor, "cutoff"), nullptr);
}
