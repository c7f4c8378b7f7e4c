#pragma once
// Order statistics of measured times (block times, load times, real-time
// factors) for the figures that velour-render --bench, the host tests, the
// soak and the benchmarks print: one definition, so their figures compare.

#include <algorithm>
#include <cmath>
#include <vector>

namespace velour
{

// The nearest-rank percentile: the smallest value with at least `fraction` of
// all values at or below it (0.5 gives the lower of two middle values, 1 the
// largest). 0 when there are no values.
inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(fraction * (double) values.size()) - 1.0;
    return values[(size_t) std::clamp(rank, 0.0, (double) (values.size() - 1))];
}

// The middle value, or the mean of the two middle ones. 0 when there are no values.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

}  // namespace velour
