#pragma once
// The free-running LFO all voices share: sine, triangle, square or sample
// and hold over one phase, its output following the raw shape with a one-pole
// step (at once for the smooth shapes, softened over about 50 samples for the
// square and the held values). It is never restarted by a note.

#include "ParamTable.h"
#include "dsp/Constants.h"
#include "dsp/Random.h"

#include <cmath>
#include <cstdint>

namespace velour
{

struct Lfo
{
    // One sample: the phase moves on by `increment` cycles, a wrap draws the
    // next held value, and the output moves `kappa` of the way to the shape.
    float next(LfoShape shape, float increment, float kappa)
    {
        phase += increment;
        if (phase >= 1.0f)
        {
            phase -= 1.0f;
            sampleHold = fernwood::dsp::drawBipolar(random);
        }
        float raw;
        switch (shape)
        {
            case LfoShape::sine: raw = std::sin(fernwood::dsp::kTwoPi * phase); break;
            case LfoShape::triangle: raw = 1.0f - 4.0f * std::fabs(phase - 0.5f); break;
            case LfoShape::square: raw = phase < 0.5f ? 1.0f : -1.0f; break;
            default: raw = sampleHold; break;  // S&H, and any unknown shape
        }
        value += kappa * (raw - value);
        return value;
    }

    float phase = 0.0f;       // cycles, [0, 1)
    float value = 0.0f;       // the output
    float sampleHold = 0.0f;  // the value held since the last wrap
    uint32_t random = fernwood::dsp::kDefaultSeed;
};

}  // namespace velour
