#pragma once
// Watches one thread for what an audio callback must never do: touch the
// heap, take a lock, or enter the kernel. The reliability test binary replaces
// the allocation and locking functions with counting forwarders (they count
// only on a thread inside a Watch), and a SyscallTrapThread runs its jobs under
// a seccomp filter that turns every system call of that one thread into a
// signal, so even a call hidden inside the C library is seen.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velour::rt
{

// Offences seen on one thread while a Watch was active.
struct Tally
{
    std::size_t allocations = 0;  // malloc, calloc, realloc, the aligned forms (operator new ends in malloc)
    std::size_t frees = 0;
    std::size_t locks = 0;             // every lock, wait or post except the one allowed lock
    std::size_t allowedLocks = 0;      // the allowed lock (see allowLock)
    std::size_t syscalls = 0;          // only counted on a SyscallTrapThread
    const void* firstLock = nullptr;   // the first lock object taken, allowed or not
    static constexpr int kKept = 8;
    std::array<long, kKept> firstSyscalls {};  // numbers of the first system calls seen

    bool clean() const { return allocations == 0 && frees == 0 && locks == 0 && syscalls == 0; }
    Tally& operator+=(const Tally& other);
    std::string describe() const;
};

// Counts offences on the calling thread from construction until stop().
class Watch
{
public:
    Watch();
    ~Watch();
    Tally stop();

private:
    bool running = true;
};

// The one lock object that a watched thread may take; it is counted apart
// (Tally::allowedLocks), so a caller can check how often it was taken.
void allowLock(const void* lockObject);

// True when this process can trap system calls per thread (x86-64 Linux with
// seccomp filters); the reason otherwise.
bool canTrapSyscalls(std::string& why);

// A thread that runs jobs, one at a time, with every system call it makes
// trapped: outside a Watch the call is carried out on its behalf, inside a
// Watch it is counted and then carried out. The thread lives as long as the
// object; jobs must not start threads.
class SyscallTrapThread
{
public:
    SyscallTrapThread();
    ~SyscallTrapThread();

    // False (with the reason) when the filter could not be installed.
    bool ready(std::string& why) const;
    // Runs job on the trapped thread and waits for it.
    void run(const std::function<void()>& job);

private:
    void loop();

    std::mutex mutex;
    std::condition_variable wake;
    const std::function<void()>* pending = nullptr;
    bool done = false;
    bool quit = false;
    bool installed = false;
    bool started = false;
    std::string failure;
    std::thread thread;
};

}  // namespace velour::rt
