#include "runtime/ProcessorWait.h"

#include "OneProcessor.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using testing_support::oneProcessor;
using testing_support::Spinner;

// While it lives, this process can open no file: the soft limit on descriptors is the lowest free
// one.
class NoDescriptorLeft
{
public:
    NoDescriptorLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_before);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit lowered = m_before;
        lowered.rlim_cur = rlim_t(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &m_before); }
    NoDescriptorLeft(const NoDescriptorLeft &) = delete;
    NoDescriptorLeft &operator=(const NoDescriptorLeft &) = delete;

private:
    rlimit m_before{};
};

using Clock = runtime::RunnableLimit::Clock;

// Waits as a watch does, on the clock for what is left, until `limit` passes; the time that took.
std::chrono::nanoseconds untilPassed(runtime::RunnableLimit &limit)
{
    const auto start = Clock::now();
    for (auto left = limit.left(); left > 0ns; left = limit.left())
        std::this_thread::sleep_for(left);
    return Clock::now() - start;
}

} // namespace

// Two threads that want the same processor take turns on it: each waits for it about half the
// time, which the kernel counts and RunnableTime leaves out.
TEST(ProcessorWait, TheTimeAThreadWaitedForAProcessorIsLeftOut)
{
    const cpu_set_t only = oneProcessor();
    const Spinner first(only);
    const Spinner second(only);
    const runtime::RunnableTime time(first.id());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(400ms);
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds runnable = time.elapsedAt(now);
    EXPECT_GT(runnable, 0ns);
    EXPECT_LT(runnable, (now - start) * 3 / 4) << "it ran half the time at most";
}

// A thread that sleeps waits for nothing: its time is the clock's.
TEST(ProcessorWait, ASleepCountsWhole)
{
    const runtime::RunnableTime time;
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(time.elapsed(), 100ms);
}

// A reading that fails (no descriptor left) leaves its measurement on the clock, even where a
// later one works: the thread's whole past waiting is not taken for waiting since.
TEST(ProcessorWait, AFailedFirstReadingLeavesTheClock)
{
    const cpu_set_t only = oneProcessor();
    const Spinner first(only);
    const Spinner second(only);
    while (runtime::waitedForProcessor(first.id()).value_or(0ns) < 50ms)
        std::this_thread::sleep_for(10ms);
    std::optional<runtime::RunnableTime> time;
    runtime::RunnableLimit limit;
    {
        const NoDescriptorLeft none;
        ASSERT_FALSE(runtime::waitedForProcessor(first.id()));
        time.emplace(first.id());
        limit.restart(first.id(), Clock::now() - 1h, 2h); // its first reading is due
        EXPECT_GT(limit.left(), 1h - 1s);
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(200ms);
    const auto now = Clock::now();
    EXPECT_GE(time->elapsedAt(now), now - start);
    EXPECT_LE(limit.left(), 1h - 200ms) << "on the clock, though the thread waited half the time";
}

// Arming and asking before the first reading is due reads nothing: an exchange that is answered
// costs a reading of the clock. A cycle that took `firstReadingAfter` (a starved test) may read.
TEST(ProcessorWait, ALimitReadsNothingWhileItIsFar)
{
    runtime::RunnableLimit limit;
    const pid_t self = runtime::currentThreadID();
    const std::uint64_t before = runtime::processorWaitReadings();
    int slow = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto start = Clock::now();
        limit.restart(self, start, 6s);
        EXPECT_GT(limit.left(), 0ns);
        if (Clock::now() - start >= runtime::RunnableLimit::firstReadingAfter)
            ++slow;
    }
    EXPECT_LE(runtime::processorWaitReadings() - before, std::uint64_t(slow));
}

// The limit of a thread that takes turns with another on one processor passes later than the
// clock's: its waiting is left out, in its first measurement (no earlier reading to go by) and in
// a later one (the last reading of the earlier one as the baseline). A thread that waits for nothing
// (a sleeping one, as one waiting for a silent phone) meets its limit on the clock.
TEST(ProcessorWait, ALimitLeavesOutTheWaitingForAProcessor)
{
    const cpu_set_t only = oneProcessor();
    const Spinner first(only);
    const Spinner second(only);
    runtime::RunnableLimit limit;
    for (const char *measurement : {"first", "later"}) {
        SCOPED_TRACE(measurement);
        limit.restart(first.id(), Clock::now(), 300ms);
        EXPECT_GT(untilPassed(limit), 400ms) << "it ran half the time at most";
    }

    std::atomic<bool> stop{false};
    std::atomic<pid_t> sleeper{0};
    std::thread sleeping([&] {
        sleeper = runtime::currentThreadID();
        while (!stop)
            std::this_thread::sleep_for(5ms);
    });
    while (sleeper == 0)
        std::this_thread::yield();
    for (const char *measurement : {"first", "later"}) {
        SCOPED_TRACE(measurement);
        limit.restart(sleeper, Clock::now(), 300ms);
        const std::chrono::nanoseconds took = untilPassed(limit);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 3s);
    }
    stop = true;
    sleeping.join();
}
