// The reverb's staged path (Engine::runBlock): a block goes through one stage
// after another (pre-delay, low cut, each all-pass, the tank's reads, the
// loop, the output), four samples or lines at a time, or eight with AVX2
// (ReverbWide.cpp), with the reference engine's arithmetic per sample.

#include "fx/Reverb.h"
#include "fx/ReverbInternals.h"
#include "dsp/FastMath.h"
#include "dsp/Inaudible.h"
#include "dsp/WideVectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace fernwood::reverb
{

using namespace detail;

void Engine::runBlock(float* left, float* right, int n, const CallValues& c)
{
    // ---- Inputs, with the gains each sample sees. A smoothed value whose
    // next step would not move it stays put for the whole block.
    float* const inL = blockLeft;
    float* const inR = blockRight;
    const bool steadyInput = inputSettled(c);
    if (steadyInput)
    {
        const float* rightIn = right != nullptr ? right : left;
        for (int i = 0; i < n; ++i)
        {
            inL[i] = left[i] * inGain;
            inR[i] = rightIn[i] * inGain;
        }
        std::fill(blockPredelay, blockPredelay + n, limitTo(predelaySamples, 1.0f, c.longestPredelay));
        std::fill(blockFreeze, blockFreeze + n, freezeAmt);
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            inGain += (c.inTarget - inGain) * c.k20;
            predelaySamples += (c.predelayTarget - predelaySamples) * c.k100;
            inL[i] = left[i] * inGain;
            inR[i] = (right != nullptr ? right[i] : left[i]) * inGain;
            blockPredelay[i] = limitTo(predelaySamples, 1.0f, c.longestPredelay);
            // The tank sees the freeze amount before this sample's step.
            blockFreeze[i] = freezeAmt;
            freezeAmt += (c.freezeTarget - freezeAmt) * c.k20;
        }
    }
    uint32_t written = 0;  // the bits of everything written, to know silence
    const auto bitsOf = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };

    // ---- Pre-delay. With a steady read distance of more than two samples
    // the block is written first and then read as a run of taps (no read
    // reaches a sample written after its own); a shorter or moving pre-delay
    // reads what this very block wrote and goes sample by sample.
    {
        dsp::DelayLine& lineL = predelayLine[0];
        dsp::DelayLine& lineR = predelayLine[1];
        if (steadyInput && blockPredelay[0] > 2.0f)
        {
            // The read of sample i comes after its write moved the position on.
            int32_t at = lineL.writeIndex() + 1;
            if (at == c.predelaySize) at = 0;
            lineL.write(inL, n);
            lineR.write(inR, n);
            for (int i = 0; i < n; ++i)
                written |= bitsOf(inL[i]) | bitsOf(inR[i]);
            lineL.readTaps(at, blockPredelay, inL, n);
            lineR.readTaps(at, blockPredelay, inR, n);
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                lineL.write(inL[i]);
                lineR.write(inR[i]);
                written |= bitsOf(inL[i]) | bitsOf(inR[i]);
                inL[i] = lineL.readBehind(blockPredelay[i]);
                inR[i] = lineR.readBehind(blockPredelay[i]);
            }
        }
    }

    // ---- Low cut: two one-poles per channel.
    {
        float lp1L = lowCutState[0], lp2L = lowCutState[1], lp1R = lowCutState[2], lp2R = lowCutState[3];
        for (int i = 0; i < n; ++i)
        {
            float y = inL[i];
            lp1L += (y - lp1L) * c.kCut;
            y -= lp1L;
            lp2L += (y - lp2L) * c.kCut;
            inL[i] = y - lp2L;
            y = inR[i];
            lp1R += (y - lp1R) * c.kCut;
            y -= lp1R;
            lp2R += (y - lp2R) * c.kCut;
            inR[i] = y - lp2R;
        }
        lowCutState[0] = lp1L;
        lowCutState[1] = lp2L;
        lowCutState[2] = lp1R;
        lowCutState[3] = lp2R;
    }

    // ---- Diffusion, one all-pass at a time over the whole block: the block
    // is shorter than any all-pass, so every read is of an earlier block.
    const __m128 g = _mm_set1_ps(kDiffusion);
    __m128i writtenBits = _mm_setzero_si128();
    for (int channel = 0; channel < 2; ++channel)
    {
        float* y = channel == 0 ? inL : inR;
        for (int stage = 0; stage < kDiffuserStages; ++stage)
        {
            dsp::DelayLine& line = diffuser[channel][stage];
            const int32_t size = c.diffuserSize[channel][stage];
            float* data = line.data();
            int32_t index = line.writeIndex();
            for (int i = 0; i < n;)
            {
                // Up to the buffer's end, then around.
                const int span = std::min(n - i, static_cast<int>(size - index));
                int k = 0;
                for (; k + 4 <= span; k += 4)
                {
                    const __m128 x = _mm_loadu_ps(y + i + k);
                    const __m128 stored = _mm_loadu_ps(data + index + k);
                    const __m128 out = _mm_sub_ps(stored, _mm_mul_ps(g, x));
                    const __m128 kept = _mm_add_ps(x, _mm_mul_ps(g, out));
                    _mm_storeu_ps(data + index + k, kept);
                    _mm_storeu_ps(y + i + k, out);
                    writtenBits = _mm_or_si128(writtenBits, _mm_castps_si128(kept));
                }
                for (; k < span; ++k)
                {
                    float& stored = data[index + k];
                    const float out = stored - kDiffusion * y[i + k];
                    stored = y[i + k] + kDiffusion * out;
                    written |= bitsOf(stored);
                    y[i + k] = out;
                }
                i += span;
                index += span;
                if (index == size) index = 0;
            }
            line.advance(n);
        }
    }

    // ---- Tank, sample by sample across its eight lines.
    const int32_t index = tankLine[0].writeIndex();

    // First every read of the block, then every write: no read of a block
    // can reach a sample written in it (the shortest loop is some 1400
    // samples, the block shorter than the shortest all-pass). The reads take
    // passes of their own: each sample's eight modulated read distances,
    // those turned line by line, then each line's run of taps, and the
    // outputs turned back into samples. (Values moved from vector registers
    // into addresses at once stall the processor; out of a finished pass
    // they load freely.)
    const bool wide = fernwood::wideVectors();
    if (wide)
        modulatedDistancesWide(lfoPhase, c.lfoIncrement, c.nominalDelay, c.depth, c.longestTankRead, blockTaps, n);
    else
        modulatedDistances<lanes::Float4>(lfoPhase, c.lfoIncrement, c.nominalDelay, c.depth, c.longestTankRead, blockTaps, n);
    // Rows (a sample's eight lines) into columns (a line's samples), or back,
    // four by four.
    const auto turn = [n](float (*rows)[kLines], float (*columns)[kBlock + 8], bool intoColumns) {
        for (int i = 0; i < n; i += 4)
            for (int half = 0; half < kLines; half += 4)
            {
                __m128 x[4];
                for (int k = 0; k < 4; ++k)
                    x[k] = intoColumns ? _mm_load_ps(rows[i + k] + half) : _mm_loadu_ps(columns[half + k] + i);
                _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
                for (int k = 0; k < 4; ++k)
                {
                    if (intoColumns)
                        _mm_storeu_ps(columns[half + k] + i, x[k]);
                    else
                        _mm_store_ps(rows[i + k] + half, x[k]);
                }
            }
    };
    turn(blockTaps, lineValues, true);

    // Each line's taps, a run for each line (dsp::DelayLine::readTaps()).
    for (int j = 0; j < kLines; ++j)
        tankLine[j].readTaps(index, lineValues[j], lineValues[j], n);
    turn(blockTaps, lineValues, false);

    // Wet taps from the raw line outputs (so the damping is heard only
    // through the loop), four samples at a time from the lines' columns.
    for (int i = 0; i < n; i += 4)
    {
        const __m128 wet = _mm_set1_ps(kWetTap);
        _mm_storeu_ps(blockWetL + i, _mm_mul_ps(wet, _mm_sub_ps(_mm_add_ps(_mm_sub_ps(_mm_loadu_ps(lineValues[0] + i),
                                                                                      _mm_loadu_ps(lineValues[2] + i)),
                                                                           _mm_loadu_ps(lineValues[4] + i)),
                                                                _mm_loadu_ps(lineValues[6] + i))));
        _mm_storeu_ps(blockWetR + i, _mm_mul_ps(wet, _mm_sub_ps(_mm_add_ps(_mm_sub_ps(_mm_loadu_ps(lineValues[1] + i),
                                                                                      _mm_loadu_ps(lineValues[3] + i)),
                                                                           _mm_loadu_ps(lineValues[5] + i)),
                                                                _mm_loadu_ps(lineValues[7] + i))));
    }

    // The loop itself, sample by sample: damping, loss, the Hadamard mix and
    // the injection. The new line values go to rows first and into the lines
    // afterwards, a line at a time.
    // Without freeze (exactly 0), (d + 0 (o - d)) (g + 0 (1 - g)) is d g.
    const bool thawed = steadyInput && blockFreeze[0] == 0.0f;
    if (wide)
        written |= tankLoopWide(blockTaps, inL, inR, blockFreeze, thawed, c.gain, c.kDamp, dampState, n);
    else
        written |= tankLoop<lanes::Float4>(blockTaps, inL, inR, blockFreeze, thawed, c.gain, c.kDamp, dampState, n);
    turn(blockTaps, lineValues, true);
    for (int j = 0; j < kLines; ++j)
        tankLine[j].write(lineValues[j], n);
    for (float v : dampState)
        written |= bitsOf(v);

    // ---- Output: the remaining smoothing and the wet/dry mix.
    const bool steadyOutput = outputSettled(c);
    if (steadyOutput)
    {
        const float wetGain = std::min(1.0f, 2.0f * mixAmt);
        const float dryGain = 1.0f + enabledAmt * (std::min(1.0f, 2.0f * (1.0f - mixAmt)) - 1.0f);
        for (int i = 0; i < n; ++i)
        {
            const float mid = 0.5f * (blockWetL[i] + blockWetR[i]);
            const float side = 0.5f * (blockWetL[i] - blockWetR[i]);
            const float wetL = mid + widthAmt * side;
            left[i] = outGain * (left[i] * dryGain + wetL * wetGain);
            if (right != nullptr)
            {
                const float wetR = mid - widthAmt * side;
                right[i] = outGain * (right[i] * dryGain + wetR * wetGain);
            }
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
            mixOutput(left, right, i, blockWetL[i], blockWetR[i], c);
    }

    // Silence needs every written value zero (the sign bit aside: -0 is silent too).
    alignas(16) uint32_t diffusedBits[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(diffusedBits), writtenBits);
    for (uint32_t bits : diffusedBits)
        written |= bits;
    const bool silent = (written & 0x7FFFFFFFu) == 0;
    silentSamples = silent ? std::min<int64_t>(silentSamples + n, int64_t { 1 } << 40) : 0;
    inaudibleSamples = dsp::inaudibleBits(written) ? std::min<int64_t>(inaudibleSamples + n, int64_t { 1 } << 40) : 0;
    zeroSamples = written == 0 ? std::min<int64_t>(zeroSamples + n, int64_t { 1 } << 40) : 0;
}

}  // namespace fernwood::reverb
