#pragma once
// How often this process's threads have been switched out so far, read from
// /proc: the tests that check an idle plug-in or window leaves the machine
// alone count these over a few seconds.

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace velour::test
{

// Voluntary and involuntary context switches of every thread of this process
// but the calling one (which sleeps or pumps its message loop meanwhile).
inline long otherThreadsSwitches()
{
    const auto self = std::to_string((long) syscall(SYS_gettid));
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        if (task.path().filename() == self)
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

}  // namespace velour::test
