#pragma once
// Counts the heap allocations this thread makes while a scope is open, so the
// fuzz targets can hold processBlock to its promise of not touching the heap
// once prepared. Under AddressSanitizer the count comes from the sanitizer's
// malloc hook, which also sees the framework's malloc-based buffers; in the
// plain build (corpus replay) from the counting operator new of
// tests/AllocationCounter.cpp.

#include <cstddef>

namespace velour::fuzz
{

class AllocationScope
{
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    std::size_t count() const;

private:
    std::size_t start;
};

}  // namespace velour::fuzz
