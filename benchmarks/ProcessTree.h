// The processor time and page faults of this process and of every process it started, for
// benchmarks whose work is done partly in child processes (the thumbnail helpers, and whatever they
// start).
#pragma once

#include <sys/types.h>
#include <vector>

namespace process_tree {

// What this process, its children it has reaped (and theirs), and every process still running
// below it (and the children those have reaped) used so far, read once: seconds of processor time,
// user and system, and page faults, minor and major (each a page a process touched for the first
// time, or its copy of a page it shared, which costs most where a fresh page is dear). A process
// reaped between two readings may count twice; its share is small beside a screen's.
struct Usage
{
    double processorSeconds = 0;
    double pageFaults = 0;

    Usage operator-(const Usage &before) const
    {
        return {processorSeconds - before.processorSeconds, pageFaults - before.pageFaults};
    }
    Usage &operator+=(const Usage &more)
    {
        processorSeconds += more.processorSeconds;
        pageFaults += more.pageFaults;
        return *this;
    }
};
Usage usage();

// The processes running below this one now, at any depth.
std::vector<pid_t> descendants();

} // namespace process_tree
