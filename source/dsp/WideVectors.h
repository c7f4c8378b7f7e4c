#pragma once
// Eight-lane (AVX2) paths of the hot loops, chosen while running.
//
// The build targets plain x86-64, so it runs on any such processor; the
// loops that gain from eight lanes are compiled a second time for AVX2, and
// that form runs only where the processor (and its operating system) has
// AVX2. Both forms compute the same operations in the same order, lane for
// lane, so they give the same samples to the bit; tests narrow the loops to
// four lanes to check exactly that.

namespace fernwood
{

// Whether the eight-lane loops run: AVX2 present and not narrowed.
bool wideVectors();

// Allows (true, the default) or forbids the eight-lane loops; returns
// wideVectors() afterwards. For tests and benchmarks, between renders.
bool useWideVectors(bool allowed);

}  // namespace fernwood

// The DSP is written for x86-64: SSE2 is always there, AVX2 is chosen while
// running.
#if !defined(__x86_64__) || !defined(__GNUC__)
#error "Velour's DSP needs an x86-64 build with GCC or Clang"
#endif

// Marks a function compiled for AVX2. Only ever called behind wideVectors().
#define FERNWOOD_AVX2 __attribute__((target("avx2")))
