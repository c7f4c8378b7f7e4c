#include "fx/WideVectors.h"

#include <atomic>

namespace fernwood
{

namespace
{
std::atomic<bool> allowedWide { true };

bool processorHasAvx2()
{
#if FERNWOOD_HAS_AVX2_PATHS
    // Also false where the operating system does not save the wide registers.
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
#else
    return false;
#endif
}
}  // namespace

bool wideVectors()
{
    return allowedWide.load(std::memory_order_relaxed) && processorHasAvx2();
}

bool useWideVectors(bool allowed)
{
    allowedWide.store(allowed, std::memory_order_relaxed);
    return wideVectors();
}

}  // namespace fernwood
