#pragma once
// The eight built-in source sounds, synthesised once from fixed recipes and
// shared read-only by the engine and the editor.

#include <vector>

namespace grain
{

class Sources
{
public:
    static constexpr int kSourceCount = 8;
    static constexpr int kSourceLength = 192000;  // 4 s at kSourceRate
    static constexpr int kSourceRate = 48000;

    // The one shared bank; the first call builds it (thread-safe).
    static const Sources& get();

    // Writes the kSourceLength samples of source `type` (0..7) to `out`,
    // peak-normalised to 0.9.
    static void build(int type, float* out);

    // Source k is samples[k * kSourceLength .. (k + 1) * kSourceLength - 1].
    std::vector<float> samples;

    const float* source(int index) const { return samples.data() + static_cast<long>(index) * kSourceLength; }

    Sources();
};

}  // namespace grain
