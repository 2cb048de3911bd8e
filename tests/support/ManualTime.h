#pragma once

#include "runtime/Clock.h"

namespace testing_support {

// A manual clock in place of the system's while it lives.
struct ManualTime
{
    runtime::ManualClock clock;
    ManualTime() { runtime::Clock::setCurrent(&clock); }
    ~ManualTime() { runtime::Clock::setCurrent(nullptr); }
    ManualTime(const ManualTime &) = delete;
    ManualTime &operator=(const ManualTime &) = delete;
    void advance(runtime::Clock::Duration by) { clock.advance(by); }
};

} // namespace testing_support
