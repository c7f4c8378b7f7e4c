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

    // How far the output moves towards the shape each sample: at once for
    // the smooth shapes, over about 50 samples for the square's and the held
    // values' steps.
    static float kappaFor(LfoShape shape)
    {
        return (shape == LfoShape::sine || shape == LfoShape::triangle) ? 1.0f : 0.02f;
    }

    // The samples a placing runs for real at its end, so that the output
    // takes the softened steps running gives it: a step from before them
    // leaves less than 0.98^1100 (below 2^-32) of itself.
    static constexpr int64_t kCatchUpSamples = 1100;

    // Where the LFO would stand `samples` samples after power-on at
    // `increment` cycles a sample, without running them all: up to
    // kCatchUpSamples before the end, the phase from the sample count
    // (dsp::cyclePosition), the held value the draw of the last of the wraps
    // on the way from the power-on seed (a jump of the generator, however
    // many), and the output settled on the shape there; the rest run as the
    // render call runs them. A placing within kCatchUpSamples of power-on is
    // running from power-on itself; no samples (or fewer) give the power-on
    // state.
    void placeAt(int64_t samples, LfoShape shape, float increment)
    {
        *this = Lfo {};
        const int64_t run = samples > kCatchUpSamples ? kCatchUpSamples : (samples > 0 ? samples : 0);
        if (const int64_t before = samples - run; before > 0)
        {
            const auto at = fernwood::dsp::cyclePosition(0.0f, increment, before);
            phase = at.phase;
            if (at.wraps > 0)
            {
                random = fernwood::dsp::xorshiftJump(random, static_cast<uint64_t>(at.wraps - 1));
                sampleHold = fernwood::dsp::drawBipolar(random);
            }
            value = shapeAt(shape);
        }
        const float kappa = kappaFor(shape);
        for (int64_t i = 0; i < run; ++i)
            next(shape, increment, kappa);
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
