// An instance that is not playing and has no editor open must leave the
// machine alone: its threads (the framework's message and timer threads)
// may wake now and then, not hundreds of times a second. Counted as the
// context switches of every thread of this process but the one running the
// check, which sleeps meanwhile.

#include "Checks.h"
#include "Report.h"
#include "ThreadSwitches.h"

#include <chrono>
#include <thread>

namespace lv2host
{
namespace
{

constexpr double kSeconds = 3.0;
// A message thread that waits for its events and a timer thread that sleeps
// until a timer is due wake about once a second each; one that polls with a
// 1 ms sleep wakes about a thousand times.
constexpr long kMostSwitches = 60;

}  // namespace

void checkIdle(const Host& host)
{
    Instance instance(host.world, host.ports, host.urids, 48000.0);
    instance.run(64);
    // Whatever the instance set going when it was made has settled by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const long before = velour::test::otherThreadsSwitches();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const long switches = velour::test::otherThreadsSwitches() - before;
    if (switches > kMostSwitches)
        fail("idle: the plug-in's threads woke %ld times in %.0f s with nothing to do (at most %ld)", switches,
             kSeconds, kMostSwitches);
    note("idle: the plug-in's threads woke %ld times in %.0f s with nothing to do", switches, kSeconds);
}

}  // namespace lv2host
