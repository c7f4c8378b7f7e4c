#pragma once
// Circle constants in the precisions the sound is computed in. The float
// values are the nearest floats to pi and 2 pi; every unit that turns a
// frequency into a phase or a coefficient uses these.

namespace fernwood::dsp
{

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr double kTwoPiDouble = 6.283185307179586;

}  // namespace fernwood::dsp
