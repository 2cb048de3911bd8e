#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace runtime {

// The kernel thread id of the calling thread; kept per thread, so asking costs no system call.
pid_t currentThreadID();

// How long `thread`, a thread of this process (the calling thread by default), has been ready to
// run without a processor, in all: the kernel's account of it (schedstat's run_delay). On a busy
// machine this is most of the time a thread takes; a limit that means the time something else
// takes (a device's answer, a condition a test waits for) leaves it out. None where it cannot be
// read: a kernel that keeps no such account, a thread that ended, no descriptor left to read it.
// A wait still under way is not in it: the kernel adds each wait once the thread gets a processor.
// Each reading opens and reads a file under /proc (some microseconds of processor time).
std::optional<std::chrono::nanoseconds> waitedForProcessor(pid_t thread = 0);

// How many readings waitedForProcessor() took in this process, for tests that hold a limit to
// reading nothing.
std::uint64_t processorWaitReadings();

// How many times a RunnableLimit in this process was asked when its limit had passed on the clock
// but not in runnable time, for tests that show a wait outlasting its limit for the computer's sake.
std::uint64_t limitsOutlastedForAProcessor();

// Measures the time since it was made on the steady clock, less what `thread` (the calling
// thread by default) waited for a processor meanwhile. Every measurement reads the kernel's
// account. A reading that fails leaves its measurement on the clock: one that failed when this
// was made, every measurement. Never negative.
class RunnableTime
{
public:
    explicit RunnableTime(pid_t thread = 0);
    std::chrono::nanoseconds elapsed() const;
    // The elapsed time at `now`, a reading of the steady clock taken after this was made.
    std::chrono::nanoseconds elapsedAt(std::chrono::steady_clock::time_point now) const;

private:
    pid_t m_thread;
    std::chrono::steady_clock::time_point m_start;
    std::optional<std::chrono::nanoseconds> m_waitedBefore;
};

// A limit on the time a thread spends waiting for something else (a device's answer), judged by
// another thread (a watch), at the cost of a reading of the clock while the limit is far: the
// thread's account of waiting for a processor is read only once a measurement is
// `firstReadingAfter` old, and then when its limit may have passed. The waiting before that first
// reading is known against the last reading of the same thread in an earlier measurement of this
// object: an upper bound of it, so a thread is never cut short for waiting it did; without one,
// or when the thread waited meanwhile, the first stretch counts as waiting, and a limit passes up
// to `firstReadingAfter` late. A thread found ready to run when the limit seems to have passed may
// be in a wait not counted yet; it is asked again `askReadyAgainAfter` later, unless its own
// running took the limit. A measurement whose first reading failed stays on the clock; a later
// reading that fails judges by the clock that once.
//
// Not safe for concurrent use: the watch and the thread that restarts it share a mutex.
class RunnableLimit
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds firstReadingAfter{25};
    static constexpr std::chrono::milliseconds askReadyAgainAfter{10};

    // Starts measuring `thread` (a currentThreadID()) from `start` against `limit`. Reads nothing.
    void restart(pid_t thread, Clock::time_point start, std::chrono::nanoseconds limit);
    // How long the watch may wait on the clock before asking again (the limit cannot pass sooner,
    // as time left out passes no faster than the clock); zero or less once the limit has passed.
    std::chrono::nanoseconds left();

private:
    struct Reading
    {
        pid_t thread = 0;
        std::chrono::nanoseconds waited{};
        std::chrono::nanoseconds ran{};
    };

    pid_t m_thread = 0;
    Clock::time_point m_start;
    std::chrono::nanoseconds m_limit{};
    bool m_onClock = false;                         // the first reading failed
    std::optional<Reading> m_first;                 // this measurement's first reading
    std::chrono::nanoseconds m_waitedBeforeFirst{}; // what counts as waiting up to it
    std::chrono::nanoseconds m_ranBeforeFirst{};    // what counts as running up to it
    std::optional<Reading> m_last;                  // the latest reading of any measurement
};

} // namespace runtime
