// The counting forwarders and the system-call trap behind RealtimeWatcher.h.
//
// Allocation: this executable defines malloc and its relatives, so every call
// in the process (the framework's, the standard library's, operator new's)
// lands here and goes on to the C library's own allocator (__libc_malloc and
// friends), which keeps one heap for everybody.
//
// Locks: the pthread lock, wait and post functions are defined here too and
// forward to the C library's through dlsym(RTLD_NEXT).
//
// System calls: a seccomp filter installed on one thread only (no TSYNC)
// answers every system call of that thread with SIGSYS, except rt_sigreturn
// (the way back out of the handler) and calls made from one instruction of
// our own (rawSyscall below). The handler counts the call when the thread is
// watched and then makes it through rawSyscall, so the trapped thread works
// as usual. Virtual-DSO clock reads never enter the kernel and are rightly
// not seen.

#include "RealtimeWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sstream>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__) && defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#define VELOUR_RT_CAN_TRAP 1
#else
#define VELOUR_RT_CAN_TRAP 0
#endif

namespace
{
thread_local bool watched = false;
thread_local velour::rt::Tally tally;
const void* allowedLock = nullptr;

void noteLock(const void* lockObject)
{
    if (!watched)
        return;
    if (tally.firstLock == nullptr)
        tally.firstLock = lockObject;
    if (lockObject != nullptr && lockObject == allowedLock)
        ++tally.allowedLocks;
    else
        ++tally.locks;
}

// The C library's functions behind the ones defined below, found once.
template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// ---- Allocation ----------------------------------------------------------------
extern "C"
{
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);

void* malloc(size_t size)
{
    if (watched)
        ++tally.allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    if (watched)
        ++tally.allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size)
{
    if (watched)
        ++tally.allocations;
    return __libc_realloc(p, size);
}

void free(void* p)
{
    if (watched && p != nullptr)
        ++tally.frees;
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size)
{
    if (watched)
        ++tally.allocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    if (watched)
        ++tally.allocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (watched)
        ++tally.allocations;
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size)
{
    if (watched)
        ++tally.allocations;
    return __libc_valloc(size);
}

void* pvalloc(size_t size)
{
    if (watched)
        ++tally.allocations;
    return __libc_pvalloc(size);
}

// ---- Locks, waits and posts --------------------------------------------------------
#define VELOUR_RT_FORWARD(name, signature, call, object)                     \
    int name signature                                                       \
    {                                                                        \
        static const auto real = next<int(*) signature>(#name);              \
        noteLock(object);                                                    \
        return real call;                                                    \
    }

VELOUR_RT_FORWARD(pthread_mutex_lock, (pthread_mutex_t* m), (m), m)
VELOUR_RT_FORWARD(pthread_mutex_trylock, (pthread_mutex_t* m), (m), m)
VELOUR_RT_FORWARD(pthread_mutex_timedlock, (pthread_mutex_t* m, const struct timespec* t), (m, t), m)
VELOUR_RT_FORWARD(pthread_rwlock_rdlock, (pthread_rwlock_t* l), (l), l)
VELOUR_RT_FORWARD(pthread_rwlock_wrlock, (pthread_rwlock_t* l), (l), l)
VELOUR_RT_FORWARD(pthread_rwlock_tryrdlock, (pthread_rwlock_t* l), (l), l)
VELOUR_RT_FORWARD(pthread_rwlock_trywrlock, (pthread_rwlock_t* l), (l), l)
VELOUR_RT_FORWARD(pthread_rwlock_timedrdlock, (pthread_rwlock_t* l, const struct timespec* t), (l, t), l)
VELOUR_RT_FORWARD(pthread_rwlock_timedwrlock, (pthread_rwlock_t* l, const struct timespec* t), (l, t), l)
VELOUR_RT_FORWARD(pthread_cond_wait, (pthread_cond_t* c, pthread_mutex_t* m), (c, m), c)
VELOUR_RT_FORWARD(pthread_cond_timedwait, (pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t),
                  (c, m, t), c)
VELOUR_RT_FORWARD(pthread_cond_signal, (pthread_cond_t* c), (c), c)
VELOUR_RT_FORWARD(pthread_cond_broadcast, (pthread_cond_t* c), (c), c)
VELOUR_RT_FORWARD(pthread_spin_lock, (pthread_spinlock_t* s), (s), (const void*) s)
VELOUR_RT_FORWARD(pthread_spin_trylock, (pthread_spinlock_t* s), (s), (const void*) s)
VELOUR_RT_FORWARD(pthread_join, (pthread_t t, void** r), (t, r), nullptr)
VELOUR_RT_FORWARD(sem_wait, (sem_t* s), (s), s)
VELOUR_RT_FORWARD(sem_trywait, (sem_t* s), (s), s)
VELOUR_RT_FORWARD(sem_timedwait, (sem_t* s, const struct timespec* t), (s, t), s)
VELOUR_RT_FORWARD(sem_post, (sem_t* s), (s), s)
#undef VELOUR_RT_FORWARD
}  // extern "C"

// ---- The system-call trap --------------------------------------------------------
#if VELOUR_RT_CAN_TRAP
extern "C" long velour_rt_raw_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
extern "C" char velour_rt_after_syscall[];

// The only instruction whose system calls the filter lets through: the
// handler makes every trapped call again from here.
asm(R"(
    .text
    .globl velour_rt_raw_syscall
    .type velour_rt_raw_syscall, @function
velour_rt_raw_syscall:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl velour_rt_after_syscall
velour_rt_after_syscall:
    ret
    .size velour_rt_raw_syscall, . - velour_rt_raw_syscall
)");

namespace
{
void onTrappedSyscall(int, siginfo_t* info, void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* r = uc->uc_mcontext.gregs;
    const long number = info->si_syscall;

    if (watched)
    {
        if (tally.syscalls < (std::size_t) velour::rt::Tally::kKept)
            tally.firstSyscalls[tally.syscalls] = number;
        ++tally.syscalls;
    }

    long result;
    if (number == SYS_rt_sigprocmask)
    {
        // Made here, the change would be undone when the handler returns:
        // apply it to the mask the thread gets back instead. SIGSYS itself
        // stays open, or the next trapped call would kill the process.
        auto* mask = reinterpret_cast<uint64_t*>(&uc->uc_sigmask);
        const auto* set = reinterpret_cast<const uint64_t*>(r[REG_RSI]);
        auto* old = reinterpret_cast<uint64_t*>(r[REG_RDX]);
        const uint64_t before = *mask;
        if (set != nullptr)
        {
            switch (r[REG_RDI])
            {
                case SIG_BLOCK: *mask |= *set; break;
                case SIG_UNBLOCK: *mask &= ~*set; break;
                default: *mask = *set; break;
            }
            *mask &= ~(uint64_t { 1 } << (SIGSYS - 1));
        }
        if (old != nullptr)
            *old = before;
        result = 0;
    }
    else if (number == SYS_clone || number == SYS_clone3 || number == SYS_fork || number == SYS_vfork
             || number == SYS_execve)
    {
        // A new thread or program cannot start inside a signal handler.
        result = -ENOSYS;
    }
    else
    {
        result = velour_rt_raw_syscall(number, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8],
                                       r[REG_R9]);
    }
    r[REG_RAX] = result;
}

bool installTrapOnThisThread(std::string& why)
{
    struct sigaction action {};
    action.sa_sigaction = onTrappedSyscall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0)
    {
        why = std::string("sigaction(SIGSYS): ") + std::strerror(errno);
        return false;
    }
    sigset_t open;
    sigemptyset(&open);
    sigaddset(&open, SIGSYS);
    pthread_sigmask(SIG_UNBLOCK, &open, nullptr);

    const auto gate = reinterpret_cast<uint64_t>(velour_rt_after_syscall);
    const auto low = static_cast<uint32_t>(gate);
    const auto high = static_cast<uint32_t>(gate >> 32);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 5, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter { static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program };

    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    {
        why = std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
        return false;
    }
    // Without SECCOMP_FILTER_FLAG_TSYNC: this thread only.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
    {
        why = std::string("seccomp: ") + std::strerror(errno);
        return false;
    }
    return true;
}
}  // namespace
#endif

namespace velour::rt
{

std::string Tally::describe() const
{
    std::ostringstream out;
    out << "allocations " << allocations << ", frees " << frees << ", locks " << locks << ", allowed locks "
        << allowedLocks << ", system calls " << syscalls;
    if (syscalls > 0)
    {
        out << " (numbers:";
        for (std::size_t i = 0; i < syscalls && i < (std::size_t) kKept; ++i)
            out << ' ' << firstSyscalls[i];
        out << ')';
    }
    return out.str();
}

Tally& Tally::operator+=(const Tally& other)
{
    for (std::size_t i = 0; i < other.syscalls && i < (std::size_t) kKept; ++i)
        if (syscalls + i < (std::size_t) kKept)
            firstSyscalls[syscalls + i] = other.firstSyscalls[i];
    if (firstLock == nullptr)
        firstLock = other.firstLock;
    allocations += other.allocations;
    frees += other.frees;
    locks += other.locks;
    allowedLocks += other.allowedLocks;
    syscalls += other.syscalls;
    return *this;
}

Watch::Watch()
{
    tally = Tally {};
    watched = true;
}

Watch::~Watch()
{
    watched = false;
}

Tally Watch::stop()
{
    watched = false;
    running = false;
    return tally;
}

void allowLock(const void* lockObject)
{
    allowedLock = lockObject;
}

bool canTrapSyscalls(std::string& why)
{
#if VELOUR_RT_CAN_TRAP
    why.clear();
    return true;
#else
    why = "system calls are trapped on x86-64 Linux only";
    return false;
#endif
}

SyscallTrapThread::SyscallTrapThread()
{
    thread = std::thread([this] { loop(); });
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [this] { return started; });
}

SyscallTrapThread::~SyscallTrapThread()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    wake.notify_all();
    thread.join();
}

bool SyscallTrapThread::ready(std::string& why) const
{
    why = failure;
    return installed;
}

void SyscallTrapThread::run(const std::function<void()>& job)
{
    std::unique_lock<std::mutex> lock(mutex);
    pending = &job;
    done = false;
    wake.notify_all();
    wake.wait(lock, [this] { return done; });
}

void SyscallTrapThread::loop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
#if VELOUR_RT_CAN_TRAP
        installed = installTrapOnThisThread(failure);
#else
        canTrapSyscalls(failure);
#endif
        started = true;
    }
    wake.notify_all();

    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return quit || pending != nullptr; });
        if (quit)
            return;
        const auto* job = pending;
        pending = nullptr;
        lock.unlock();
        (*job)();
        lock.lock();
        done = true;
        wake.notify_all();
    }
}

}  // namespace velour::rt
