#pragma once
// paper::SheetClock: the sheet's tick, a callback on the message thread every
// period. On Linux it is a timerfd in the message thread's own event loop,
// which wakes that thread and nothing else; a framework timer wakes the
// framework's timer thread, which posts the message thread a message and waits
// for it to be handled: three wake-ups for one tick, each dear on a virtual
// machine, where the sheet's tick is the busiest clock an idle app has.
// Message thread only.

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace paper
{

class SheetClock
{
public:
    explicit SheetClock(std::function<void()> onTick);
    ~SheetClock();

    // Ticks every `periodMs` from now on (a running clock starts its period
    // again); stop() ends the ticks until the next start().
    void start(int periodMs);
    void stop();
    bool isRunning() const { return running; }

private:
    std::function<void()> tick;
    bool running = false;
#if JUCE_LINUX || JUCE_BSD
    int fd = -1;
#endif
    // Where no timerfd is to be had: the framework's timer.
    struct FallbackTimer;
    std::unique_ptr<FallbackTimer> fallback;
};

}  // namespace paper
