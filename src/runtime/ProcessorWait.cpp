#include "ProcessorWait.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace runtime {

namespace {

using std::chrono::nanoseconds;

std::atomic<std::uint64_t> readings{0};

// A forked child's thread has an id of its own: the ids kept per thread are taken anew after one.
std::atomic<unsigned> forks{0};

void countFork()
{
    forks.fetch_add(1, std::memory_order_relaxed);
}

nanoseconds atLeastZero(nanoseconds time)
{
    return std::max(time, nanoseconds::zero());
}

} // namespace

pid_t currentThreadID()
{
    static const bool watchingForks = ::pthread_atfork(nullptr, nullptr, countFork) == 0;
    (void)watchingForks;
    struct Kept
    {
        unsigned forks = ~0u;
        pid_t id = 0;
    };
    thread_local Kept kept;
    const unsigned now = forks.load(std::memory_order_relaxed);
    if (kept.forks != now)
        kept = {now, ::gettid()};
    return kept.id;
}

std::optional<nanoseconds> waitedForProcessor(pid_t thread)
{
    readings.fetch_add(1, std::memory_order_relaxed);
    char path[64];
    if (thread == 0)
        std::snprintf(path, sizeof path, "/proc/thread-self/schedstat");
    else
        std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(thread));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // "time on a processor, time waiting for one, periods run", in nanoseconds.
    char text[128];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return std::nullopt;
    text[length] = '\0';
    std::uint64_t ran = 0, waited = 0;
    if (std::sscanf(text, "%" SCNu64 " %" SCNu64, &ran, &waited) != 2)
        return std::nullopt;
    return nanoseconds(waited);
}

std::uint64_t processorWaitReadings()
{
    return readings.load(std::memory_order_relaxed);
}

RunnableTime::RunnableTime(pid_t thread)
    : m_thread(thread), m_start(std::chrono::steady_clock::now()), m_waitedBefore(waitedForProcessor(thread))
{}

nanoseconds RunnableTime::elapsed() const
{
    return elapsedAt(std::chrono::steady_clock::now());
}

nanoseconds RunnableTime::elapsedAt(std::chrono::steady_clock::time_point now) const
{
    const nanoseconds wall = atLeastZero(now - m_start);
    if (!m_waitedBefore)
        return wall;
    const std::optional<nanoseconds> waited = waitedForProcessor(m_thread);
    if (!waited)
        return wall;
    return atLeastZero(wall - atLeastZero(*waited - *m_waitedBefore));
}

void RunnableLimit::restart(pid_t thread, Clock::time_point start, nanoseconds limit)
{
    m_thread = thread;
    m_start = start;
    m_limit = limit;
    m_onClock = false;
    m_first.reset();
    m_waitedBeforeFirst = {};
}

nanoseconds RunnableLimit::left()
{
    const nanoseconds firstAt = std::min<nanoseconds>(firstReadingAfter, m_limit);
    if (m_onClock || !m_first) {
        const nanoseconds wall = Clock::now() - m_start;
        if (m_onClock || wall < firstAt)
            return (m_onClock ? m_limit : firstAt) - wall;
    }
    // The clock first: a watch kept from a processor between the two then counts that time as
    // the thread's waiting, not as its running.
    const nanoseconds wall = atLeastZero(Clock::now() - m_start);
    const std::optional<nanoseconds> waited = waitedForProcessor(m_thread);
    if (!waited) {
        m_onClock = !m_first;
        return m_limit - wall;
    }
    if (!m_first) {
        // An earlier reading of the same thread bounds the waiting since the start from above; the
        // account only grows, so a larger one is another thread's that had the same id.
        m_waitedBeforeFirst = wall;
        if (m_last && m_last->thread == m_thread && m_last->waited <= *waited)
            m_waitedBeforeFirst = std::min(wall, *waited - m_last->waited);
        m_first = Reading{m_thread, *waited};
    }
    m_last = Reading{m_thread, *waited};
    const nanoseconds waitedSince = m_waitedBeforeFirst + atLeastZero(*waited - m_first->waited);
    return m_limit - atLeastZero(wall - waitedSince);
}

} // namespace runtime
