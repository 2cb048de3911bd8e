#pragma once

namespace runtime {

// Has the C library read the local time zone now. Call it first in main, before any thread
// starts: the first local time taken on a thread reads it otherwise, and glibc does that under a
// lock ThreadSanitizer does not see, so another thread's local time meanwhile would race in its
// eyes. Once read, localtime_r leaves it alone (the log's writer relies on that); Qt's
// conversions read it again on every call.
void readTimeZone();

} // namespace runtime
