#pragma once

#include "Clock.h"
#include "Task.h"

namespace runtime {

// Suspends the current task for `delay` on the current clock. Ends early with
// CancellationError when the task is cancelled, and at once when it already is.
Task<void> sleepFor(Clock::Duration delay);

} // namespace runtime
