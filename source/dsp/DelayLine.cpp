// The delay line's run of taps at the lane width the processor allows.

#include "dsp/DelayLine.h"

namespace fernwood::dsp
{

void DelayLine::readTaps(int32_t at, const float* distances, float* taps, int n) const
{
    if (wideVectors())
        readTapsWide(at, distances, taps, n);
    else
        readTapsAtWidth<lanes::Float4>(at, distances, taps, n);
}

FERNWOOD_AVX2 void DelayLine::readTapsWide(int32_t at, const float* distances, float* taps, int n) const
{
    readTapsAtWidth<lanes::Float8>(at, distances, taps, n);
}

}  // namespace fernwood::dsp
