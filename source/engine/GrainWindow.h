#pragma once
// The grain window shapes in their exact form, for whatever shows a window:
// the grain display's levels and the editor's picture. Playback evaluates the
// same shapes from polynomials (GrainPlayback.cpp), within 3e-7 of these.

#include "ParamTable.h"

namespace velour
{

// SHARP: raised-cosine edges over the first and the last 12 % of the grain
// around a flat top.
constexpr float kSharpEdge = 0.12f;
// PERC: a linear rise over the first 3 %, then a fall as (1 - t)^2.2.
constexpr float kPercRise = 0.03f;
constexpr float kPercPower = 2.2f;

// The window at t in [0, 1]; an unknown shape plays SMOOTH.
float grainWindow(WindowShape shape, float t);

}  // namespace velour
