// The failures and notes of velour-lv2-host.

#include "Report.h"

#include <cstdarg>
#include <cstdio>

namespace lv2host
{
namespace
{
// Counts failures and prints them to stderr, and prints notes to stdout; the count only grows, so
// callers can compare it before and after a step.
int failureCount = 0;
}  // namespace

int failures()
{
    return failureCount;
}

void fail(const char* format, ...)
{
    ++failureCount;
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "[lv2] FAIL: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
}

void note(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::printf("[lv2] ");
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
    // Flushed so that a later crash cannot lose the note.
    std::fflush(stdout);
}


}  // namespace lv2host
