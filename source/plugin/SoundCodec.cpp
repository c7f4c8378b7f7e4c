// FLAC for an own sound: written through the framework's FLAC writer, read
// back with libFLAC's decoder directly. The framework's reader was made for
// files a user opens: it ignores the decoder's errors, fills a stream cut
// short with silence and trusts the stream's own description. A saved state
// may be damaged or hostile, so here every frame must be mono, 16-bit, at the
// source rate, every frame's checksum and the stream's MD5 must hold, and the
// stream must hold exactly the samples the state says, no more.

#include "plugin/SoundCodec.h"

#include "grain/OwnSound.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace velour
{
namespace
{

constexpr int kBits = 16;
constexpr double kSteps = grain::OwnSound::kStepsPerUnit;

// The sample as a 16-bit integer; samples on the grid convert exactly.
int toInt16(float sample)
{
    return (int) std::clamp(std::lround((double) sample * kSteps), -32768L, 32767L);
}

struct Decoding
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    size_t expected;
    std::vector<float> samples;
    bool sawInfo = false;
    std::string problem;

    // The first problem found is the one reported.
    void fail(const char* why)
    {
        if (problem.empty())
            problem = why;
    }
};

FLAC__StreamDecoderReadStatus readBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client)
{
    auto& d = *static_cast<Decoding*>(client);
    const size_t n = std::min(*bytes, d.size - d.at);
    std::memcpy(buffer, d.data + d.at, n);
    d.at += n;
    *bytes = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool atEnd(const FLAC__StreamDecoder*, void* client)
{
    const auto& d = *static_cast<Decoding*>(client);
    return d.at >= d.size;
}

void takeInfo(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client)
{
    auto& d = *static_cast<Decoding*>(client);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    const auto& info = metadata->data.stream_info;
    if (info.channels != 1 || info.bits_per_sample != kBits || info.sample_rate != grain::Sources::kSourceRate)
        d.fail("the stream is not mono 16-bit at 48 kHz");
    else if (info.total_samples != d.expected)
        d.fail("the stream holds another number of samples than the state says");
    d.sawInfo = true;
}

FLAC__StreamDecoderWriteStatus takeFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* client)
{
    auto& d = *static_cast<Decoding*>(client);
    const auto& header = frame->header;
    if (!d.sawInfo || !d.problem.empty())
        d.fail("the stream does not start with its description");
    else if (header.channels != 1 || header.bits_per_sample != kBits
             || header.sample_rate != (unsigned) grain::Sources::kSourceRate)
        d.fail("a frame of the stream is not mono 16-bit at 48 kHz");
    else if (header.blocksize > d.expected - d.samples.size())
        d.fail("the stream holds more samples than the state says");
    if (!d.problem.empty())
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;

    for (unsigned i = 0; i < header.blocksize; ++i)
        d.samples.push_back((float) (buffer[0][i] / kSteps));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void takeError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client)
{
    auto& d = *static_cast<Decoding*>(client);
    d.fail(status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH ? "a frame of the stream is damaged"
                                                                           : "the stream is not FLAC, or is damaged");
}

struct DecoderDeleter
{
    void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
};

}  // namespace

std::vector<uint8_t> encodeSound(const std::vector<float>& samples)
{
    juce::MemoryBlock block;
    {
        juce::FlacAudioFormat flac;
        // The writer owns the stream (and rewrites the stream's description
        // through it when it is deleted); the stream writes into `block`.
        auto* stream = new juce::MemoryOutputStream(block, false);
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor(stream, grain::Sources::kSourceRate, 1, kBits, {}, 0));
        if (writer == nullptr)
        {
            delete stream;
            return {};
        }

        // The writer takes left-justified 32-bit integers, a block at a time.
        constexpr size_t kBlock = 65536;
        std::vector<int> ints(std::min(kBlock, samples.size()));
        for (size_t at = 0; at < samples.size(); at += kBlock)
        {
            const size_t n = std::min(kBlock, samples.size() - at);
            for (size_t i = 0; i < n; ++i)
                ints[i] = toInt16(samples[at + i]) * 65536;
            const int* channels[] = { ints.data(), nullptr };
            if (!writer->write(channels, (int) n))
                return {};
        }
    }
    return { static_cast<const uint8_t*>(block.getData()),
             static_cast<const uint8_t*>(block.getData()) + block.getSize() };
}

std::optional<std::vector<float>> decodeSound(const uint8_t* data, size_t size, int expectedSamples,
                                              std::string& problem)
{
    if (expectedSamples < 1 || expectedSamples > grain::OwnSound::kMaxSamples)
    {
        problem = "the state gives an impossible number of samples";
        return {};
    }

    Decoding d { data, size, 0, (size_t) expectedSamples, {}, false, {} };
    d.samples.reserve(d.expected);
    const std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder(FLAC__stream_decoder_new());
    if (decoder == nullptr)
    {
        problem = "no memory to decode it";
        return {};
    }
    FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
    if (FLAC__stream_decoder_init_stream(decoder.get(), readBytes, nullptr, nullptr, nullptr, atEnd, takeFrame,
                                         takeInfo, takeError, &d)
        != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        problem = "no memory to decode it";
        return {};
    }

    const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
    // finish() compares the decoded samples with the stream's MD5.
    const bool whole = FLAC__stream_decoder_finish(decoder.get());
    if (d.problem.empty() && !d.sawInfo)
        d.fail("the stream is not FLAC");
    if (d.problem.empty() && !decoded)
        d.fail("the stream is not FLAC, or is damaged");
    if (d.problem.empty() && d.samples.size() != d.expected)
        d.fail("the stream is cut short");
    if (d.problem.empty() && !whole)
        d.fail("the stream's checksum does not match its samples");
    if (!d.problem.empty())
    {
        problem = d.problem;
        return {};
    }
    return std::move(d.samples);
}

}  // namespace velour
