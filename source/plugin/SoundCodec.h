#pragma once
// An own sound's samples as the saved state stores them: FLAC, mono, at the
// source rate, 16 bits, lossless for samples on the 16-bit grid. Encoded once
// when a file is loaded; decoded, with every check a damaged or hostile state
// calls for, when a state is restored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velour
{

// The FLAC stream of `samples` (each on the 16-bit grid) through the
// framework's FLAC writer. Empty only if the writer could not be made.
std::vector<uint8_t> encodeSound(const std::vector<float>& samples);

// The samples of a FLAC stream that must hold exactly `expectedSamples`
// (1 .. OwnSound::kMaxSamples) mono 16-bit samples at the source rate, its
// checksums all whole. Nothing when it does not, with the reason in `problem`
// ("the stream is cut short", ...). Never holds more than `expectedSamples`
// samples, whatever the stream claims.
std::optional<std::vector<float>> decodeSound(const uint8_t* data, size_t size, int expectedSamples,
                                              std::string& problem);

}  // namespace velour
