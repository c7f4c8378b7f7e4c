// Fuzz target: any bytes as a saved state. A host hands setStateInformation
// whatever its project file holds - truncated, corrupted, from another plug-in
// or another version. The state reader must give a tree of the shape it
// promises (or refuse the block) and an own sound that is whole or none, and
// what it gives, written and read again, must write the same bytes; the
// processor must apply exactly that tree and sound, come through with every
// parameter finite and in range, play notes with sound output, and save a
// state that loads back to the same values and sound.

#include "FuzzHost.h"
#include "ParamTable.h"
#include "plugin/OndoProcessor.h"
#include "plugin/SavedState.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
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

std::array<float, velour::kNumParams> realValues(juce::AudioProcessor& processor)
{
    std::array<float, velour::kNumParams> values {};
    const auto& parameters = processor.getParameters();
    if (parameters.size() != velour::kNumParams)
        fail("the processor has %d parameters, the table %d", parameters.size(), velour::kNumParams);
    for (int i = 0; i < velour::kNumParams; ++i)
    {
        const auto* parameter = static_cast<juce::RangedAudioParameter*>(parameters[i]);
        values[(size_t) i] = parameter->convertFrom0to1(parameter->getValue());
    }
    return values;
}

juce::String textOf(const juce::ValueTree& tree)
{
    return tree.toXmlString(juce::XmlElement::TextFormat().singleLine());
}

// What the reader promises of a tree it accepts: PARAM children only, one per
// id, each with an id and at most one value; an entry for every parameter of
// ours, whose value, where there is one, is a finite number.
void checkShape(const juce::ValueTree& tree)
{
    std::set<juce::String> ids;
    for (const auto& child : tree)
    {
        if (!child.hasType("PARAM") || !child.hasProperty("id") || child.getNumChildren() != 0
            || child.getNumProperties() > (child.hasProperty("value") ? 2 : 1))
            fail("the reader kept an entry of another shape: %s", textOf(child).toRawUTF8());
        const auto id = child.getProperty("id").toString();
        if (!ids.insert(id).second)
            fail("the reader kept two entries for \"%s\"", id.toRawUTF8());
        if (velour::paramIndex(id.toStdString()) < 0 || !child.hasProperty("value"))
            continue;
        const auto& value = child.getProperty("value");
        if (!value.isDouble() || !std::isfinite((double) value))
            fail("the reader left \"%s\" at %s", id.toRawUTF8(), value.toString().toRawUTF8());
    }
    for (const auto& row : velour::paramTable())
        if (ids.count(row.id) == 0)
            fail("the reader gave no entry for \"%s\"", row.id);
}

// What the reader promises of a sound: 1 to a minute of samples, each on the
// 16-bit grid, its FLAC copy, a name and path of whole text; and no sound
// where it found a problem.
void checkSound(const velour::SavedState& state)
{
    if (!state.soundProblem.isEmpty() && state.ownSound != nullptr)
        fail("the reader kept a sound it found a problem with: %s", state.soundProblem.toRawUTF8());
    if (state.ownSound == nullptr)
    {
        if (state.ownSoundActive)
            fail("the reader made a missing sound active");
        return;
    }
    const auto& sound = *state.ownSound;
    if (sound.samples.empty() || sound.samples.size() > (size_t) grain::OwnSound::kMaxSamples)
        fail("the reader kept a sound of %zu samples", sound.samples.size());
    for (float x : sound.samples)
        if (!(x >= -1.0f && x < 1.0f) || x * 32768.0f != std::floor(x * 32768.0f))
            fail("the reader kept a sample off the 16-bit grid: %.9g", (double) x);
    if (sound.encoded.empty() || sound.encoded.size() > (size_t) velour::kMaxSoundStreamBytes)
        fail("the reader kept a FLAC copy of %zu bytes", sound.encoded.size());
    for (const auto* text : { &sound.name, &sound.path })
        if (text->size() > (size_t) velour::kMaxSoundNameBytes || text->find('\0') != std::string::npos
            || !juce::CharPointer_UTF8::isValidString(text->c_str(), (int) text->size()))
            fail("the reader kept a name or path that is not whole text");
}

bool sameSound(const grain::OwnSound* a, const grain::OwnSound* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return a->name == b->name && a->path == b->path && a->samples.size() == b->samples.size()
           && std::memcmp(a->samples.data(), b->samples.data(), a->samples.size() * sizeof(float)) == 0;
}

// The processor holds what the reader gave: its program, each parameter's
// value as the parameter takes it (clamped, rounded to its steps), its default
// where the entry has no value, and nothing changed when the block was refused.
void checkApplied(juce::AudioProcessor& processor, const velour::SavedState& state,
                  const std::array<float, velour::kNumParams>& before)
{
    const int expectedProgram = state.isValid() ? state.program : 0;
    if (processor.getCurrentProgram() != expectedProgram)
        fail("the processor took program %d, the reader read %d", processor.getCurrentProgram(), expectedProgram);
    const auto& table = velour::paramTable();
    for (int i = 0; i < velour::kNumParams; ++i)
    {
        auto* parameter = static_cast<juce::RangedAudioParameter*>(processor.getParameters()[i]);
        float expected = parameter->convertTo0to1(before[(size_t) i]);
        if (state.isValid())
        {
            const auto entry = state.tree.getChildWithProperty("id", juce::String(table[(size_t) i].id));
            expected = entry.hasProperty("value") ? parameter->convertTo0to1((float) entry.getProperty("value"))
                                                  : parameter->getDefaultValue();
        }
        if (std::abs(parameter->getValue() - expected) > 1.0e-6f)
            fail("parameter %s is %.9g, the state read gives %.9g", table[(size_t) i].id,
                 (double) parameter->getValue(), (double) expected);
    }
    // A refused block leaves the fresh processor without a sound too.
    const auto& velour = dynamic_cast<const OndoProcessor&>(processor);
    if (!sameSound(velour.ownSound().get(), state.ownSound.get())
        || velour.isOwnSoundActive() != (state.ownSoundActive && state.ownSound != nullptr))
        fail("the processor holds another sound than the state read gives");
    if (velour.ownSoundMessage() != state.soundProblem)
        fail("the processor says \"%s\" of the sound, the reader found \"%s\"", velour.ownSoundMessage().toRawUTF8(),
             state.soundProblem.toRawUTF8());
}

// Written, read and written again, an accepted state gives the same bytes and
// program: the reader reads all the writer writes, and changes none of it.
void checkRoundTrip(const velour::SavedState& state, const std::array<float, velour::kNumParams>& kept)
{
    const auto written = velour::writeState(state);
    const auto again = velour::readState(written.getData(), (int) written.getSize(), kept);
    if (!again.isValid())
        fail("the reader refused what the writer made of an accepted state: %s", textOf(state.tree).toRawUTF8());
    if (again.program != state.program)
        fail("program %d came back from the writer as %d", state.program, again.program);
    if (!sameSound(again.ownSound.get(), state.ownSound.get()) || again.ownSoundActive != state.ownSoundActive
        || !again.soundProblem.isEmpty())
        fail("the sound did not come back from the writer as it was read");
    if (velour::writeState(again) != written)
        fail("written twice, a state changed: %s", textOf(state.tree).toRawUTF8());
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

    // The reader on its own, keeping what a fresh processor holds.
    const auto before = realValues(processor);
    const auto state = velour::readState(data, (int) size, before);
    if (state.isValid())
    {
        checkShape(state.tree);
        checkSound(state);
        checkRoundTrip(state, before);
    }

    processor.setStateInformation(data, (int) size);
    host.checkParameters("after loading the state");
    checkApplied(processor, state, before);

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
    if (!sameSound(processor.ownSound().get(), again.processor().ownSound().get())
        || processor.isOwnSoundActive() != again.processor().isOwnSoundActive())
        fail("the sound did not come back from the processor's saved state");
    return 0;
}
