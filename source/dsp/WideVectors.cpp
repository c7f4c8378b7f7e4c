#include "dsp/WideVectors.h"

#include <atomic>

namespace fernwood
{

namespace
{
std::atomic<bool> allowedWide { true };

// Asked once, while the program loads, so the audio thread only ever reads a
// constant. Also false where the operating system does not save the wide
// registers.
bool askProcessor()
{
    __builtin_cpu_init();  // the feature bits may not be filled in yet this early
    return __builtin_cpu_supports("avx2") != 0;
}

const bool processorHasAvx2 = askProcessor();
}  // namespace

bool wideVectors()
{
    return allowedWide.load(std::memory_order_relaxed) && processorHasAvx2;
}

bool useWideVectors(bool allowed)
{
    allowedWide.store(allowed, std::memory_order_relaxed);
    return wideVectors();
}

}  // namespace fernwood
