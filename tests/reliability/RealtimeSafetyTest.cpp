// The audio callback in steady state allocates nothing, takes no lock but the
// keyboard state's (once per block, to merge the on-screen keyboard's notes),
// and makes no system call - through every factory program, with notes, the
// pedal, the pitch wheel, MIDI program changes, parameters moved between
// blocks and a changing host tempo; and while another thread swaps a
// player's own sounds under held notes. The watcher itself must catch each
// kind of offence when one is committed inside a watched block.

#include "HostSupport.h"
#include "MadeSounds.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>

using namespace velour::rt;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr unsigned kSeed = 1234;  // the performance's random generator
// Odd sizes, a single sample and an empty block, all within the announced size.
constexpr int kBlockSizes[] = { 512, 256, 1, 0, 333, 64, 512, 100, 17, 480 };

using Injection = std::function<void(OndoProcessor&)>;

struct DriveResult
{
    Tally tally;
    int watchedBlocks = 0;
    OutputCheck output;
    std::string setupFailure;
    std::size_t probeSyscalls = 0;  // a getpid(2) watched after the blocks: proof the trap was live
};

// Plays `programs` (program indices) for `blocksPerProgram` blocks each and
// watches every processBlock call after the first few blocks; `inject` runs
// inside the watched region of block `injectAt`.
DriveResult drive(OndoProcessor& processor, const std::vector<int>& programs, int blocksPerProgram,
                  const Injection& inject = {}, int injectAt = -1)
{
    DriveResult result;
    TempoHead head;
    processor.setPlayHead(&head);
    prepare(processor, kRate, kBlock);

    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    midi.ensureSize(4096);
    std::mt19937 random(kSeed);
    auto chance = [&random](int percent) { return (int) (random() % 100) < percent; };

    auto render = [&](int n, bool watch, bool injectHere)
    {
        buffer.setSize(2, n, false, false, true);
        if (!watch)
        {
            processor.processBlock(buffer, midi);
            return;
        }
        Watch watching;
        processor.processBlock(buffer, midi);
        if (injectHere && inject)
            inject(processor);
        result.tally += watching.stop();
        ++result.watchedBlocks;
        result.output.add(buffer, n);
    };

    for (int block = 0; block < 4; ++block)
        render(kBlock, false, false);
    if (!allowKeyboardLock(processor, result.setupFailure))
        return result;

    int block = 0;
    bool pedal = false;
    for (int program : programs)
    {
        processor.setCurrentProgram(program);
        for (int b = 0; b < blocksPerProgram; ++b, ++block)
        {
            const int n = kBlockSizes[block % std::size(kBlockSizes)];
            midi.clear();
            const int last = std::max(0, n - 1);
            const int note = 36 + (int) (random() % 60);
            if (chance(40))
                midi.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) (1 + random() % 127)), (int) (random() % (last + 1)));
            if (chance(40))
                midi.addEvent(juce::MidiMessage::noteOff(1, 36 + (int) (random() % 60)), last);
            if (chance(10))
                midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, (pedal = !pedal) ? 127 : 0), 0);
            if (chance(30))
                midi.addEvent(juce::MidiMessage::pitchWheel(1, (int) (random() % 16384)), (int) (random() % (last + 1)));
            if (chance(3))
                midi.addEvent(juce::MidiMessage::programChange(1, (int) (random() % 21)), 0);
            if (chance(2))
                midi.addEvent(juce::MidiMessage::controllerEvent(1, random() % 2 ? 123 : 120, 0), last);
            // The on-screen keyboard, from the same thread between blocks.
            if (chance(10))
                processor.keyboardState.noteOn(1, 48 + (int) (random() % 36), 0.8f);
            if (chance(10))
                processor.keyboardState.allNotesOff(1);
            // One parameter moves every block, all 32 in turn, through the
            // parameter objects as a host or the editor writes them.
            setNormalised(processor, block % velour::kNumParams, (float) (random() % 1001) / 1000.0f);
            if (block % 40 == 0)
                head.bpm = std::array<double, 6> { 60.0, 137.5, 200.0, 10.0, 500.0, 0.0 }[(block / 40) % 6];

            render(n, true, block == injectAt);
        }
    }
    processor.setPlayHead(nullptr);
    Watch probe;
    (void) syscall(SYS_getpid);
    result.probeSyscalls = probe.stop().syscalls;
    return result;
}

std::vector<int> allPrograms()
{
    std::vector<int> programs;
    for (int i = 0; i < (int) velour::presets().size(); ++i)
        programs.push_back(i);
    return programs;
}

class RealtimeSafety : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!trapThread->ready(why))
            FAIL() << "cannot trap the audio thread's system calls: " << why;
    }

    static void SetUpTestSuite() { trapThread = new SyscallTrapThread(); }
    static void TearDownTestSuite()
    {
        delete trapThread;
        trapThread = nullptr;
    }

    DriveResult driveOnTrappedThread(const std::vector<int>& programs, int blocksPerProgram,
                                     const Injection& inject = {}, int injectAt = -1)
    {
        auto processor = std::make_unique<OndoProcessor>();
        DriveResult result;
        trapThread->run([&] { result = drive(*processor, programs, blocksPerProgram, inject, injectAt); });
        return result;
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    static SyscallTrapThread* trapThread;
};

SyscallTrapThread* RealtimeSafety::trapThread = nullptr;
}  // namespace

TEST_F(RealtimeSafety, SteadyStateBlocksOnlyTakeTheKeyboardLockOncePerBlock)
{
    ASSERT_EQ(velour::presets().size(), 21u);
    const auto result = driveOnTrappedThread(allPrograms(), 60);
    ASSERT_TRUE(result.setupFailure.empty()) << result.setupFailure;

    std::printf("[watcher] seed %u, %d watched blocks, %lld samples, peak %.3f: %s\n", kSeed, result.watchedBlocks,
                (long long) result.output.samples / 2, result.output.peak, result.tally.describe().c_str());
    EXPECT_EQ(result.watchedBlocks, 21 * 60);
    EXPECT_EQ(result.probeSyscalls, 1u) << "the system-call trap was not live on the audio thread";
    EXPECT_TRUE(result.tally.clean()) << result.tally.describe();
    // Exactly one keyboard merge per block: the allowance covers nothing else.
    EXPECT_EQ(result.tally.allowedLocks, (std::size_t) result.watchedBlocks);
    EXPECT_TRUE(result.output.clean());
    EXPECT_GT(result.output.peak, 0.01) << "the programs must have played";
}

// The message thread loads, swaps, turns off and forgets own sounds while
// the audio thread plays a held chord: each change is taken with the next
// block and each copy it replaced is freed on the message thread once no
// grain reads it, so the audio thread still allocates, frees, locks and calls
// the system not at all. The own sounds are silent and the built-in source is
// not, so silent blocks show the swaps reached the grains, loud ones that the
// built-in source came back.
TEST_F(RealtimeSafety, SwappingOwnSoundsWhilePlayingStaysClean)
{
    constexpr int kSwaps = 80;
    constexpr int kBlocksBetweenSwaps = 30;  // 0.3 s: the grains of the last sound have ended
    constexpr int kMostBlocks = 40 * kSwaps * kBlocksBetweenSwaps;
    auto processor = std::make_unique<OndoProcessor>();
    setReals(*processor, { { "dmix", 0.0f }, { "rmix", 0.0f }, { "density", 60.0f } });

    std::atomic<int> blocksPlayed { 0 };
    std::atomic<int> swapsMade { 0 };
    std::atomic<bool> audioDone { false };
    std::vector<std::weak_ptr<const grain::OwnSound>> made;
    std::thread messageThread([&] {
        int lastSwapAt = 0;
        while (!audioDone.load() && swapsMade.load() < kSwaps)
        {
            const int now = blocksPlayed.load();
            if (now - lastSwapAt < kBlocksBetweenSwaps)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            lastSwapAt = now;
            const int swap = swapsMade.load();
            // A new sound each time (3 samples to 3 s), so each swap makes a copy.
            const int lengths[] = { 3, 4800, velour::made::samplesOf(3.0), 100000 };
            switch (swap % 4)
            {
                case 0:  // a sound after none, played
                case 1:  // one own sound for another while it plays
                {
                    auto sound = velour::made::ownSound(velour::made::constant(lengths[(swap / 4) % 4], 0.0f));
                    made.push_back(sound);
                    processor->setOwnSound(std::move(sound));
                    processor->setOwnSoundActive(true);
                    break;
                }
                case 2: processor->setOwnSoundActive(false); break;  // back to the built-in source
                default: processor->setOwnSound(nullptr); break;
            }
            swapsMade.fetch_add(1);
        }
    });

    DriveResult result;
    int silentBlocks = 0, loudBlocks = 0;
    trapThread->run([&] {
        prepare(*processor, kRate, kBlock);
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        midi.ensureSize(1024);
        for (int note : { 48, 55, 60, 64 })
            midi.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) 100), 0);
        processor->processBlock(buffer, midi);
        midi.clear();
        if (!allowKeyboardLock(*processor, result.setupFailure))
            return;
        for (int block = 0; block < kMostBlocks && swapsMade.load() < kSwaps; ++block)
        {
            Watch watching;
            processor->processBlock(buffer, midi);
            result.tally += watching.stop();
            ++result.watchedBlocks;
            result.output.add(buffer, kBlock);
            const float peak = buffer.getMagnitude(0, kBlock);
            silentBlocks += peak < 1e-6f ? 1 : 0;
            loudBlocks += peak > 0.01f ? 1 : 0;
            blocksPlayed.fetch_add(1);
        }
        audioDone.store(true);
    });
    audioDone.store(true);
    messageThread.join();
    ASSERT_TRUE(result.setupFailure.empty()) << result.setupFailure;

    int freed = 0;
    for (const auto& sound : made)
        freed += sound.expired() ? 1 : 0;
    std::printf("[watcher] %d swaps over %d watched blocks (%d silent, %d loud), %d of %zu sounds freed: %s\n",
                swapsMade.load(), result.watchedBlocks, silentBlocks, loudBlocks, freed, made.size(),
                result.tally.describe().c_str());
    EXPECT_EQ(swapsMade.load(), kSwaps) << "the audio thread stopped before the swaps were made";
    EXPECT_TRUE(result.tally.clean()) << result.tally.describe();
    EXPECT_EQ(result.tally.allowedLocks, (std::size_t) result.watchedBlocks);
    EXPECT_TRUE(result.output.clean());
    EXPECT_GT(silentBlocks, kSwaps / 4) << "the own sounds must have reached the grains";
    EXPECT_GT(loudBlocks, kSwaps / 4) << "the built-in source must have come back";
    // All but the last few went while the audio thread played.
    EXPECT_GE(freed, (int) made.size() - 2);
}

// Each offence committed inside one watched block is seen, and only it.
TEST_F(RealtimeSafety, WatcherCatchesEveryKindOfOffenceInABlock)
{
    static std::mutex someLock;
    static void* volatile sink = nullptr;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);

    struct Case
    {
        const char* name;
        Injection inject;
        std::size_t allocations, frees, locks, extraKeyboardLocks, syscalls;
        long syscallNumber;  // of the first system call, or -1
    };
    const Case cases[] = {
        { "a mutex", [](OndoProcessor&) { std::lock_guard<std::mutex> hold(someLock); }, 0, 0, 1, 0, 0, -1 },
        { "malloc and free",
          [](OndoProcessor&)
          {
              sink = std::malloc(64);
              std::free(sink);
          },
          1, 1, 0, 0, 0, -1 },
        { "operator new",
          [](OndoProcessor&)
          {
              auto* p = new std::vector<float>(32);
              sink = p;
              delete p;
          },
          2, 2, 0, 0, 0, -1 },
        { "write(2)", [devNull](OndoProcessor&) { (void) !::write(devNull, "x", 1); }, 0, 0, 0, 0, 1, SYS_write },
        { "nanosleep",
          [](OndoProcessor&)
          {
              timespec pause { 0, 1000 };
              nanosleep(&pause, nullptr);
          },
          0, 0, 0, 0, 1, SYS_clock_nanosleep },
        { "the keyboard lock a second time", [](OndoProcessor& p) { p.keyboardState.reset(); }, 0, 0, 0, 1, 0, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = driveOnTrappedThread({ 0, 7 }, 12, c.inject, 15);
        ASSERT_TRUE(result.setupFailure.empty()) << result.setupFailure;
        std::printf("[watcher] %-32s %s\n", c.name, result.tally.describe().c_str());
        EXPECT_EQ(result.tally.allocations, c.allocations);
        EXPECT_EQ(result.tally.frees, c.frees);
        EXPECT_EQ(result.tally.locks, c.locks);
        EXPECT_EQ(result.tally.allowedLocks, (std::size_t) result.watchedBlocks + c.extraKeyboardLocks);
        EXPECT_EQ(result.tally.syscalls, c.syscalls);
        if (c.syscallNumber >= 0 && result.tally.syscalls > 0)
        {
            EXPECT_EQ(result.tally.firstSyscalls[0], c.syscallNumber);
        }
    }
    ::close(devNull);
}
