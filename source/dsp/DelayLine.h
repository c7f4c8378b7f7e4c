#pragma once
// The circular delay line every effect builds on: its samples, the position
// the next sample goes to, and the one fractional read of the echo and the
// reverb, the four-point, third-order Hermite polynomial through the samples
// around the read position. readTaps() takes a run of reads that move on one
// sample per sample, as the taps of a slowly modulated line do, four or eight
// at a time; every form gives the bits of readNear().

#include "dsp/Lanes.h"
#include "dsp/WideVectors.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fernwood::dsp
{

// The polynomial through y0..y3 at t in [0, 1) between y1 and y2.
template <class V>
FERNWOOD_INLINE V hermite(V y0, V y1, V y2, V y3, V t)
{
    const V c1 = 0.5f * (y2 - y0);
    const V c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const V c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * t + c2) * t + c1) * t + y1;
}

class DelayLine
{
public:
    // Sizes the line to `length` samples of silence, written from the start
    // on; the only allocation.
    void prepare(size_t length)
    {
        buffer.assign(length, 0.0f);
        lineLength = static_cast<int32_t>(length);
        writeAt = 0;
    }

    bool empty() const { return buffer.empty(); }
    int32_t size() const { return lineLength; }
    // Where the next sample goes.
    int32_t writeIndex() const { return writeAt; }
    float* data() { return buffer.data(); }
    const float* data() const { return buffer.data(); }
    const std::vector<float>& samples() const { return buffer; }

    void write(float x)
    {
        buffer[static_cast<size_t>(writeAt)] = x;
        if (++writeAt == lineLength) writeAt = 0;
    }

    // n samples from the write position on, around the end if need be.
    void write(const float* from, int n)
    {
        const int before = std::min(n, static_cast<int>(lineLength - writeAt));
        // Both guarded: the compiler cannot see that the write position
        // stays inside the line, and warns of a copy of negative length.
        if (before > 0)
            std::copy(from, from + before, buffer.begin() + writeAt);
        if (n > before)
            std::copy(from + before, from + n, buffer.begin());
        advance(n);
    }

    // Moves the write position on by n samples, for whoever wrote them
    // through data() (or knows they would have been silence).
    void advance(int64_t n)
    {
        // A block's worth (the usual case) without the division, which
        // would cost more than a short block's writes.
        if (n >= 0 && n < lineLength)
        {
            writeAt += static_cast<int32_t>(n);
            if (writeAt >= lineLength) writeAt -= lineLength;
            return;
        }
        writeAt = static_cast<int32_t>((static_cast<int64_t>(writeAt) + n) % lineLength);
    }

    // Zeros in every sample, without allocating; the write position stays.
    void clear() { std::fill(buffer.begin(), buffer.end(), 0.0f); }

    // The write position `written` samples (at least 0) after prepare(), for
    // a line that holds nothing but zeros: its position is then all that
    // tells it from a line prepared and run that long, and the reads'
    // rounding depends on it.
    void placeWriteAt(int64_t written)
    {
        writeAt = lineLength > 0 ? static_cast<int32_t>(written % lineLength) : 0;
    }

    // The read at `position` samples from the line's start, for a position
    // within one line length of the line (a conditional wrap replaces the
    // remainder).
    float readNear(float position) const
    {
        const float base = std::floor(position);
        int32_t first = static_cast<int32_t>(base) - 1;
        if (first < 0) first += lineLength;
        else if (first >= lineLength) first -= lineLength;
        return readFrom(first, position - base);
    }

    // The read `distance` samples behind the write position: 1 is the sample
    // written last.
    float readBehind(float distance) const { return readNear(static_cast<float>(writeAt) - distance); }

    // n reads: read k is readNear(at + k - distances[k]), with at + k wrapped.
    // `taps` may be `distances`: each read replaces its distance. Four or
    // eight reads at a time (dsp/WideVectors.h), the same bits either way.
    void readTaps(int32_t at, const float* distances, float* taps, int n) const;

private:
    // The polynomial at t through the four samples from index `first` (already
    // inside the line) on, wrapping at the line's end.
    float readFrom(int32_t first, float t) const
    {
        const float* const line = buffer.data();
        int32_t i = first;
        const float y0 = line[i];
        if (++i == lineLength) i = 0;
        const float y1 = line[i];
        if (++i == lineLength) i = 0;
        const float y2 = line[i];
        if (++i == lineLength) i = 0;
        const float y3 = line[i];
        return hermite(y0, y1, y2, y3, t);
    }

    template <class V>
    FERNWOOD_INLINE void readTapsAtWidth(int32_t at, const float* distances, float* taps, int n) const;
    FERNWOOD_AVX2 void readTapsWide(int32_t at, const float* distances, float* taps, int n) const;

    std::vector<float> buffer;
    int32_t lineLength = 0;
    int32_t writeAt = 0;
};

// Where the taps of a group of consecutive samples fall on consecutive
// samples of the line without meeting its end, the group's samples come in
// four (or eight) loads and one polynomial across the lanes; elsewhere read
// by read. The first tap's index is carried from group to group, as an
// integer for the loads and as floats to check it against the computed
// positions, so that nothing moves between the integer and the vector
// registers but the one check; it is found afresh at the start, after the
// line's end and after a group read one by one.
template <class V>
FERNWOOD_INLINE void DelayLine::readTapsAtWidth(int32_t at, const float* distances, float* taps, int n) const
{
    constexpr int kWidth = lanes::kWidth<V>;
    const float* const line = buffer.data();
    const V steps = lanes::ramp<V>();
    V atF = static_cast<float>(at) + steps;  // at + 0, 1, ..., unwrapped
    int32_t first = -1;                      // the first tap's first sample; -1: not known
    V expected = atF;                        // first + 1 + 0, 1, ...: the floors the positions should have
    for (int i = 0; i < n; i += kWidth)
    {
        if (first < 0)
        {
            const float base = std::floor(static_cast<float>(at) - distances[i]);
            first = static_cast<int32_t>(base) - 1;
            if (first < 0) first += lineLength;
            else if (first >= lineLength) first -= lineLength;
            expected = base + steps;
        }
        const V position = atF - lanes::load<V>(distances + i);
        const V floors = lanes::roundDown(position);
        const bool straight = n - i >= kWidth && at + kWidth - 1 < lineLength && first + kWidth + 2 < lineLength
                           && lanes::allOf(floors == expected);
        if (straight)
        {
            const float* const from = line + first;
            lanes::store(taps + i, hermite(lanes::load<V>(from), lanes::load<V>(from + 1), lanes::load<V>(from + 2),
                                           lanes::load<V>(from + 3), position - floors));
        }
        else
        {
            int32_t w = at;
            for (int k = i; k < std::min(n, i + kWidth); ++k)
            {
                taps[k] = readNear(static_cast<float>(w) - distances[k]);
                if (++w == lineLength) w = 0;
            }
            first = -1;
        }
        at += kWidth;
        atF = atF + static_cast<float>(kWidth);
        expected = expected + static_cast<float>(kWidth);
        if (first >= 0)
            first += kWidth;
        if (at >= lineLength)
        {
            at -= lineLength;
            atF = atF - static_cast<float>(lineLength);
            first = -1;
        }
        else if (first >= lineLength)
        {
            first = -1;
        }
    }
}

}  // namespace fernwood::dsp
