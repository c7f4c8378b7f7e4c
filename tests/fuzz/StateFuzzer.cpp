// Fuzz target: any bytes as a saved state. A host hands setStateInformation
// whatever its project file holds - truncated, corrupted, from another plug-in
// or another version. The processor must come through with every parameter
// finite and in range, play notes with sound output, and save a state that
// loads back to the same values.

#include "FuzzHost.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

using velour::fuzz::FuzzHost;
using velour::fuzz::fail;

namespace
{
std::vector<float> normalisedValues(juce::AudioProcessor& processor)
{
    std::vector<float> values;
    for (auto* parameter : processor.getParameters())
        values.push_back(parameter->getValue());
    return values;
}

void playChord(FuzzHost& host)
{
    const std::uint8_t chord[][3] = { { 0x90, 48, 100 }, { 0x90, 60, 90 }, { 0x90, 67, 127 }, { 0xB0, 64, 127 } };
    for (const auto& message : chord)
        host.addMidi(message, 3, 0);
    for (int block = 0; block < 6; ++block)
    {
        if (block == 3)
        {
            const std::uint8_t release[][3] = { { 0x80, 48, 0 }, { 0xB0, 64, 0 }, { 0xE0, 0, 100 } };
            for (const auto& message : release)
                host.addMidi(message, 3, 17);
        }
        host.render(512);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    velour::fuzz::initialiseFramework();
    // Far past the processor's own limit on state size: the limit itself is
    // exercised without the fuzzer wasting time on huge inputs.
    if (size > 1 << 20)
        return -1;

    FuzzHost host;
    host.prepare(48000.0, 512);
    auto& processor = host.processor();
    processor.setStateInformation(data, (int) size);
    host.checkParameters("after loading the state");

    // The program number comes from the state too: whatever it is, hosts and
    // the editor ask for its name.
    processor.getProgramName(processor.getCurrentProgram());

    playChord(host);

    // What the processor saves now must load back to the same values.
    const auto loaded = normalisedValues(processor);
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    FuzzHost again;
    again.processor().setStateInformation(saved.getData(), (int) saved.getSize());
    const auto reloaded = normalisedValues(again.processor());
    for (size_t i = 0; i < loaded.size(); ++i)
        if (std::abs(loaded[i] - reloaded[i]) > 1.0e-6f)
            fail("parameter %zu was %.9g after loading, %.9g after saving and loading again", i, (double) loaded[i],
                 (double) reloaded[i]);
    if (again.processor().getCurrentProgram() != processor.getCurrentProgram())
        fail("program %d came back as %d", processor.getCurrentProgram(), again.processor().getCurrentProgram());
    return 0;
}
