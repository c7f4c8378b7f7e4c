#include "AllocationWatch.h"

#if VELOUR_FUZZ_MALLOC_HOOKS

#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <cstdio>

namespace
{
// Plain thread-locals with constant initialisers: reading them from inside
// malloc must not allocate.
thread_local int openScopes = 0;
thread_local std::size_t allocations = 0;
thread_local bool stackShown = false;

void onMalloc(const volatile void*, std::size_t size)
{
    if (openScopes == 0)
        return;
    ++allocations;
    // Where the first allocation in a scope came from is what a report needs;
    // the sanitizer prints the stack without touching malloc.
    if (!stackShown)
    {
        stackShown = true;
        std::fprintf(stderr, "velour fuzz: an allocation of %zu bytes in a watched scope, from:\n", size);
        __sanitizer_print_stack_trace();
    }
}

void onFree(const volatile void*) {}

// The sanitizer keeps a few hook slots; libFuzzer takes one of them for its
// own malloc tracing.
const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}  // namespace

namespace velour::fuzz
{
AllocationScope::AllocationScope(bool showFirstStack) : start(allocations)
{
    if (!hooksInstalled)
        __builtin_trap();  // a count of zero would prove nothing
    if (openScopes++ == 0)
        stackShown = !showFirstStack;
}
AllocationScope::~AllocationScope() { --openScopes; }
std::size_t AllocationScope::count() const { return allocations - start; }
}  // namespace velour::fuzz

#else

#include <cerrno>
#include <cstdlib>

// Without the sanitizer the executable takes the C library's allocation
// functions over and forwards them to glibc's own, counting on the way:
// operator new comes through malloc too, and so do the framework's
// malloc-based buffers, which a counting operator new alone would miss.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);

namespace
{
thread_local int openScopes = 0;
thread_local std::size_t allocations = 0;

inline void note()
{
    if (openScopes > 0)
        ++allocations;
}
}  // namespace

extern "C" void* malloc(std::size_t size)
{
    note();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    note();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, std::size_t size)
{
    note();
    return __libc_realloc(p, size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}

extern "C" void* memalign(std::size_t alignment, std::size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    note();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

namespace velour::fuzz
{
AllocationScope::AllocationScope(bool) : start(allocations) { ++openScopes; }
AllocationScope::~AllocationScope() { --openScopes; }
std::size_t AllocationScope::count() const { return allocations - start; }
}  // namespace velour::fuzz

#endif
