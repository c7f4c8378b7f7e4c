#pragma once
// The last step of a render call: the output gain, the soft clipper that keeps
// every sample within [-1, 1], and the peak meter's reading.

namespace velour
{

// A rational tanh-like curve, exactly +-1 from |y| = 3 on and never beyond.
float softClip(float y);

// Scales left and right by `gain` and clips them, four samples at a time with
// softClip()'s very operations; returns the largest magnitude that left (a
// NaN passes through without raising it).
float outputStage(float* left, float* right, int n, float gain);

}  // namespace velour
