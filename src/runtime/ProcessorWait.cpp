#include "ProcessorWait.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace runtime {

pid_t currentThreadID()
{
    return ::gettid();
}

std::chrono::nanoseconds waitedForProcessor(pid_t thread)
{
    char path[64];
    if (thread == 0)
        std::snprintf(path, sizeof path, "/proc/thread-self/schedstat");
    else
        std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(thread));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // "time on a processor, time waiting for one, periods run", in nanoseconds.
    char text[128];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return {};
    text[length] = '\0';
    std::uint64_t ran = 0, waited = 0;
    if (std::sscanf(text, "%" SCNu64 " %" SCNu64, &ran, &waited) != 2)
        return {};
    return std::chrono::nanoseconds(waited);
}

RunnableTime::RunnableTime(pid_t thread)
    : m_thread(thread), m_start(std::chrono::steady_clock::now()), m_waitedBefore(waitedForProcessor(thread))
{}

std::chrono::nanoseconds RunnableTime::elapsed() const
{
    return elapsedAt(std::chrono::steady_clock::now());
}

std::chrono::nanoseconds RunnableTime::elapsedAt(std::chrono::steady_clock::time_point now) const
{
    const std::chrono::nanoseconds waited = waitedForProcessor(m_thread) - m_waitedBefore;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_start) -
           std::max(waited, std::chrono::nanoseconds::zero());
}

} // namespace runtime
