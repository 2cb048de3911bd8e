#pragma once

#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

// What a child run under a memory ceiling did.
struct CeilingOutcome
{
    bool overCeiling = false; // stopped for passing the ceiling
    int exitCode = -1;        // `work`'s answer when it finished
    long peakBytes = 0;       // the most the child held beyond what it started with, as sampled
};

namespace detail {

inline long residentBytes()
{
    long pages = 0, resident = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace detail

// Runs `work` in a forked child that may hold at most `bytes` more than it started with: a watchdog
// thread ends it the moment it holds more. The sanitizers reserve terabytes of address space, so a
// limit on the address space (RLIMIT_AS) cannot serve; resident memory is what exhausts a machine.
// `work` gives the child's exit code (0 to 125).
inline CeilingOutcome runUnderMemoryCeiling(long bytes, const std::function<int()> &work)
{
    int report[2];
    if (::pipe(report) != 0)
        return {};
    // Qt converts and scales large pictures on its shared pool, whose idle threads the child would
    // not have: work handed to them would wait for ever. Ended here, the child starts its own.
    QThreadPool::globalInstance()->waitForDone();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const long start = detail::residentBytes();
        static std::atomic<long> peak{0};
        std::thread([=] {
            for (;;) {
                const long held = detail::residentBytes() - start;
                if (held > peak.load())
                    peak.store(held);
                if (held > bytes) {
                    const long seen = peak.load();
                    (void)!::write(report[1], &seen, sizeof seen);
                    ::_exit(126);
                }
                ::usleep(2000);
            }
        }).detach();
        const int code = work();
        const long held = detail::residentBytes() - start;
        const long seen = std::max(peak.load(), held);
        (void)!::write(report[1], &seen, sizeof seen);
        ::_exit(code);
    }
    ::close(report[1]);
    CeilingOutcome outcome;
    if (child < 0) {
        ::close(report[0]);
        return outcome;
    }
    if (::read(report[0], &outcome.peakBytes, sizeof outcome.peakBytes) != sizeof outcome.peakBytes)
        outcome.peakBytes = -1;
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        outcome.overCeiling = WEXITSTATUS(status) == 126;
        outcome.exitCode = outcome.overCeiling ? -1 : WEXITSTATUS(status);
    }
    return outcome;
}

} // namespace testing_support
