#pragma once

#include <cstddef>
#include <sys/types.h>

namespace runtime {

// Writes all `length` bytes of `data`: a signal that interrupts a call resumes it, a short write
// continues where it stopped. 0 once everything is written, else the reason: errno, or EIO for a
// file that takes nothing more.
int writeAll(int fd, const char *data, size_t length);

// The same at `offset` in the file (pwrite), the descriptor's own offset left where it was.
int writeAllAt(int fd, const char *data, size_t length, off_t offset);

} // namespace runtime
