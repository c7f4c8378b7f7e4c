// Replaces the global allocation functions of the test executable with
// counting versions that forward to malloc. Counting is per thread and only
// while an AllocationCounter exists, so other threads do not disturb a test.
// (The framework's HeapBlock takes memory from malloc directly, unseen here.)

#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
// Every replaced operator new passes through one of two helpers, which record the request in these
// per-thread variables before taking the memory. An AllocationCounter switches recording on for
// its thread and reads the totals back, so it must be created, read and destroyed on the same
// thread.
thread_local int activeCounters = 0;
thread_local std::size_t allocations = 0;
thread_local std::size_t largestAllocation = 0;

void count(std::size_t size)
{
    if (activeCounters > 0)
    {
        ++allocations;
        if (size > largestAllocation)
            largestAllocation = size;
    }
}

// The request is counted before malloc runs, so a failed one counts too. Zero bytes become one
// because malloc(0) may return null, which would look like a failure here.
void* countedAllocate(std::size_t size)
{
    count(size);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAllocateAligned(std::size_t size, std::align_val_t alignment)
{
    count(size);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a multiple of the alignment: 20 bytes at alignment 16 become 35 / 16 *
    // 16 = 32. The count above still saw 20.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded))
        return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow form must report failure as null, so the bad_alloc stops here.
    try { return countedAllocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t a) { return countedAllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAllocateAligned(size, a); }
// free suits memory from both malloc and aligned_alloc, so all the delete forms are alike.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace velour::test
{
// The running total is never reset; each counter subtracts its own starting value, which lets
// counters nest.
AllocationCounter::AllocationCounter() : start(allocations)
{
    // Only the outermost counter clears the maximum, so an inner one may report a larger block
    // from before it began.
    if (activeCounters == 0)
        largestAllocation = 0;
    ++activeCounters;
}
AllocationCounter::~AllocationCounter() { --activeCounters; }
std::size_t AllocationCounter::count() const { return allocations - start; }
std::size_t AllocationCounter::largest() const { return largestAllocation; }
}  // namespace velour::test
