#pragma once
// Counts heap allocations made by this thread while a scope is active, so a
// test can prove that audio code does not allocate.

#include <cstddef>

namespace velour::test
{

class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    std::size_t count() const;
    // The largest single allocation, in bytes, since the outermost counter began.
    std::size_t largest() const;

private:
    std::size_t start;
};

}  // namespace velour::test
