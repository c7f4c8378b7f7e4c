/*
 * Runs one callback periodically from one of two sources, chosen in the constructor for the
 * object's lifetime: a timerfd watched by the message loop, or a framework timer. start() and
 * stop() tell them apart by whether `fallback` exists.
 */
#include "paper/SheetClock.h"

#if JUCE_LINUX || JUCE_BSD
#include <sys/timerfd.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace paper
{

struct SheetClock::FallbackTimer final : juce::Timer
{
    explicit FallbackTimer(SheetClock& c) : clock(c) {}
    void timerCallback() override { clock.tick(); }
    SheetClock& clock;
};

SheetClock::SheetClock(std::function<void()> onTick) : tick(std::move(onTick))
{
#if JUCE_LINUX || JUCE_BSD
    fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd >= 0)
    {
        juce::LinuxEventLoop::registerFdCallback(fd, [this](int) {
            // However many periods passed, one tick: a frame late is drawn
            // once, as the framework's timers do.
            std::uint64_t expirations = 0;
            // The read also resets the expiration count; left unread, the descriptor would stay
            // readable and wake the loop again at once.
            if (::read(fd, &expirations, sizeof expirations) == (ssize_t) sizeof expirations && running)
                tick();
        });
        return;
    }
#endif
    fallback = std::make_unique<FallbackTimer>(*this);
}

SheetClock::~SheetClock()
{
    stop();
#if JUCE_LINUX || JUCE_BSD
    if (fd >= 0)
    {
        // Unregistered before closing, so the loop never polls a closed or reused descriptor.
        juce::LinuxEventLoop::unregisterFdCallback(fd);
        ::close(fd);
    }
#endif
}

void SheetClock::start(int periodMs)
{
    running = true;
    if (fallback != nullptr)
        return fallback->startTimer(periodMs);
#if JUCE_LINUX || JUCE_BSD
    itimerspec period {};
    period.it_interval.tv_sec = periodMs / 1000;
    // The nanoseconds must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    period.it_interval.tv_nsec = (long) (periodMs % 1000) * 1000000L;
    // A zero first expiry would disarm the timer.
    period.it_value = period.it_interval;
    timerfd_settime(fd, 0, &period, nullptr);
#endif
}

void SheetClock::stop()
{
    running = false;
    if (fallback != nullptr)
        return fallback->stopTimer();
#if JUCE_LINUX || JUCE_BSD
    const itimerspec none {};
    timerfd_settime(fd, 0, &none, nullptr);
#endif
}

}  // namespace paper
