// Making a recording into an own sound: mix-down, one resampling by libsoxr,
// the first minute, the built-in sources' level and the 16-bit grid.

#include "grain/OwnSound.h"

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace grain
{
namespace
{

// Input past the first minute that the resampler is given, so that the last
// samples kept are filtered from real signal rather than from the end of the
// input: libsoxr's high-quality filter reaches a few milliseconds either side
// at any ratio, a tenth of a second is far beyond that.
constexpr double kResamplerReachSeconds = 0.1;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The length of the sound, in samples at the source rate, for a recording of
// `frames` at `rate`, before the cut to the first minute.
long long soundLength(long long frames, double rate)
{
    return std::llround((double) frames * Sources::kSourceRate / rate);
}

// `input` at `rate` as `length` samples at the source rate, the filter's
// delay removed (libsoxr does that itself). libsoxr at its high quality (a
// 20-bit stopband, linear phase) on one thread: at that quality it takes its
// single-precision engine on SSE, which every x86-64 processor has, so the
// same recording gives the same samples on every run and machine. (Its very
// high quality would take an AVX engine where the processor has one, and a
// plain one elsewhere, with other bits; libsoxr's SOXR_USE_SIMD variable,
// meant for debugging it, switches engines too.)
std::vector<float> resample(const std::vector<float>& input, double rate, size_t length)
{
    std::vector<float> output(length, 0.0f);
    if (rate == Sources::kSourceRate)
    {
        std::copy_n(input.begin(), std::min(input.size(), length), output.begin());
        return output;
    }

    const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec(SOXR_HQ, 0);
    const auto runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(rate, Sources::kSourceRate, 1, &error, &io, &quality, &runtime);
    if (resampler == nullptr || error != nullptr)
    {
        // Only when libsoxr cannot allocate its filter: the sound stays silent
        // rather than the load failing halfway.
        soxr_delete(resampler);
        return output;
    }

    size_t written = 0, taken = 0;
    // The input a slice at a time, then the end of the input (a null buffer)
    // so that the filter's last samples come out; each call fills what it
    // can. Slices keep libsoxr's input queue small: handed a minute at once it
    // grows the queue by reallocation, step by step, which copies the whole
    // queue again each time where realloc cannot grow in place.
    constexpr size_t kSlice = 16384;
    while (written < length)
    {
        const bool inputLeft = taken < input.size();
        size_t used = 0, made = 0;
        error = soxr_process(resampler, inputLeft ? input.data() + taken : nullptr,
                             inputLeft ? std::min(kSlice, input.size() - taken) : 0, &used, output.data() + written,
                             length - written, &made);
        taken += used;
        written += made;
        if (error != nullptr || (made == 0 && (used == 0 || !inputLeft)))
            break;
    }
    soxr_delete(resampler);
    return output;
}

// Levelled so that the largest magnitude is OwnSound::kPeak (a silent sound
// stays silent), then rounded to the nearest step of the 16-bit grid. In
// double precision: the gain of a very quiet recording is far beyond a float.
void levelAndQuantise(std::vector<float>& samples)
{
    float peak = 0.0f;
    for (float x : samples)
        peak = std::max(peak, std::abs(x));
    const double gain = peak > 0.0f ? OwnSound::kPeak / (double) peak : 0.0;
    const double steps = OwnSound::kStepsPerUnit;
    for (float& x : samples)
    {
        // std::round, unlike nearbyint, ignores the thread's rounding mode.
        const double step = std::clamp(std::round((double) x * gain * steps), -steps, steps - 1.0);
        // A small negative sample rounds to -0, which the 16-bit copy in the
        // saved state gives back as +0: the bits must match.
        x = step == 0.0 ? 0.0f : (float) (step / steps);
    }
}

}  // namespace

OwnSoundMaker::OwnSoundMaker(double rate, int channels, long long frames)
{
    found.rate = std::clamp(rate, kMinRate, kMaxRate);
    found.channels = std::clamp(channels, 1, kMaxChannels);
    found.frames = std::max(0LL, frames);
    found.cut = soundLength(found.frames, found.rate) > OwnSound::kMaxSamples;
    const auto firstMinute = (long long) std::ceil((OwnSound::kMaxSeconds + kResamplerReachSeconds) * found.rate);
    wanted = found.cut ? std::min(found.frames, firstMinute) : found.frames;
    mono.reserve((size_t) wanted);
}

void OwnSoundMaker::add(const float* const* channels, int frames)
{
    const auto start = Clock::now();
    const int n = (int) std::min<long long>(std::max(frames, 0), wanted - (long long) mono.size());
    const double scale = 1.0 / found.channels;
    for (int i = 0; i < n; ++i)
    {
        double sum = 0.0;
        for (int c = 0; c < found.channels; ++c)
        {
            const float x = channels[c][i];
            if (std::isfinite(x))
                sum += x;
            else
                ++found.nonFinite;
        }
        mono.push_back((float) (sum * scale));
    }
    spent.downmix += secondsSince(start);
}

OwnSound OwnSoundMaker::make()
{
    if ((long long) mono.size() < wanted)
    {
        found.frames = (long long) mono.size();
        found.cut = false;
    }
    // What a recording of a few frames (or none) still makes: one sample, which
    // a grain wraps round.
    const auto length = (size_t) std::clamp(soundLength(found.frames, found.rate), 1LL, (long long) OwnSound::kMaxSamples);
    auto start = Clock::now();
    OwnSound sound;
    sound.samples = resample(mono, found.rate, length);
    spent.resample = secondsSince(start);

    start = Clock::now();
    levelAndQuantise(sound.samples);
    spent.level = secondsSince(start);
    return sound;
}

}  // namespace grain
