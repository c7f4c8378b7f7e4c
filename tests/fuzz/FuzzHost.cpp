/*
 * Drives one processor through prepare, queued MIDI and blocks, and aborts the process at the
 * first broken rule. Events gathered by addMidi wait in one shared buffer until the next render
 * hands them over and expects them consumed. The block size stored by prepare decides whether
 * render holds that block to zero heap allocations. Parameters are checked only when
 * checkParameters is called, not after each block.
 */
#include "FuzzHost.h"

#include "AllocationWatch.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velour::fuzz
{

void fail(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("velour fuzz: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::fflush(stderr);
    std::abort();
}

void initialiseFramework()
{
    // Never shut down: as a static object its destructor would run after the
    // framework's own statics had gone, and crash the process on its way out.
    static auto* framework = new juce::ScopedJuceInitialiser_GUI();
    (void) framework;
}

FuzzHost::FuzzHost()
    : plugin(std::make_unique<OndoProcessor>()),
      storage((size_t) kMaxChannels * kMaxBlock)
{
    // Channel c starts at c * 8192, so channel 3 begins at sample 24576. The pointers stay valid
    // only while storage is never resized.
    for (int c = 0; c < kMaxChannels; ++c)
        channelPointers[(size_t) c] = storage.data() + (size_t) c * kMaxBlock;
    // Room for any number of events an input can queue, so that the host's own
    // buffer never grows inside a counted block.
    midi.ensureSize(64 * 1024);
}

void FuzzHost::prepare(double sampleRate, int blockSize)
{
    plugin->prepareToPlay(sampleRate, blockSize);
    prepared = blockSize;
}

void FuzzHost::addMidi(const std::uint8_t* bytes, int maxBytes, int position)
{
    midi.addEvent(bytes, maxBytes, position);
}

void FuzzHost::render(int numSamples, int channels)
{
    if (numSamples < 0 || numSamples > kMaxBlock || channels < 0 || channels > kMaxChannels)
        fail("host asked for %d samples on %d channels", numSamples, channels);

    // The processor must overwrite whatever the host left in the buffer.
    std::fill(storage.begin(), storage.end(), std::numeric_limits<float>::quiet_NaN());
    // Wraps the host's own storage without copying, so the processor writes straight over the NaN
    // fill.
    juce::AudioBuffer<float> buffer(channelPointers.data(), channels, numSamples);

    // After prepare with 512, a block of 512 is held to the rule and one of 513 is not. Before the
    // first prepare, prepared is -1 and no block is.
    const bool steady = prepared >= 0 && numSamples <= prepared;
    std::size_t allocations = 0;
    {
        // The inner braces end the count before the checks below, so only processBlock is
        // measured.
        AllocationScope scope(steady);
        plugin->processBlock(buffer, midi);
        allocations = scope.count();
    }
    ++blocks;
    rendered += numSamples;

    if (steady && allocations != 0)
        fail("block %d: processBlock of %d samples (prepared for %d) made %zu heap allocations", blocks, numSamples,
             prepared, allocations);
    if (!midi.isEmpty())
        fail("block %d: %d MIDI events left processBlock", blocks, midi.getNumEvents());
    midi.clear();

    for (int c = 0; c < channels; ++c)
    {
        const float* samples = buffer.getReadPointer(c);
        // A sample the processor left unwritten is still NaN and fails here; exactly 1 or -1
        // passes.
        for (int i = 0; i < numSamples; ++i)
            if (!std::isfinite(samples[i]) || std::abs(samples[i]) > 1.0f)
                fail("block %d (%d samples, %d channels): channel %d sample %d is %g", blocks, numSamples, channels,
                     c, i, (double) samples[i]);
    }
}

void FuzzHost::checkParameters(const char* when)
{
    for (auto* parameter : plugin->getParameters())
    {
        const float normalised = parameter->getValue();
        if (!std::isfinite(normalised) || normalised < 0.0f || normalised > 1.0f)
            fail("%s: parameter %s has normalised value %g", when, parameter->getName(64).toRawUTF8(),
                 (double) normalised);
        // The real value is read from the state's own atomic, so it is checked separately from the
        // normalised one.
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
        {
            const auto& range = ranged->getNormalisableRange();
            const float real = plugin->apvts.getRawParameterValue(ranged->getParameterID())->load();
            if (!std::isfinite(real) || real < range.start || real > range.end)
                fail("%s: parameter %s holds %g, outside [%g, %g]", when, ranged->getParameterID().toRawUTF8(),
                     (double) real, (double) range.start, (double) range.end);
        }
    }
}

}  // namespace velour::fuzz
