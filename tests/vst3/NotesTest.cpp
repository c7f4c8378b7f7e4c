// Notes through the bundle, sample for sample as velour-render plays them.

#include "Vst3Host.h"

using namespace vst3host;

TEST_F(Vst3Host, NotesRenderAsInProcess)
{
    // Two overlapping notes that end on the same sample, C4 released first:
    // the order velour-render gives them.
    const std::vector<TimedMidi> events {
        { 0, noteOn(60, 100) },
        { samplesAt(0.1), noteOn(67, 90) },
        { samplesAt(0.5), noteOff(60) },
        { samplesAt(0.5), noteOff(67) },
    };
    const auto length = samplesAt(2.0);
    const auto inProcess = renderInProcess("notes", { "--note", "C4:100:0:0.5", "--note", "G4:90:0.1:0.4",
                                                      "--length", "2" });
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    const auto bundle = renderThroughBundle(*plugin, events, length, false);

    EXPECT_GT(rms(bundle, 0.1, 0.5), 1.0e-3);
    expectSameSamples(inProcess, bundle, "two notes");
}
