#pragma once
// velour-render's output files: each is written to a temporary sibling and
// renamed over its target only once everything succeeded, so a failed or
// interrupted run never leaves a file, nor a half-written one, behind.

#include "OfflineRender.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace velour::render
{

enum class SampleFormat
{
    int16,
    int24,
    float32
};

// A file for `option` (named in its errors) at `path`; the temporary file
// goes away with this object unless it was committed.
class AtomicOutput
{
public:
    // Throws InputError when the target cannot be written.
    AtomicOutput(const juce::String& option, const juce::String& path);

    // The stream, for a writer that takes it over.
    std::unique_ptr<juce::FileOutputStream> takeStream() { return std::move(stream); }
    juce::FileOutputStream& getStream() { return *stream; }

    void commit(const juce::String& option);

    juce::String describe() const { return target.getFullPathName(); }

private:
    juce::File target;
    juce::TemporaryFile temp;
    std::unique_ptr<juce::FileOutputStream> stream;
};

// The -o file: a WAV file without metadata, so a render depends only on its
// options, byte for byte.
class WavOutput final : public BlockSink
{
public:
    WavOutput(const juce::String& path, double rate, int channels, SampleFormat format);

    void write(const juce::AudioBuffer<float>& buffer, int numSamples) override;
    void commit();

private:
    AtomicOutput file;
    std::unique_ptr<juce::AudioFormatWriter> writer;
};

// Writes `state` (the plug-in's saved state) into `file` and commits it.
void writeStateFile(AtomicOutput& file, const juce::MemoryBlock& state);

}  // namespace velour::render
