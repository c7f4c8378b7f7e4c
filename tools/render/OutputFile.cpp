// The atomic output file, the WAV writer on it and the saved-state file.

#include "OutputFile.h"

#include "Arguments.h"

namespace velour::render
{

// Writes the WAV and state files through a temporary sibling that replaces its target only on
// commit. AtomicOutput opens the temporary file early, so a bad path fails at construction;
// WavOutput passes the stream to a JUCE writer, while writeStateFile uses it directly. Both commit
// only after their data was written without error.
AtomicOutput::AtomicOutput(const juce::String& option, const juce::String& path)
    : target(resolvePath(path)), temp(target, juce::TemporaryFile::useHiddenFile)
{
    const auto where = option + ": cannot write " + target.getFullPathName();
    const auto dir = target.getParentDirectory();
    if (target.isDirectory())
        throw InputError(where + " (it is a directory)");
    if (!dir.isDirectory())
        throw InputError(where + " (no directory " + dir.getFullPathName() + ")");
    stream = temp.getFile().createOutputStream();
    if (stream == nullptr || stream->failedToOpen())
        throw InputError(where + " (permission denied?)");
}

void AtomicOutput::commit(const juce::String& option)
{
    // Closes the file before it is renamed. For a WAV file this is already empty, as the writer
    // took the stream.
    stream.reset();
    if (!temp.overwriteTargetFileWithTemporary())
        throw InputError(option + ": cannot write " + target.getFullPathName());
}

WavOutput::WavOutput(const juce::String& path, double rate, int channels, SampleFormat format) : file("-o", path)
{
    // JUCE's WAV writer stores 32-bit samples as IEEE float.
    const int bits = format == SampleFormat::int16 ? 16 : format == SampleFormat::int24 ? 24 : 32;
    auto stream = file.takeStream();
    juce::WavAudioFormat wav;
    // The writer takes ownership only on success, so `stream` keeps it until the null check has
    // passed.
    writer.reset(wav.createWriterFor(stream.get(), rate, (unsigned int) channels, bits, {}, 0));
    if (writer == nullptr)
        throw InputError("-o: cannot create a WAV writer for " + file.describe());
    stream.release();  // the writer owns it now
}

void WavOutput::write(const juce::AudioBuffer<float>& buffer, int numSamples)
{
    // The buffer may be longer than numSamples: the end of a tail is trimmed this way.
    if (numSamples > 0 && !writer->writeFromAudioSampleBuffer(buffer, 0, numSamples))
        throw InputError("-o: cannot write " + file.describe() + " (disk full?)");
}

void WavOutput::commit()
{
    // Flushed first because the destructor cannot report a failure.
    const bool flushed = writer->flush();
    writer.reset();  // writes the final header and closes the stream
    if (!flushed)
        throw InputError("-o: cannot write " + file.describe() + " (disk full?)");
    file.commit("-o");
}

void writeStateFile(AtomicOutput& file, const juce::MemoryBlock& state)
{
    auto& stream = file.getStream();
    const bool written = stream.write(state.getData(), state.getSize());
    // Flushed before the status check, since buffered bytes may fail only when they reach the
    // disk.
    stream.flush();
    if (!written || stream.getStatus().failed())
        throw InputError("--save-state: cannot write " + file.describe());
    file.commit("--save-state");
}

}  // namespace velour::render
