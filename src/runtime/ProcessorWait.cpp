#include "ProcessorWait.h"

#include "ProcFile.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace runtime {

namespace {

using std::chrono::nanoseconds;

std::atomic<std::uint64_t> readings{0};
std::atomic<std::uint64_t> outlasted{0};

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

namespace {

struct Account
{
    nanoseconds ran{};
    nanoseconds waited{};
};

// Reads `name` of `thread` (the calling thread when 0) under /proc into `text`; its length, or 0.
std::size_t readThreadFile(pid_t thread, const char *name, char *text, std::size_t size)
{
    char path[64];
    if (thread == 0)
        std::snprintf(path, sizeof path, "/proc/thread-self/%s", name);
    else
        std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", int(thread), name);
    return proc_file::read(path, text, size);
}

std::optional<Account> accountOf(pid_t thread)
{
    readings.fetch_add(1, std::memory_order_relaxed);
    // "time on a processor, time waiting for one, periods run", in nanoseconds.
    char text[128];
    if (readThreadFile(thread, "schedstat", text, sizeof text) == 0)
        return std::nullopt;
    std::uint64_t ran = 0, waited = 0;
    // A thread that lives has run: nothing at all is a kernel that keeps no account.
    if (std::sscanf(text, "%" SCNu64 " %" SCNu64, &ran, &waited) != 2 || ran == 0)
        return std::nullopt;
    return Account{nanoseconds(ran), nanoseconds(waited)};
}

// Whether `thread` is on a processor or waiting for one ("R" in its stat), rather than asleep.
bool isReady(pid_t thread)
{
    // "id (name) state ...": the name may hold anything, so the state follows its last ')'.
    char text[512];
    if (readThreadFile(thread, "stat", text, sizeof text) == 0)
        return false;
    const char *fields = proc_file::statFields(text);
    return fields && fields[0] == ' ' && fields[1] == 'R';
}

} // namespace

std::optional<nanoseconds> waitedForProcessor(pid_t thread)
{
    if (const std::optional<Account> account = accountOf(thread))
        return account->waited;
    return std::nullopt;
}

std::uint64_t processorWaitReadings()
{
    return readings.load(std::memory_order_relaxed);
}

std::uint64_t limitsOutlastedForAProcessor()
{
    return outlasted.load(std::memory_order_relaxed);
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
    m_ranBeforeFirst = {};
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
    // the thread's waiting, not as its running. The state before the account: a thread found
    // asleep has had every earlier wait for a processor counted by then.
    const nanoseconds wall = atLeastZero(Clock::now() - m_start);
    const bool ready = isReady(m_thread);
    const std::optional<Account> account = accountOf(m_thread);
    if (!account) {
        m_onClock = !m_first;
        return m_limit - wall;
    }
    if (!m_first) {
        // An earlier reading of the same thread bounds the time since the start from above; the
        // account only grows, so a smaller one is another thread's that had the same id.
        m_waitedBeforeFirst = wall;
        m_ranBeforeFirst = wall;
        if (m_last && m_last->thread == m_thread && m_last->waited <= account->waited &&
            m_last->ran <= account->ran) {
            m_waitedBeforeFirst = std::min(wall, account->waited - m_last->waited);
            m_ranBeforeFirst = std::min(wall, account->ran - m_last->ran);
        }
        m_first = Reading{m_thread, account->waited, account->ran};
    }
    m_last = Reading{m_thread, account->waited, account->ran};
    const nanoseconds waitedSince = m_waitedBeforeFirst + atLeastZero(account->waited - m_first->waited);
    const nanoseconds left = m_limit - atLeastZero(wall - waitedSince);
    // The kernel counts a wait for a processor once it is over: a thread found ready may be in
    // one, uncounted, which is no silence of what it waits for. Unless its own running took the
    // limit, it is asked again once it has had a chance to run.
    const nanoseconds ranSince = m_ranBeforeFirst + atLeastZero(account->ran - m_first->ran);
    const bool waitsForAProcessor = left <= nanoseconds::zero() && ready && ranSince < m_limit;
    if (wall >= m_limit && (left > nanoseconds::zero() || waitsForAProcessor))
        outlasted.fetch_add(1, std::memory_order_relaxed);
    return waitsForAProcessor ? nanoseconds(askReadyAgainAfter) : left;
}

} // namespace runtime
