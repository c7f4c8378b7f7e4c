// velour-vst3-host: loads the built Velour.vst3 bundle as a VST3 host does,
// through the framework's own VST3 hosting, with none of Velour's code linked
// in, and checks that the bundle behaves as the processor does in-process:
// parameters, programs, saved state, notes, and the MIDI controllers that a
// VST3 host delivers as parameters rather than as events. The in-process
// reference is velour-render, which drives the same processor directly; it
// runs as a separate process, so the two never share code or state.
//
//   velour-vst3-host              run the checks (GoogleTest options apply)
//   velour-vst3-host --describe   print what a host sees of the bundle
//   velour-vst3-host --bench [N]  print the bundle's size and load times
//
// The host's plumbing: Bundle (opening it, its parameters), Playing (MIDI
// through it block by block, the transport), Reference (velour-render) and
// Signals (comparing renders). The checks are the *Test.cpp files; the facts
// and figures are in FactsAndFigures.cpp.

#include "FactsAndFigures.h"
#include "Vst3Host.h"

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::VST3PluginFormat format;
    vst3host::useFormat(format);

    const juce::String mode = argc > 1 ? argv[1] : "";
    if (mode == "--load-once")
    {
        const auto t = vst3host::timeOneLoad();
        std::printf("%.3f %.3f %.3f\n", t.scanMs, t.instantiateMs, t.activateMs);
        return 0;
    }
    if (mode == "--bench")
        return vst3host::bench(argc > 2 ? std::max(1, juce::String(argv[2]).getIntValue()) : 7, argv[0]);
    if (mode == "--describe")
        return vst3host::describe();

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
