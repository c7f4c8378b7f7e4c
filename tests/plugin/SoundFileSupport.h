#pragma once
// Audio files for the tests of a player's own sound, made at test time: any
// format the loader reads, a tone on every channel, and WAV files written by
// hand where the framework's writer would not make them (32-bit integers,
// odd rates and channel counts, damaged headers).

#include "grain/OwnSound.h"
#include "plugin/SoundCodec.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace velour::test
{

enum class FileKind
{
    wav8,
    wav16,
    wav24,
    wav32,   // integer samples
    wav32f,  // IEEE float
    aiff16,
    flac16,
    flac24,
    ogg,
    mp3
};

inline const char* extensionOf(FileKind kind)
{
    switch (kind)
    {
        case FileKind::aiff16: return ".aiff";
        case FileKind::flac16:
        case FileKind::flac24: return ".flac";
        case FileKind::ogg: return ".ogg";
        case FileKind::mp3: return ".mp3";
        default: return ".wav";
    }
}

// `channels` channels of `frames` frames, each `amplitude` times a sine at `hz`.
inline juce::AudioBuffer<float> toneBuffer(int channels, int frames, double hz, double rate, float amplitude)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int n = 0; n < frames; ++n)
    {
        const auto x = amplitude * (float) std::sin(2.0 * M_PI * hz * n / rate);
        for (int c = 0; c < channels; ++c)
            buffer.setSample(c, n, x);
    }
    return buffer;
}

// A WAV file as its header describes it, written byte by byte: `format` 1 is
// integer PCM, 3 IEEE float. `declaredFrames` is what the header claims (the
// samples written are the buffer's).
inline juce::MemoryBlock wavBytes(const juce::AudioBuffer<float>& buffer, double rate, int bits, int format,
                                  juce::int64 declaredFrames = -1)
{
    const int channels = buffer.getNumChannels();
    const int frameBytes = channels * bits / 8;
    const auto frames = declaredFrames < 0 ? (juce::int64) buffer.getNumSamples() : declaredFrames;
    const auto dataBytes = (juce::uint32) std::min<juce::int64>(frames * frameBytes, 0xFFFFFFF0);
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    out.writeInt((int) (36 + dataBytes));
    out.write("WAVEfmt ", 8);
    out.writeInt(16);
    out.writeShort((short) format);
    out.writeShort((short) channels);
    out.writeInt((int) rate);
    out.writeInt((int) rate * frameBytes);
    out.writeShort((short) frameBytes);
    out.writeShort((short) bits);
    out.write("data", 4);
    out.writeInt((int) dataBytes);
    for (int n = 0; n < buffer.getNumSamples(); ++n)
        for (int c = 0; c < channels; ++c)
        {
            const float x = buffer.getSample(c, n);
            if (format == 3)
                out.writeFloat(x);
            else
                out.writeInt((int) std::llround(std::clamp((double) x, -1.0, 1.0 - 1.0 / 2147483648.0) * 2147483648.0));
        }
    return out.getMemoryBlock();
}

inline void writeBytes(const juce::File& file, const juce::MemoryBlock& bytes)
{
    ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize())) << file.getFullPathName();
}

// The buffer as an MP3 file, through LAME (mono or stereo, 8 to 48 kHz).
inline void writeMp3(const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
{
    lame_global_flags* lame = lame_init();
    ASSERT_NE(lame, nullptr);
    const int channels = buffer.getNumChannels();
    lame_set_in_samplerate(lame, (int) rate);
    lame_set_out_samplerate(lame, (int) rate);
    lame_set_num_channels(lame, channels);
    lame_set_mode(lame, channels == 1 ? MONO : STEREO);
    lame_set_brate(lame, rate < 32000 ? 32 : 128);
    lame_set_quality(lame, 5);
    ASSERT_EQ(lame_init_params(lame), 0);

    const int n = buffer.getNumSamples();
    std::vector<unsigned char> bytes((size_t) (n + n / 4 + 7200 + 7200));
    int written = lame_encode_buffer_ieee_float(lame, buffer.getReadPointer(0),
                                                buffer.getReadPointer(channels > 1 ? 1 : 0), n, bytes.data(),
                                                (int) bytes.size());
    ASSERT_GE(written, 0);
    const int flushed = lame_encode_flush(lame, bytes.data() + written, (int) bytes.size() - written);
    ASSERT_GE(flushed, 0);
    lame_close(lame);
    writeBytes(file, juce::MemoryBlock(bytes.data(), (size_t) (written + flushed)));
}

// The buffer as a file of the given kind: the framework's writers where they
// make it, by hand or through LAME where they do not.
inline void writeSoundFile(const juce::File& file, FileKind kind, const juce::AudioBuffer<float>& buffer, double rate)
{
    if (kind == FileKind::wav32)
        return writeBytes(file, wavBytes(buffer, rate, 32, 1));
    if (kind == FileKind::mp3)
        return writeMp3(file, buffer, rate);

    std::unique_ptr<juce::AudioFormat> format;
    int bits = 16;
    switch (kind)
    {
        case FileKind::wav8: format = std::make_unique<juce::WavAudioFormat>(), bits = 8; break;
        case FileKind::wav16: format = std::make_unique<juce::WavAudioFormat>(), bits = 16; break;
        case FileKind::wav24: format = std::make_unique<juce::WavAudioFormat>(), bits = 24; break;
        case FileKind::wav32f: format = std::make_unique<juce::WavAudioFormat>(), bits = 32; break;
        case FileKind::aiff16: format = std::make_unique<juce::AiffAudioFormat>(), bits = 16; break;
        case FileKind::flac16: format = std::make_unique<juce::FlacAudioFormat>(), bits = 16; break;
        case FileKind::flac24: format = std::make_unique<juce::FlacAudioFormat>(), bits = 24; break;
        case FileKind::ogg: format = std::make_unique<juce::OggVorbisAudioFormat>(), bits = 16; break;
        default: FAIL() << "no writer for this kind";
    }
    file.deleteFile();
    auto stream = file.createOutputStream();
    ASSERT_NE(stream, nullptr) << file.getFullPathName();
    // The Ogg writer's quality 5 (of 0..10): a lossy copy close enough to
    // measure a tone's level and pitch.
    std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(
        stream.get(), rate, (unsigned) buffer.getNumChannels(), bits, {}, kind == FileKind::ogg ? 5 : 0));
    ASSERT_NE(writer, nullptr) << file.getFullPathName();
    stream.release();
    ASSERT_TRUE(writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()));
}

// A small own sound as loading a file makes it: a tone of `seconds` at the
// source rate, prepared and encoded, named as if from `name`.
inline std::shared_ptr<const grain::OwnSound> toneSound(double seconds, double hz, const std::string& name = "tone.wav")
{
    const double rate = grain::Sources::kSourceRate;
    const auto tone = toneBuffer(1, (int) std::llround(seconds * rate), hz, rate, 0.5f);
    grain::OwnSoundMaker maker(rate, 1, tone.getNumSamples());
    maker.add(tone.getArrayOfReadPointers(), tone.getNumSamples());
    auto sound = std::make_shared<grain::OwnSound>(maker.make());
    sound->encoded = velour::encodeSound(sound->samples);
    sound->name = name;
    sound->path = "/home/player/sounds/" + name;
    return sound;
}

// Both sounds hold the same samples to the bit, and the same name and path.
inline void expectSameSound(const grain::OwnSound& a, const grain::OwnSound& b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.path, b.path);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    EXPECT_EQ(std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)), 0);
}

}  // namespace velour::test
