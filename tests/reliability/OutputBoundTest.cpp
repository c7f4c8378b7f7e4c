// The output stage's soft clipper is the last thing every sample passes: no
// input may leave it beyond full scale, not even by a rounding step, or a
// 24-bit converter downstream wraps a loud peak into a click.

#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iomanip>

TEST(OutputBound, SoftClipperStaysWithinFullScaleForEveryInputNearItsKnee)
{
    // The curve peaks at |y| = 3; every float from 2 to 4 of both signs is
    // tried (rounding can only push the curve over 1 near its peak), and a
    // coarse walk covers the rest.
    long beyond = 0;
    float firstInput = 0.0f, firstOutput = 0.0f;
    auto check = [&](float y) {
        const float out = velour::softClip(y);
        if (!(std::fabs(out) <= 1.0f))
        {
            if (beyond++ == 0)
            {
                firstInput = y;
                firstOutput = out;
            }
        }
    };
    for (float y = 2.0f; y < 4.0f; y = std::nextafter(y, 5.0f))
    {
        check(y);
        check(-y);
    }
    for (float y = -1000.0f; y <= 1000.0f; y += 0.001f)
        check(y);
    std::printf("[output] %ld inputs give a sample beyond full scale%s\n", beyond, beyond ? ", the first:" : "");
    EXPECT_EQ(beyond, 0) << std::setprecision(9) << "softClip(" << firstInput << ") = " << firstOutput;
}
