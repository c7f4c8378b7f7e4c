// MIDI controllers. A VST3 host hands controllers and the pitch wheel to the
// plug-in as parameter changes on the stand-ins the plug-in names through
// IMidiMapping; the framework's host does so for MIDI in the block (at the
// event's sample), and the wrapper turns them back into MIDI for the
// processor. Each case plays the same MIDI through the bundle and, as a MIDI
// file, through velour-render, and also through the bundle without the
// controller messages, to see the controller matter.

#include "Vst3Host.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

using namespace vst3host;

namespace
{

struct ControllerCase
{
    const char* name;
    juce::StringArray settings;  // "id=text", set in-process with --set and through the hosted parameters
    std::vector<TimedMidi> events;
    std::function<bool(const juce::MidiMessage&)> underTest;
    double seconds;
    std::function<void(const juce::AudioBuffer<float>& with, const juce::AudioBuffer<float>& without)> expect;
};

std::vector<ControllerCase> controllerCases()
{
    const auto isController = [](int number) {
        return [number](const juce::MidiMessage& m) { return m.isControllerOfType(number); };
    };
    const auto isWheel = [](const juce::MidiMessage& m) { return m.isPitchWheel(); };

    std::vector<ControllerCase> cases;

    cases.push_back({ "sustain-pedal",
                      { "ar=50ms", "rmix=0%" },
                      { { 0, noteOn(60, 100) },
                        { samplesAt(0.2), controller(64, 127) },
                        { samplesAt(0.5), noteOff(60) },
                        { samplesAt(1.2), controller(64, 0) } },
                      isController(64),
                      1.8,
                      [](const auto& with, const auto& without) {
                          const double held = rms(with, 0.3, 0.5);
                          EXPECT_GT(held, 1.0e-3);
                          // Sounding after the key is up, until the pedal is.
                          EXPECT_GT(rms(with, 0.8, 1.2), 0.25 * held);
                          EXPECT_LT(rms(with, 1.5, 1.8), 1.0e-3 * held);
                          EXPECT_LT(rms(without, 0.8, 1.2), 1.0e-3 * held);
                      } });

    cases.push_back({ "pitch-wheel-up",
                      { "rmix=0%" },
                      { { samplesAt(0.1), juce::MidiMessage::pitchWheel(1, 16383) },
                        { samplesAt(0.2), noteOn(60, 100) },
                        { samplesAt(1.9), noteOff(60) } },
                      isWheel,
                      2.0,
                      [](const auto& with, const auto& without) {
                          // Two semitones at full deflection (8191 of 8192 steps).
                          const double expected = std::pow(2.0, 2.0 * 8191.0 / 8192.0 / 12.0);
                          EXPECT_NEAR(pitchRatio(without, with, samplesAt(0.6), 1 << 15, 4000.0), expected, 0.002);
                      } });

    // Many wheel positions inside each block, each on its own sample.
    std::vector<TimedMidi> sweep { { 0, noteOn(57, 100) } };
    for (int k = 1; k <= 64; ++k)
        sweep.push_back({ samplesAt(0.3) + 200 * k, juce::MidiMessage::pitchWheel(1, 8192 - 128 * k) });
    sweep.push_back({ samplesAt(0.9), juce::MidiMessage::pitchWheel(1, 8192) });
    sweep.push_back({ samplesAt(1.2), noteOff(57) });
    cases.push_back({ "pitch-wheel-sweep", { "rmix=0%" }, sweep, isWheel, 1.4,
                      [](const auto& with, const auto& without) {
                          EXPECT_GT(compare(with, without).largest, 1.0e-3);
                          // Back at the centre the wheel leaves no trace in the voice's pitch.
                          EXPECT_NEAR(pitchRatio(without, with, samplesAt(0.92), 1 << 13, 4000.0), 1.0, 0.01);
                      } });

    cases.push_back({ "all-sound-off",
                      { "ar=2s", "rmix=0%" },
                      { { 0, noteOn(60, 100) },
                        { samplesAt(0.05), noteOn(64, 100) },
                        { samplesAt(0.6), controller(120, 0) } },
                      isController(120),
                      1.0,
                      [](const auto& with, const auto& without) {
                          EXPECT_GT(rms(with, 0.4, 0.6), 1.0e-3);
                          // Silent from the controller's sample on.
                          EXPECT_EQ(peakFrom(with, samplesAt(0.6), with.getNumSamples()), 0.0f);
                          EXPECT_GT(rms(without, 0.7, 1.0), 0.5 * rms(without, 0.4, 0.6));
                      } });

    cases.push_back({ "all-notes-off",
                      { "ar=300ms", "rmix=0%" },
                      { { 0, controller(64, 127) },
                        { samplesAt(0.05), noteOn(60, 100) },
                        { samplesAt(0.3), noteOff(60) },
                        { samplesAt(0.6), controller(123, 0) } },
                      isController(123),
                      1.6,
                      [](const auto& with, const auto& without) {
                          const double before = rms(with, 0.4, 0.6);
                          EXPECT_GT(before, 1.0e-3);
                          // Released, not cut, even with the pedal down...
                          EXPECT_GT(rms(with, 0.6, 0.65), 0.2 * before);
                          EXPECT_LT(rms(with, 1.4, 1.6), 0.02 * before);
                          // ...which alone would have held the note.
                          EXPECT_GT(rms(without, 1.4, 1.6), 0.25 * before);
                      } });
    return cases;
}

}  // namespace

TEST_F(Vst3Host, ControllersAndWheelReachTheProcessorAsInProcess)
{
    for (const auto& c : controllerCases())
    {
        SCOPED_TRACE(c.name);
        const auto length = samplesAt(c.seconds);

        juce::StringArray options { "--midi", writeMidiFile(c.name, c.events).getFullPathName(), "--length",
                                    juce::String(c.seconds) };
        for (const auto& setting : c.settings)
            options.addArray({ "--set", setting });
        const auto inProcess = renderInProcess(c.name, options);

        auto renderCase = [&](const std::vector<TimedMidi>& events) {
            auto plugin = loadVelour();
            if (plugin == nullptr)
                return juce::AudioBuffer<float>();
            for (const auto& setting : c.settings)
                setByText(*plugin, setting.upToFirstOccurrenceOf("=", false, false),
                          setting.fromFirstOccurrenceOf("=", false, false));
            return renderThroughBundle(*plugin, events, length, true);
        };
        const auto with = renderCase(c.events);
        std::vector<TimedMidi> notesOnly;
        std::copy_if(c.events.begin(), c.events.end(), std::back_inserter(notesOnly),
                     [&](const TimedMidi& e) { return !c.underTest(e.message); });
        const auto without = renderCase(notesOnly);
        ASSERT_EQ(with.getNumSamples(), length);

        expectSameSamples(inProcess, with, c.name);
        c.expect(with, without);
    }
}

// What a host does when it automates a controller's stand-in (or maps a
// hardware control to it): the value arrives on a block start.
TEST_F(Vst3Host, ControllerStandInSetDirectlyActsAsTheController)
{
    const auto pedalDown = (juce::int64) 25 * kBlock, pedalUp = (juce::int64) 100 * kBlock;
    static_assert((25 * kBlock) % kSamplesPerTick == 0 && (100 * kBlock) % kSamplesPerTick == 0);
    const std::vector<TimedMidi> notes { { 0, noteOn(62, 100) }, { samplesAt(0.5), noteOff(62) } };
    std::vector<TimedMidi> asMidi(notes);
    asMidi.insert(asMidi.begin() + 1, { pedalDown, controller(64, 127) });
    asMidi.push_back({ pedalUp, controller(64, 0) });
    const auto length = samplesAt(1.5);

    const auto midiFile = writeMidiFile("pedal-stand-in", asMidi);
    const auto inProcess = renderInProcess("pedal-stand-in", { "--midi", midiFile.getFullPathName(), "--length", "1.5",
                                                               "--set", "ar=50ms", "--set", "rmix=0%" });
    auto plugin = loadVelour();
    ASSERT_NE(plugin, nullptr);
    setByText(*plugin, "ar", "50ms");
    setByText(*plugin, "rmix", "0%");
    auto* pedal = controllerStandIn(*plugin, 1, 64);
    ASSERT_NE(pedal, nullptr);
    const auto bundle = renderThroughBundle(*plugin, notes, length, true, [&](juce::int64 blockStart) {
        if (blockStart == pedalDown)
            pedal->setValueNotifyingHost(1.0f);
        else if (blockStart == pedalUp)
            pedal->setValueNotifyingHost(0.0f);
    });

    EXPECT_GT(rms(bundle, 0.8, 1.0), 0.25 * rms(bundle, 0.3, 0.5));
    expectSameSamples(inProcess, bundle, "pedal through its stand-in");
}
