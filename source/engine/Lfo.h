#pragma once
// The free-running LFO all voices share: sine, triangle, square or sample
// and hold over one phase, its output following the raw shape with a one-pole
// step (at once for the smooth shapes, softened over about 50 samples for the
// square and the held values). It is never restarted by a note; a host's
// transport places it (placeAt()).

#include "ParamTable.h"
#include "dsp/Constants.h"
#include "dsp/Phase.h"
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
        value += kappa * (shapeAt(shape) - value);
        return value;
    }

    // Where the LFO would stand `samples` samples after power-on at
    // `increment` cycles a sample, without running them: the phase from the
    // sample count (dsp::cyclePosition), the held value the draw of the last
    // of its wraps from the power-on seed (a jump of the generator, however
    // many), and the output settled on the shape there, as if the smoothing
    // of the square and the held values had caught up. No samples (or fewer)
    // give the power-on state itself.
    void placeAt(int64_t samples, LfoShape shape, float increment)
    {
        *this = Lfo {};
        if (samples <= 0)
            return;
        const auto at = fernwood::dsp::cyclePosition(0.0f, increment, samples);
        phase = at.phase;
        if (at.wraps > 0)
        {
            random = fernwood::dsp::xorshiftJump(random, static_cast<uint64_t>(at.wraps - 1));
            sampleHold = fernwood::dsp::drawBipolar(random);
        }
        value = shapeAt(shape);
    }

    // The raw shape at the present phase.
    float shapeAt(LfoShape shape) const
    {
        switch (shape)
        {
            case LfoShape::sine: return std::sin(fernwood::dsp::kTwoPi * phase);
            case LfoShape::triangle: return 1.0f - 4.0f * std::fabs(phase - 0.5f);
            case LfoShape::square: return phase < 0.5f ? 1.0f : -1.0f;
            default: return sampleHold;  // S&H, and any unknown shape
        }
    }

    float phase = 0.0f;       // cycles, [0, 1)
    float value = 0.0f;       // the output
    float sampleHold = 0.0f;  // the value held since the last wrap
    uint32_t random = fernwood::dsp::kDefaultSeed;
};

}  // namespace velour
