#pragma once
// How velour-lv2-host reports: failures are collected, not thrown, so one run
// reports everything wrong; notes say what was seen.

#include <stdexcept>

namespace lv2host
{

// How many checks have failed so far.
int failures();

// One failed check, printf-style, on stderr.
void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What a check saw, printf-style, on stdout.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What even a careful host could not go on from.
struct Fatal : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

}  // namespace lv2host
