#include "AllocationWatch.h"

#if VELOUR_FUZZ_MALLOC_HOOKS

#include <sanitizer/allocator_interface.h>

namespace
{
// Plain thread-locals with constant initialisers: reading them from inside
// malloc must not allocate.
thread_local int openScopes = 0;
thread_local std::size_t allocations = 0;

void onMalloc(const volatile void*, std::size_t)
{
    if (openScopes > 0)
        ++allocations;
}

void onFree(const volatile void*) {}

// The sanitizer keeps a few hook slots; libFuzzer takes one of them for its
// own malloc tracing.
const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}  // namespace

namespace velour::fuzz
{
AllocationScope::AllocationScope() : start(allocations)
{
    if (!hooksInstalled)
        __builtin_trap();  // a count of zero would prove nothing
    ++openScopes;
}
AllocationScope::~AllocationScope() { --openScopes; }
std::size_t AllocationScope::count() const { return allocations - start; }
}  // namespace velour::fuzz

#else

#include "AllocationCounter.h"

#include <optional>

namespace
{
thread_local std::optional<velour::test::AllocationCounter> counter;
thread_local std::size_t openScopes = 0;
}  // namespace

namespace velour::fuzz
{
// tests/AllocationCounter.cpp counts per thread from a running total, so one
// counter kept open while any scope is open serves nested scopes too.
AllocationScope::AllocationScope()
{
    if (openScopes++ == 0)
        counter.emplace();
    start = counter->count();
}
AllocationScope::~AllocationScope()
{
    if (--openScopes == 0)
        counter.reset();
}
std::size_t AllocationScope::count() const { return counter->count() - start; }
}  // namespace velour::fuzz

#endif
