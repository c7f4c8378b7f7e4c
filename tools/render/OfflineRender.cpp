// The render loop, its tail rule, the progress bar and the --bench figures.

#include "OfflineRender.h"

#include "Arguments.h"
#include "Figures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <unistd.h>

// Plays a score through the plug-in faster or slower than real time and measures it on request.
// renderScore prepares the processor and runs renderBlocks, which for each block gathers the due
// events, sets the transport, processes, decides how many samples to keep and hands them to the
// sink. The loop ends at the requested length or, without one, by watching the output for silence
// after the last event. benchReport turns the collected times into text.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace velour::render
{

// A type that a signal handler may write. The code here only reads it, once per block.
volatile std::sig_atomic_t interrupted = 0;

namespace
{

// A one-line progress bar on stderr, only on a terminal and only for renders
// that last long enough to be worth watching.
class Progress
{
public:
    Progress() : enabled(::isatty(STDERR_FILENO) == 1), started(Clock::now()) {}

    // Clears the line when the render ends in an exception too, so that a later message does not
    // run into the bar.
    ~Progress() { finish(); }

    // `total` is 0 while the end is not known yet (the tail of an open render).
    void update(juce::int64 done, juce::int64 total, double rate)
    {
        if (!enabled)
            return;
        const auto now = Clock::now();
        // Nothing is drawn in the first second, and after that at most ten times a second.
        if (now - started < std::chrono::seconds(1) || now - lastDraw < std::chrono::milliseconds(100))
            return;
        lastDraw = now;

        constexpr int kWidth = 30;
        char bar[kWidth + 1];
        if (total > 0)
        {
            // Multiplied before dividing, as integer division would otherwise give 0 until the
            // end: 24000 of 48000 fills 15 of 30 cells.
            const int filled = (int) std::min<juce::int64>(kWidth, done * kWidth / total);
            for (int i = 0; i < kWidth; ++i)
                bar[i] = i < filled ? '#' : '.';
            bar[kWidth] = '\0';
            std::fprintf(stderr, "\r[%s] %3d%%  %.1f s of %.1f s", bar, (int) (100 * done / total), (double) done / rate,
                         (double) total / rate);
        }
        else
        {
            std::fprintf(stderr, "\r[tail: waiting for silence]  %.1f s", (double) done / rate);
        }
        std::fflush(stderr);
        drawn = true;
    }

    void finish()
    {
        // Returns to the first column and erases to the end of the line. Clearing `drawn` makes a
        // second call, from the destructor, do nothing.
        if (drawn)
            std::fprintf(stderr, "\r\033[K");
        drawn = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool enabled;
    bool drawn = false;
    Clock::time_point started;
    Clock::time_point lastDraw {};
};

// Renders the score block by block; the processor is prepared.
RenderResult renderBlocks(juce::AudioProcessor& processor, const RenderSettings& settings, const Score& score,
                          BlockSink* sink, BenchFigures* bench)
{
    const double rate = settings.rate;
    const int block = settings.blockSize;
    ScorePlayHead playHead(score.tempo, rate);
    processor.setPlayHead(&playHead);

    // With a length the end is known; otherwise it is found from the output.
    const juce::int64 fixedLength = settings.length ? toSamples(*settings.length, rate) : -1;
    const juce::int64 maxLength =
        fixedLength >= 0 ? fixedLength : score.lastEventPosition + toSamples(kMaxTailSeconds, rate);
    const juce::int64 silenceNeeded = toSamples(kSilenceSeconds, rate);
    // -90 dB is a gain of about 0.0000316. decibelsToGain returns 0 from -100 dB down, and no peak
    // is below 0, so a threshold that low would never find silence.
    const float silenceLevel = (float) juce::Decibels::decibelsToGain(kSilenceDbfs);

    juce::AudioBuffer<float> buffer(settings.channels, block);
    juce::MidiBuffer midi;
    Progress progress;
    size_t nextEvent = 0;
    juce::int64 silentRun = 0;
    RenderResult result;
    bool finished = maxLength == 0;

    const auto renderStarted = std::chrono::steady_clock::now();
    for (juce::int64 start = 0; !finished; start += block)
    {
        if (interrupted)
            throw InputError("interrupted");

        // A fixed length shortens the last block: 1000 samples in blocks of 512 are rendered as
        // 512 and 488. An open render always processes full blocks and trims the last one through
        // `keep`.
        const int n = fixedLength >= 0 ? (int) std::min<juce::int64>(block, fixedLength - start) : block;
        // The last flag keeps the allocated memory when the block shrinks.
        buffer.setSize(settings.channels, n, false, false, true);
        // The buffer still holds the previous block's output, which must not reach the processor
        // as input.
        buffer.clear();
        midi.clear();
        // Relies on the events being sorted by position, since nextEvent only moves forward. The
        // end is exclusive: with blocks of 512, an event at sample 512 waits for the second block
        // and gets offset 0 there.
        while (nextEvent < score.events.size() && score.events[nextEvent].position < start + n)
        {
            const auto& event = score.events[nextEvent++];
            midi.addEvent(event.message, (int) (event.position - start));
        }
        // Must come before processBlock, during which the processor may ask for the position.
        playHead.setBlockStart(start);

        // Only processBlock is timed per block; the total time also covers event gathering, the
        // sink and the progress bar.
        const auto blockStarted = std::chrono::steady_clock::now();
        processor.processBlock(buffer, midi);
        if (bench != nullptr)
            bench->blockSeconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - blockStarted).count());

        int keep = n;
        if (fixedLength >= 0)
            finished = start + n >= fixedLength;
        else
        {
            // Count the silent samples after the last event; stop on the
            // sample that completes the silent stretch.
            for (int i = 0; i < n && !finished; ++i)
            {
                const juce::int64 position = start + i;
                // Rests between notes never count as silence, so they cannot end the render early.
                if (position < score.lastEventPosition)
                    continue;
                float peak = 0.0f;
                for (int c = 0; c < settings.channels; ++c)
                    peak = std::max(peak, std::abs(buffer.getSample(c, i)));
                // One sample at or above the level in either channel starts the count again. At
                // 48000 Hz the stretch is 24000 samples in a row.
                silentRun = peak < silenceLevel ? silentRun + 1 : 0;
                if (silentRun >= silenceNeeded || position + 1 >= maxLength)
                {
                    // The sample that completes the stretch is kept, hence the + 1.
                    keep = i + 1;
                    finished = true;
                    // Stays false when the silence completes on the very last sample allowed.
                    result.tailCut = silentRun < silenceNeeded;
                }
            }
            if (!finished && start + n >= maxLength)
            {
                keep = (int) (maxLength - start);
                finished = true;
                result.tailCut = true;
            }
        }

        if (sink != nullptr)
            sink->write(buffer, keep);
        result.frames += keep;

        // An open render first measures progress against the last event; once that is reached the
        // total becomes 0 and the bar shows the tail text.
        const juce::int64 knownTotal = fixedLength >= 0 ? fixedLength
                                     : start + n < score.lastEventPosition ? score.lastEventPosition
                                                                           : 0;
        progress.update(start + n, knownTotal, rate);
    }
    if (bench != nullptr)
        bench->totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - renderStarted).count();

    progress.finish();
    // The play head is a local object, so the processor must not hold its address after the
    // return.
    processor.setPlayHead(nullptr);
    return result;
}

}  // namespace

std::unique_ptr<juce::AudioProcessor> makeProcessor(int channels)
{
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    // Stereo uses the layout the plug-in starts with; only mono has to be requested.
    if (channels == 1)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add(juce::AudioChannelSet::mono());
        if (!processor->setBusesLayout(layout))
            throw std::runtime_error("the plug-in refused a mono output");
    }
    return processor;
}

RenderResult renderScore(juce::AudioProcessor& processor, const RenderSettings& settings, const Score& score,
                         BlockSink* sink, BenchFigures* bench)
{
    // A benchmark runs in real-time mode, since a processor may choose costlier processing when
    // told it is offline.
    processor.setNonRealtime(bench == nullptr);
    processor.setRateAndBufferSizeDetails(settings.rate, settings.blockSize);
    // The block size given here is the upper limit; a shorter last block is within it.
    processor.prepareToPlay(settings.rate, settings.blockSize);
    const auto result = renderBlocks(processor, settings, score, sink, bench);
    processor.releaseResources();
    return result;
}

std::string benchReport(const BenchFigures& figures, juce::int64 frames, const RenderSettings& settings)
{
    const double audioSeconds = (double) frames / settings.rate;
    // The time one block lasts when played: 512 samples at 48000 Hz give 10.667 ms.
    const double blockBudgetMs = 1000.0 * settings.blockSize / settings.rate;
    const auto& blocks = figures.blockSeconds;
    char text[512];
    // The factor is audio time over elapsed time: 10 s rendered in 2 s prints 5.0x. With no
    // elapsed time it prints 0.0x, avoiding a division by zero.
    std::snprintf(text, sizeof(text),
                  "realtime: %.1fx\n"
                  "rendered: %.2f s of audio in %.3f s, %zu blocks of %d samples at %g Hz\n"
                  "block: median %.3f ms, p99 %.3f ms, max %.3f ms (budget %.3f ms)\n",
                  figures.totalSeconds > 0.0 ? audioSeconds / figures.totalSeconds : 0.0, audioSeconds,
                  figures.totalSeconds, blocks.size(), settings.blockSize, settings.rate,
                  1000.0 * percentile(blocks, 0.5), 1000.0 * percentile(blocks, 0.99), 1000.0 * percentile(blocks, 1.0),
                  blockBudgetMs);
    return text;
}

}  // namespace velour::render
