// The grain windows with the library's cosine and power.

#include "engine/GrainWindow.h"

#include "dsp/Constants.h"

#include <algorithm>
#include <cmath>

namespace velour
{

// Computes one window level directly from t, keeping no state, so calls are independent.
float grainWindow(WindowShape shape, float t)
{
    using fernwood::dsp::kPi;
    using fernwood::dsp::kTwoPi;
    switch (shape)
    {
        case WindowShape::sharp:
            if (t < kSharpEdge)
                return 0.5f - 0.5f * std::cos(kPi * t / kSharpEdge);
            // The falling edge mirrors the rising one by measuring from the end: t = 0.94 gives
            // half level, as 0.06 does.
            if (t > 1.0f - kSharpEdge)
                return 0.5f - 0.5f * std::cos(kPi * (1.0f - t) / kSharpEdge);
            return 1.0f;
        case WindowShape::perc:
            // Both factors apply throughout, so the peak, at t = 0.03, is 0.97^2.2, about 0.935,
            // not 1; t above 1 would give NaN.
            return std::min(t / kPercRise, 1.0f) * std::pow(1.0f - t, kPercPower);
        default:  // Hann
            return 0.5f - 0.5f * std::cos(kTwoPi * t);
    }
}

}  // namespace velour
