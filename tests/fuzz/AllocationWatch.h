#pragma once
// Counts the heap allocations this thread makes while a scope is open, so the
// fuzz targets and the regression tests can hold processBlock to its promise
// of not touching the heap once prepared. Like tests/AllocationCounter, but it
// sees malloc as well as operator new (the framework's buffers use malloc):
// under AddressSanitizer through the sanitizer's malloc hook, in the plain
// build by taking over the C library's allocation functions. Link it only
// into executables of its own.

#include <cstddef>

namespace velour::fuzz
{

class AllocationScope
{
public:
    // showFirstStack: under the sanitizer, print the stack of the scope's
    // first allocation (for scopes that must not allocate at all).
    explicit AllocationScope(bool showFirstStack = false);
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    std::size_t count() const;

private:
    std::size_t start;
};

}  // namespace velour::fuzz
