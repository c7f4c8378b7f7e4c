// velour-sources DIR: writes the eight built-in source sounds to DIR as mono
// 48 kHz 32-bit float WAV files (0-VOICES.wav ... 7-PLUCKS.wav), so they can be
// listened to and inspected in any audio editor.

#include "grain/Sources.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <memory>

namespace
{

// The labels of the `src` choices, in source order.
constexpr const char* kSourceNames[grain::Sources::kSourceCount] = {
    "VOICES", "GLASS", "STRINGS", "WIND", "PULSE", "METAL", "DRONE", "PLUCKS"};

int fail(const juce::String& message)
{
    std::fprintf(stderr, "velour-sources: %s\n", message.toRawUTF8());
    return 2;
}

// Returns an empty string on success, otherwise what went wrong.
juce::String writeWav(const juce::File& file, const float* samples, int numSamples)
{
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return "cannot open " + file.getFullPathName() + " for writing";
    // An existing file is opened for appending; start it afresh.
    stream->setPosition(0);
    if (stream->truncate().failed())
        return "cannot truncate " + file.getFullPathName();

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), grain::Sources::kSourceRate, 1, 32, {}, 0));
    if (writer == nullptr)
        return "cannot create a WAV writer for " + file.getFullPathName();
    stream.release();  // the writer owns the stream now

    const float* channels[] = {samples, nullptr};
    if (!writer->writeFromFloatArrays(channels, 1, numSamples) || !writer->flush())
        return "cannot write " + file.getFullPathName();
    return {};
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2)
        return fail("usage: velour-sources DIR");

    const auto dir = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(argv[1]));
    if (const auto made = dir.createDirectory(); made.failed())
        return fail("cannot create directory " + dir.getFullPathName() + ": " + made.getErrorMessage());
    if (!dir.isDirectory())
        return fail(dir.getFullPathName() + " is not a directory");

    const auto& bank = grain::Sources::get();
    for (int k = 0; k < grain::Sources::kSourceCount; ++k)
    {
        const auto file = dir.getChildFile(juce::String(k) + "-" + kSourceNames[k] + ".wav");
        if (const auto error = writeWav(file, bank.source(k), grain::Sources::kSourceLength); error.isNotEmpty())
            return fail(error);
        std::printf("%s\n", file.getFullPathName().toRawUTF8());
    }
    std::printf("wrote %d sources (mono, %d Hz, 32-bit float) to %s\n", grain::Sources::kSourceCount,
                grain::Sources::kSourceRate, dir.getFullPathName().toRawUTF8());
    return 0;
}
