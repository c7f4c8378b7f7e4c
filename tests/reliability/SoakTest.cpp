// A long performance rendered as fast as the machine allows: random notes, the
// sustain pedal, the pitch wheel, host tempo changes, a program change every
// few seconds (every program once per minute) and parameters swept through the
// parameter objects. Every sample must be finite and within [-1, 1], the audio
// callback must stay free of allocation and locks (the keyboard's aside), its
// time per block must not creep up (denormals or growing work), and memory must
// stay flat. VELOUR_SOAK_SECONDS sets the length (scripts/soak.sh), and
// VELOUR_SOAK_SEED the performance.

#include "Figures.h"
#include "HostSupport.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <vector>

using namespace velour::rt;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kBlocksPerMinute = (int) (60.0 * kRate / kBlock);  // 5625
// Memory is first measured once the performance is under way.
constexpr double kWarmUpSeconds = 20.0;
// Each later minute's median block time may be at most this multiple of the
// first minute's. Denormals or work that piles up slow blocks down tenfold
// and more; a busy machine does not triple a thread's own CPU time.
constexpr double kMedianGrowthAllowed = 3.0;
// Resident memory may grow this much after the warm-up: allocator slack on
// the host side (programs and parameters set between blocks). A 30-minute
// soak grows by less than 0.1 MiB; a leak of a few bytes per block is caught
// earlier, by the allocation count of the audio thread.
constexpr long kRssGrowthAllowed = 4L << 20;

long envOr(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// CPU time of this thread alone: other programs on the machine do not count.
double threadMicros()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1e6 + (double) t.tv_nsec * 1e-3;
}

struct BlockTimes
{
    double median, p99, worst;
    std::size_t blocks;
};

BlockTimes summarise(const std::vector<double>& micros)
{
    return { velour::median(micros), velour::percentile(micros, 0.99), velour::percentile(micros, 1.0), micros.size() };
}

// A parameter gliding from one normalised value to another over some blocks.
struct Sweep
{
    int index = 0;
    float from = 0.0f, to = 0.0f;
    int length = 1, position = 1;
};
}  // namespace

TEST(Soak, LongPerformanceStaysFiniteBoundedRealtimeSafeAndFlat)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    const long seconds = std::max(30L, envOr("VELOUR_SOAK_SECONDS", 300));
    const auto seed = (std::uint32_t) envOr("VELOUR_SOAK_SEED", 20261216);
    const long totalBlocks = (long) (seconds * kRate / kBlock);
    std::printf("[soak] seed %u, %ld s of audio at %.0f Hz in %d-sample blocks\n", seed, seconds, kRate, kBlock);

    auto processor = std::make_unique<OndoProcessor>();
    TempoHead head;
    processor->setPlayHead(&head);
    prepare(*processor, kRate, kBlock);
    std::string why;
    ASSERT_TRUE(allowKeyboardLock(*processor, why)) << why;

    std::mt19937 random(seed);
    auto uniform = [&random](float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); };
    auto chance = [&random](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random) < p; };

    const int programCount = (int) velour::presets().size();
    std::vector<int> programOrder(programCount);
    const int blocksPerProgram = kBlocksPerMinute / programCount;

    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    midi.ensureSize(4096);
    std::set<int> held;
    bool pedal = false;
    int wheel = 8192;
    Sweep sweep;

    OutputCheck output;
    Tally tally;
    // The test's own records are filled in before the loop, so that the
    // memory measured afterwards is the processor's.
    const long minuteCount = (totalBlocks + kBlocksPerMinute - 1) / kBlocksPerMinute;
    std::vector<double> blockMicros((size_t) totalBlocks, 0.0);
    std::vector<double> minuteSquares((size_t) minuteCount, 0.0);  // squared samples per minute, both channels
    long rssAfterWarmUp = 0;
    const auto wallStart = std::chrono::steady_clock::now();

    for (long block = 0; block < totalBlocks; ++block)
    {
        midi.clear();
        // Every program once per minute, in a fresh order each minute.
        if (block % kBlocksPerMinute == 0)
        {
            for (int i = 0; i < programCount; ++i)
                programOrder[(size_t) i] = i;
            std::shuffle(programOrder.begin(), programOrder.end(), random);
        }
        const long inMinute = block % kBlocksPerMinute;
        if (inMinute % blocksPerProgram == 0 && inMinute / blocksPerProgram < programCount)
        {
            const int program = programOrder[(size_t) (inMinute / blocksPerProgram)];
            processor->setCurrentProgram(program);
            // The processor ignores MIDI program changes; they must do no harm.
            midi.addEvent(juce::MidiMessage::programChange(1, program), 0);
        }

        // About six notes a second, held for a while.
        if (chance(0.065))
        {
            const int note = 30 + (int) (random() % 72);
            midi.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) (20 + random() % 108)), (int) (random() % kBlock));
            held.insert(note);
        }
        if (!held.empty() && chance(0.06 + 0.01 * (double) held.size()))
        {
            auto it = held.begin();
            std::advance(it, (long) (random() % held.size()));
            midi.addEvent(juce::MidiMessage::noteOff(1, *it), (int) (random() % kBlock));
            held.erase(it);
        }
        if (chance(0.004))
            midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, (pedal = !pedal) ? 127 : 0), (int) (random() % kBlock));
        if (chance(0.15))
        {
            wheel = std::clamp(wheel + (int) (random() % 1601) - 800, 0, 16383);
            midi.addEvent(juce::MidiMessage::pitchWheel(1, wheel), (int) (random() % kBlock));
        }
        if (chance(0.0005))
        {
            midi.addEvent(juce::MidiMessage::controllerEvent(1, chance(0.5) ? 123 : 120, 0), kBlock - 1);
            held.clear();
        }
        // A new tempo every ten seconds or so, now and then one the engine refuses.
        if (chance(0.001))
            head.bpm = chance(0.1) ? (chance(0.5) ? 15.0 : 450.0) : (double) uniform(40.0f, 300.0f);
        if (sweep.position >= sweep.length)
        {
            sweep.index = (int) (random() % velour::kNumParams);
            sweep.from = parameterAt(*processor, sweep.index).getValue();
            sweep.to = uniform(0.0f, 1.0f);
            sweep.length = 50 + (int) (random() % 400);
            sweep.position = 0;
        }
        ++sweep.position;
        setNormalised(*processor, sweep.index,
                      sweep.from + (sweep.to - sweep.from) * (float) sweep.position / (float) sweep.length);

        const double before = threadMicros();
        {
            Watch watch;
            processor->processBlock(buffer, midi);
            tally += watch.stop();
        }
        blockMicros[(size_t) block] = threadMicros() - before;
        output.add(buffer, kBlock);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < kBlock; ++i)
                minuteSquares[(size_t) (block / kBlocksPerMinute)] += (double) buffer.getSample(channel, i) * buffer.getSample(channel, i);

        if (block == (long) (kWarmUpSeconds * kRate / kBlock))
            rssAfterWarmUp = residentBytes();
    }
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const long rssAtEnd = residentBytes();
    processor->setPlayHead(nullptr);

    const double cpuMicros = std::accumulate(blockMicros.begin(), blockMicros.end(), 0.0);
    std::printf("[soak] %.1f s of audio in %.1f s wall (%.1f audio s per wall s), %.1f s of render CPU (%.1fx real time)\n",
                (double) seconds, wallSeconds, (double) seconds / wallSeconds, cpuMicros * 1e-6,
                (double) seconds / (cpuMicros * 1e-6));
    std::printf("[soak] block time per minute of audio (thread CPU, %.2f ms of audio per block):\n", 1000.0 * kBlock / kRate);
    std::vector<BlockTimes> summaries;
    for (long m = 0; m < minuteCount; ++m)
    {
        const auto first = blockMicros.begin() + m * kBlocksPerMinute;
        summaries.push_back(summarise({ first, first + std::min<long>(kBlocksPerMinute, totalBlocks - m * kBlocksPerMinute) }));
        const auto& s = summaries.back();
        const double rms = std::sqrt(minuteSquares[m] / (2.0 * (double) s.blocks * kBlock));
        std::printf("[soak]   minute %2ld (%5zu blocks): median %7.1f us, p99 %7.1f us, worst %8.1f us; level %6.1f dB RMS\n",
                    m + 1, s.blocks, s.median, s.p99, s.worst, 20.0 * std::log10(std::max(rms, 1e-12)));
    }
    std::printf("[soak] resident memory after %.0f s: %.1f MiB, at the end: %.1f MiB (%+.2f MiB)\n", kWarmUpSeconds,
                rssAfterWarmUp / 1048576.0, rssAtEnd / 1048576.0, (rssAtEnd - rssAfterWarmUp) / 1048576.0);
    std::printf("[soak] output peak %.9g; audio thread: %s\n", output.peak, tally.describe().c_str());

    EXPECT_EQ(output.nonFinite, 0) << "first bad sample at " << output.firstBad;
    EXPECT_EQ(output.beyondFullScale, 0) << "first bad sample at " << output.firstBad << ", peak " << output.peak;
    EXPECT_GT(output.peak, 0.05) << "the performance must have been heard";
    EXPECT_TRUE(tally.clean()) << tally.describe();
    EXPECT_EQ(tally.allowedLocks, (std::size_t) totalBlocks);
    // Later minutes against the first (a last minute shorter than 20 s is too
    // short to say anything).
    for (size_t m = 1; m < summaries.size(); ++m)
    {
        if (summaries[m].blocks * kBlock >= 20 * kRate)
        {
            EXPECT_LE(summaries[m].median, kMedianGrowthAllowed * summaries[0].median) << "minute " << m + 1;
        }
    }
    EXPECT_LE(rssAtEnd - rssAfterWarmUp, kRssGrowthAllowed);
}
