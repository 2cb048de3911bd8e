/*
 * Provides the process-wide clock and its two kinds: one runs each wait on a QTimer, the other
 * keeps waits in a map sorted by deadline and fires them as advance() moves time. Without an
 * installed clock, current() falls back to the system one.
 */
#include "Clock.h"

#include <QCoreApplication>
#include <QTimer>

namespace runtime {

namespace {
std::atomic<Clock *> installed{nullptr};
}

Clock &Clock::current()
{
    Clock *clock = installed.load(std::memory_order_acquire);
    return clock ? *clock : SystemClock::instance();
}

void Clock::setCurrent(Clock *clock)
{
    // Only the pointer is kept, so the clock must outlive its installation.
    installed.store(clock, std::memory_order_release);
}

SystemClock &SystemClock::instance()
{
    static SystemClock clock;
    return clock;
}

Clock::TimerId SystemClock::schedule(Duration delay, std::function<void()> fire)
{
    const TimerId id = m_nextId++;
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // The entry goes before `fire` runs, so unscheduling this id from inside the callback finds
    // nothing. Deletion is deferred because the timer is still emitting and owns the running
    // lambda.
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fire = std::move(fire)] {
        m_timers.erase(id);
        timer->deleteLater();
        fire();
    });
    m_timers.emplace(id, timer);
    // Rounded up so that a wait is not cut short: 1.2 ms becomes 2 ms. A negative delay becomes 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    timer->start(std::max<std::chrono::milliseconds::rep>(0, ms.count()));
    return id;
}

void SystemClock::unschedule(TimerId id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    m_timers.erase(it);
}

Clock::TimePoint ManualClock::now() const
{
    return TimePoint(Duration(m_elapsed.load(std::memory_order_acquire)));
}

Clock::TimerId ManualClock::schedule(Duration delay, std::function<void()> fire)
{
    std::lock_guard lock(m_mutex);
    const TimerId id = m_nextId++;
    const auto deadline = m_elapsed.load() + std::max(delay, Duration::zero()).count();
    // The id in the key makes timers with equal deadlines fire in the order they were scheduled.
    m_timers.emplace(std::pair{deadline, id}, std::move(fire));
    return id;
}

void ManualClock::unschedule(TimerId id)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->first.second == id) {
            m_timers.erase(it);
            return;
        }
    }
}

void ManualClock::advance(Duration by)
{
    // Timers added by a callback also fire in this call if due by the target: advancing 10 from 0,
    // one due at 4 that schedules another 5 later gets it fired at 9.
    const auto target = m_elapsed.load() + by.count();
    for (;;) {
        std::function<void()> fire;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_timers.begin();
            if (it == m_timers.end() || it->first.first > target)
                break;
            m_elapsed.store(std::max(m_elapsed.load(), it->first.first));
            fire = std::move(it->second);
            m_timers.erase(it);
        }
        // Called with the mutex released, as the callback may schedule or unschedule, which lock
        // it again.
        fire();
    }
    m_elapsed.store(target);
}

std::size_t ManualClock::pendingTimers() const
{
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

} // namespace runtime
