// Fuzz target: any bytes as a session with a host. The input is read as a
// stream of host actions - MIDI events (notes, pedal, pitch wheel, other
// controllers, program changes, and up to 16 raw bytes: system exclusive or
// whatever a broken host might pass),
// blocks of 0 to 8192 samples on 0 to 4 channels (larger than prepared too),
// prepareToPlay at another sample rate or block size, parameter writes through
// the processor's parameter objects (NaN, infinities and huge values among
// them) and program changes from the host. FuzzHost checks every block.

#include "FuzzHost.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

using velour::fuzz::FuzzHost;

namespace
{
// Bounds on the work one input may ask for, so that the fuzzer spends its time
// on many different inputs rather than on a few long ones.
constexpr std::int64_t kMaxSamplesPerInput = 96000;
constexpr int kMaxActionsPerInput = 200;
constexpr int kMaxPreparesPerInput = 4;

// Reads the input front to back; past the end it reads zeros.
class Reader
{
public:
    Reader(const std::uint8_t* bytes, std::size_t length) : data(bytes), size(length) {}

    bool exhausted() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return (std::uint16_t) (byte() | (byte() << 8)); }
    std::uint32_t quad() { return (std::uint32_t) word() | ((std::uint32_t) word() << 16); }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

double sampleRate(Reader& in)
{
    static constexpr double kCommon[] = { 44100.0, 48000.0, 96000.0, 22050.0, 192000.0, 8000.0 };
    const int pick = in.byte() % 8;
    if (pick < 6)
        return kCommon[pick];
    // Anything a host might run at, 8 kHz to 384 kHz.
    return 8000.0 + (double) (in.quad() % 376001u);
}

int blockSize(Reader& in)
{
    return in.word() % (velour::fuzz::kMaxBlock + 1);
}

// A normalised value as a host might write it: usually in [0, 1], sometimes
// anything a float can hold.
float parameterValue(Reader& in)
{
    switch (in.byte() % 10)
    {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        case 3: return 1.0e30f;
        case 4: return -1.0e30f;
        case 5:
        {
            const std::uint32_t bits = in.quad();
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        default: return (float) in.word() / 65535.0f;
    }
}

// Positions past the block's end and before its start, as hosts get wrong.
int position(Reader& in)
{
    return (int) (std::int16_t) in.word() % (velour::fuzz::kMaxBlock + 64);
}

void addMidiEvent(FuzzHost& host, Reader& in)
{
    const int channel = in.byte() & 0x0F;
    const std::uint8_t kind = in.byte();
    std::uint8_t d1 = in.byte();
    std::uint8_t d2 = in.byte();
    // Mostly proper data bytes; one event in eight keeps its top bits, as a
    // broken host or a corrupted file would deliver them.
    if (kind >= 32)
    {
        d1 &= 0x7F;
        d2 &= 0x7F;
    }
    std::uint8_t message[3] = { 0, d1, d2 };
    switch (kind % 8)
    {
        case 0: message[0] = (std::uint8_t) (0x90 | channel); break;                       // note on (velocity 0: off)
        case 1: message[0] = (std::uint8_t) (0x80 | channel); break;                       // note off
        case 2: message[0] = (std::uint8_t) (0xB0 | channel); message[1] = 64; break;      // sustain pedal
        case 3: message[0] = (std::uint8_t) (0xE0 | channel); break;                       // pitch wheel
        case 4: message[0] = (std::uint8_t) (0xB0 | channel); break;                       // any controller
        case 5: message[0] = (std::uint8_t) (0xC0 | channel); break;                       // program change
        case 6:                                                                              // all notes / sound off
            message[0] = (std::uint8_t) (0xB0 | channel);
            message[1] = (d1 & 1) ? 120 : 123;
            break;
        default:
        {
            // Up to 16 raw bytes: system exclusive, running status, stray
            // data bytes, whatever a device or a file holds.
            std::uint8_t raw[16] = {};
            const int length = 1 + in.byte() % 16;
            std::generate(raw, raw + length, [&in] { return in.byte(); });
            host.addMidi(raw, length, position(in));
            return;
        }
    }
    host.addMidi(message, 3, position(in));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    velour::fuzz::initialiseFramework();
    Reader in(data, size);
    FuzzHost host;
    auto& processor = host.processor();
    auto& parameters = processor.getParameters();

    const double rate = sampleRate(in);
    host.prepare(rate, blockSize(in));

    int prepares = 1;
    for (int action = 0; action < kMaxActionsPerInput && !in.exhausted(); ++action)
    {
        if (host.renderedSamples() > kMaxSamplesPerInput)
            break;
        switch (in.byte() % 10)
        {
            case 0:
            case 1:
            case 2: addMidiEvent(host, in); break;
            case 3:
            case 4:
            {
                static constexpr int kChannels[] = { 2, 2, 2, 2, 1, 1, 0, 4 };
                const int n = blockSize(in);
                host.render(n, kChannels[in.byte() % 8]);
                break;
            }
            case 5:
            {
                // A small block at the prepared size or below, the common case.
                const int n = host.preparedBlock() > 0 ? (int) (in.word() % (host.preparedBlock() + 1)) : 0;
                host.render(n, 2);
                break;
            }
            case 6:
                if (prepares++ < kMaxPreparesPerInput)
                {
                    const double newRate = sampleRate(in);
                    host.prepare(newRate, blockSize(in));
                }
                break;
            case 7:
            case 8:
            {
                auto* parameter = parameters[(int) (in.byte() % (unsigned) parameters.size())];
                const bool notify = (in.byte() & 1) != 0;
                const float value = parameterValue(in);
                if (notify)
                    parameter->setValueNotifyingHost(value);
                else
                    parameter->setValue(value);
                break;
            }
            default:
                // Hosts pass whatever index their project holds.
                processor.setCurrentProgram((int) (std::int16_t) in.word());
                break;
        }
    }
    // Whatever came before, one more block at the prepared size.
    host.render(std::max(0, std::min(host.preparedBlock(), velour::fuzz::kMaxBlock)), 2);
    host.checkParameters("after the session");
    return 0;
}
