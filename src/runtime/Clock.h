#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class QTimer;

namespace runtime {

// The time source of every wait in the system. The process uses the system clock; tests put a
// ManualClock in its place and move time by hand.
class Clock
{
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    // Monotonic time; callable from any thread.
    virtual TimePoint now() const = 0;

    // Calls `fire` once on the main thread after `delay`, unless unscheduled first.
    // Both are called on the main thread.
    virtual TimerId schedule(Duration delay, std::function<void()> fire) = 0;
    virtual void unschedule(TimerId id) = 0;

    static Clock &current();
    // Installs `clock` for the whole process (null restores the system clock).
    static void setCurrent(Clock *clock);
};

class SystemClock final : public Clock
{
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    TimerId schedule(Duration delay, std::function<void()> fire) override;
    void unschedule(TimerId id) override;

    static SystemClock &instance();

private:
    std::map<TimerId, QTimer *> m_timers;
    TimerId m_nextId = 1;
};

// A clock that stands still until advance() moves it; due timers fire inside advance(), in
// the order of their deadlines.
class ManualClock final : public Clock
{
public:
    TimePoint now() const override;
    TimerId schedule(Duration delay, std::function<void()> fire) override;
    void unschedule(TimerId id) override;

    void advance(Duration by);
    std::size_t pendingTimers() const;

private:
    std::atomic<Duration::rep> m_elapsed{0};
    mutable std::mutex m_mutex;
    std::multimap<std::pair<Duration::rep, TimerId>, std::function<void()>> m_timers;
    TimerId m_nextId = 1;
};

} // namespace runtime
