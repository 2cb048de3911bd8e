// The processor time and page faults of this process and of every process it started, for
// benchmarks whose work is done partly in child processes (the thumbnail helpers, and whatever they
// start).
#pragma once

#include <sys/types.h>
#include <vector>

namespace process_tree {

// Seconds of processor time, user and system, spent by this process, by its children it has
// reaped (and theirs), and by every process still running below it (and the children those have
// reaped). A process reaped between the two reads may count twice; its time is small beside a
// screen's.
double processorSeconds();

// Page faults, minor and major, counted the same way: each is a page a process touched for the
// first time (or its copy of a page it shared), which costs most where a fresh page is dear.
double pageFaults();

// The processes running below this one now, at any depth.
std::vector<pid_t> descendants();

} // namespace process_tree
