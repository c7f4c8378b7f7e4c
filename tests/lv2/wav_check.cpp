// velour-lv2-wavcheck: reads a WAV file recorded from a host playing Velour
// and says whether it holds a sounding, clean take: the expected channels and
// rate, digital silence at the start (before the first note reached the
// plug-in), then sound for long enough, with every sample finite and none at
// full scale (where a non-finite sample lands once written as integers).
//
// Usage: velour-lv2-wavcheck FILE [--channels N] [--rate HZ] [--min-seconds S]
//                                 [--min-leading-silence S] [--min-sounding S]
// Exit 0 when the take passes, 1 when it does not, 2 on bad usage.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// Loads a whole WAV file into memory, turns its samples into floats and measures them against
// limits given on the command line. readWav walks the chunks, using le32 and le16 for the
// little-endian fields, and fills a Wav; main must see it succeed before using the contents. A
// first pass over the samples finds the peak, the bad values and the first sound, and a second
// pass measures loudness in windows starting from that sound. An unreadable file ends the run at
// once, while failed limits are collected so that one run reports them together.
uint32_t le32(const unsigned char* p)
{
    // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

uint16_t le16(const unsigned char* p)
{
    return (uint16_t) (p[0] | p[1] << 8);
}

struct Wav
{
    // Stays 0 until a fmt chunk is read, which is how readWav notices that none was found.
    int channels = 0;
    double rate = 0.0;
    std::vector<float> samples;  // interleaved, full scale at +-1
};

// PCM 16, 24 and 32 bit and 32-bit float, plain or WAVE_FORMAT_EXTENSIBLE.
bool readWav(const std::string& path, Wav& wav, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields no bytes, so it is reported below as not RIFF/WAVE with
    // 0 bytes.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    {
        error = "not a RIFF/WAVE file (" + std::to_string(bytes.size()) + " bytes)";
        return false;
    }
    int format = 0, bits = 0;
    // Points into bytes rather than owning a copy, so bytes must stay alive and unchanged until
    // the conversion loop is done.
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    for (size_t pos = 12; pos + 8 <= bytes.size();)
    {
        const uint32_t size = le32(&bytes[pos + 4]);
        const unsigned char* body = &bytes[pos + 8];
        // The declared size is cut to what the file really holds, so later reads through body stay
        // inside the buffer.
        const size_t available = std::min<size_t>(size, bytes.size() - pos - 8);
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && available >= 16)
        {
            format = le16(body);
            wav.channels = le16(body + 2);
            wav.rate = le32(body + 4);
            bits = le16(body + 14);
            // The sub-format occupies body bytes 24 and 25, hence at least 26 available bytes.
            // Replacing format here lets the checks below treat extensible and plain files alike.
            if (format == 0xFFFE && available >= 26)
                format = le16(body + 24);  // the sub-format's first two bytes
        }
        else if (std::memcmp(&bytes[pos], "data", 4) == 0)
        {
            data = body;
            dataSize = available;  // a recorder killed early may leave the size unset
        }
        pos += 8 + size + (size & 1);
    }
    if (data == nullptr || wav.channels <= 0)
    {
        error = "no fmt or data chunk";
        return false;
    }
    // Only these widths pass, so the division by width below cannot be by zero.
    const bool pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
    const bool ieee = format == 3 && bits == 32;
    if (!pcm && !ieee)
    {
        error = "unsupported sample format " + std::to_string(format) + " with " + std::to_string(bits) + " bits";
        return false;
    }
    const size_t width = (size_t) bits / 8;
    // Rounds down, dropping a cut-off last sample: 7 bytes at 16 bits give 3 samples.
    const size_t count = dataSize / width;
    wav.samples.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        // Integers are divided by 2^(bits-1), so the lowest value maps to exactly -1. The 24-bit
        // case places its bytes at the top of a 32-bit word and shifts back down to extend the
        // sign: FF FF FF becomes 0xFFFFFF00, or -256, then -1.
        const unsigned char* p = data + i * width;
        if (ieee)
        {
            const uint32_t word = le32(p);
            // Copies the bit pattern unchanged, so NaN and infinity in a float file survive for
            // main to count.
            std::memcpy(&wav.samples[i], &word, sizeof(float));
        }
        else if (bits == 16)
            wav.samples[i] = (float) (int16_t) le16(p) / 32768.0f;
        else if (bits == 24)
            wav.samples[i] = (float) ((int32_t) ((uint32_t) p[0] << 8 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 24) >> 8)
                           / 8388608.0f;
        else
            wav.samples[i] = (float) ((double) (int32_t) le32(p) / 2147483648.0);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: velour-lv2-wavcheck FILE [--channels N] [--rate HZ] [--min-seconds S] "
                             "[--min-leading-silence S] [--min-sounding S]\n");
        return 2;
    }
    const std::string path = argv[1];
    int channels = 2;
    double rate = 48000.0, minSeconds = 1.0, minLeadingSilence = 0.0, minSounding = 0.5;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (option == "--channels")
            channels = (int) value;
        else if (option == "--rate")
            rate = value;
        else if (option == "--min-seconds")
            minSeconds = value;
        else if (option == "--min-leading-silence")
            minLeadingSilence = value;
        else if (option == "--min-sounding")
            minSounding = value;
        else
        {
            std::fprintf(stderr, "velour-lv2-wavcheck: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // The program name, FILE and complete option pairs make argc even. An odd count means a last
    // option without a value, which the loop above stopped short of.
    if (argc % 2 != 0)
    {
        std::fprintf(stderr, "velour-lv2-wavcheck: option %s wants a value\n", argv[argc - 1]);
        return 2;
    }

    Wav wav;
    std::string error;
    if (!readWav(path, wav, error))
    {
        std::fprintf(stderr, "[wav] FAIL: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    std::vector<std::string> problems;
    if (wav.channels != channels || wav.rate != rate)
        problems.push_back("format " + std::to_string(wav.channels) + " channels at " + std::to_string((int) wav.rate)
                           + " Hz, expected " + std::to_string(channels) + " at " + std::to_string((int) rate));
    // Counts whole frames only; 96001 stereo samples make 48000 frames.
    const size_t frames = wav.samples.size() / (size_t) std::max(1, wav.channels);
    const double seconds = (double) frames / std::max(1.0, wav.rate);
    if (seconds < minSeconds)
        problems.push_back("only " + std::to_string(seconds) + " s recorded");

    // firstSound equal to frames means that no sound has been found.
    size_t nonFinite = 0, fullScale = 0, firstSound = frames;
    float peak = 0.0f;
    for (size_t i = 0; i < wav.samples.size(); ++i)
    {
        const float s = wav.samples[i];
        if (!std::isfinite(s))
        {
            ++nonFinite;
            // Skipped values must not reach the peak or mark the first sound.
            continue;
        }
        peak = std::max(peak, std::abs(s));
        // Slightly below 1 because the highest 16-bit value is 32767 / 32768, about 0.99997.
        if (std::abs(s) >= 0.9999f)
            ++fullScale;
        // Any non-zero sample counts, however quiet. The index is converted to a frame: stereo
        // sample 9601 is frame 4800, or 0.1 s at 48 kHz.
        if (s != 0.0f && firstSound == frames)
            firstSound = i / (size_t) std::max(1, wav.channels);
    }
    if (nonFinite != 0)
        problems.push_back(std::to_string(nonFinite) + " samples are not finite");
    if (fullScale != 0)
        problems.push_back(std::to_string(fullScale) + " samples at full scale");

    const double leadingSilence = (double) firstSound / std::max(1.0, wav.rate);
    if (firstSound == frames)
        problems.push_back("the take is silent throughout");
    else if (leadingSilence < minLeadingSilence)
        problems.push_back("sound from " + std::to_string(leadingSilence) + " s on, before the notes were connected");

    // Sound: 50 ms windows above -60 dBFS RMS, counted after the first sound.
    const size_t window = (size_t) (0.05 * wav.rate);
    size_t soundingWindows = 0;
    double loudest = 0.0;
    // Windows do not overlap, and a remainder shorter than one window is not counted.
    for (size_t start = firstSound; window > 0 && start + window <= frames; start += window)
    {
        double sum = 0.0;
        // start and window are in frames, so both bounds are scaled by the channel count to index
        // interleaved samples.
        for (size_t i = start * (size_t) wav.channels; i < (start + window) * (size_t) wav.channels; ++i)
            if (std::isfinite(wav.samples[i]))
                sum += (double) wav.samples[i] * wav.samples[i];
        // Averages over all channels together; non-finite samples add nothing to the sum but still
        // count in the divisor.
        const double rms = std::sqrt(sum / (double) (window * (size_t) wav.channels));
        loudest = std::max(loudest, rms);
        // 20 * log10(0.001) is -60 dB.
        if (rms > 1e-3)
            ++soundingWindows;
    }
    // Sounding windows need not be adjacent: ten of 2400 frames at 48 kHz give 0.5 s, just enough
    // for the default limit.
    const double sounding = (double) soundingWindows * (double) window / std::max(1.0, wav.rate);
    if (sounding < minSounding)
        problems.push_back("only " + std::to_string(sounding) + " s above -60 dBFS");

    // Printed whether or not the take passes; -999 replaces the logarithm of zero for a silent
    // take.
    std::printf("[wav] %s: %d ch, %d Hz, %.2f s; silent for the first %.3f s; sounding %.2f s; peak %.3f "
                "(%.1f dBFS); loudest 50 ms RMS %.1f dBFS\n",
                path.c_str(), wav.channels, (int) wav.rate, seconds, leadingSilence, sounding, (double) peak,
                peak > 0.0f ? 20.0 * std::log10(peak) : -999.0, loudest > 0.0 ? 20.0 * std::log10(loudest) : -999.0);
    for (const auto& problem : problems)
        std::fprintf(stderr, "[wav] FAIL: %s\n", problem.c_str());
    return problems.empty() ? 0 : 1;
}
