#pragma once

namespace runtime {

// What the application sets for its whole process before any work and before any thread starts:
// broken pipes fail writes instead of ending the process (ignoreBrokenPipes), large blocks get
// pages of their own (mapLargeAllocations), and the C library reads the time zone (readTimeZone).
// The benchmarks call it first too: the allocator's settings decide how much a copy costs, so they
// measure the process as the application runs it.
void applyProcessSettings();

} // namespace runtime
