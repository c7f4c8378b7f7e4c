// The eight-lane (AVX2) forms of the reverb's tank kernels, chosen while
// running (dsp/WideVectors.h): the templates of ReverbInternals.h, compiled
// for AVX2 here.

#include "fx/ReverbInternals.h"

namespace fernwood::reverb::detail
{

FERNWOOD_AVX2 void modulatedDistancesWide(float* phases, const float* increments, const float* nominalDelays,
                                          float depth, float longest, float (*distances)[Engine::kLines], int n)
{
    modulatedDistances<lanes::Float8>(phases, increments, nominalDelays, depth, longest, distances, n);
}

FERNWOOD_AVX2 uint32_t tankLoopWide(float (*rows)[Engine::kLines], const float* inL, const float* inR,
                                    const float* freeze, bool thawed, const float* gains, float dampFactor,
                                    float* damp, int n)
{
    return tankLoop<lanes::Float8>(rows, inL, inR, freeze, thawed, gains, dampFactor, damp, n);
}

}  // namespace fernwood::reverb::detail
