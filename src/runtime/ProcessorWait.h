#pragma once

#include <chrono>
#include <sys/types.h>

namespace runtime {

// The kernel thread id of the calling thread.
pid_t currentThreadID();

// How long `thread`, a thread of this process (the calling thread by default), has been ready to
// run without a processor, in all: the kernel's account of it (schedstat's run_delay). On a busy
// machine this is most of the time a thread takes; a limit that means the time something else
// takes (a device's answer, a condition a test waits for) leaves it out. Zero where the kernel
// keeps no such account, or once the thread has ended.
std::chrono::nanoseconds waitedForProcessor(pid_t thread = 0);

// Measures the time since it was made on the steady clock, less what `thread` (the calling
// thread by default) waited for a processor meanwhile.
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
    std::chrono::nanoseconds m_waitedBefore;
};

} // namespace runtime
