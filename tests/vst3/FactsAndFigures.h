#pragma once
// velour-vst3-host --describe, --bench and --load-once: facts and figures,
// never pass/fail.

namespace vst3host
{

// The stages of a host opening the plug-in: finding it in the bundle (the
// framework reads moduleinfo.json and does not load the library),
// instantiating it at 48 kHz / 512, and activating it (prepareToPlay).
struct LoadTimes
{
    double scanMs = 0.0, instantiateMs = 0.0, activateMs = 0.0;
};

LoadTimes timeOneLoad();

// The bundle's size, its load times in fresh processes (`self` --load-once)
// and in this one, and an eight-note chord through the bundle beside
// velour-render --bench.
int bench(int runs, const char* self);

// What a host sees of the bundle: the scan, the instance, its parameters,
// what the pitch wheel and controllers lose on their way through a VST3 host,
// and whether a reset forgets a held pedal.
int describe();

}  // namespace vst3host
