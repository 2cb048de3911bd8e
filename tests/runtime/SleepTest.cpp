/*
 * Checks that sleepFor wakes at its deadline, ends early with CancellationError and leaves no
 * timer behind. The fixture installs a ManualClock as the current clock, so time moves only when a
 * test advances it; draining events then lets the woken task run. The last test uses the real
 * clock instead.
 */
#include "runtime/Sleep.h"

#include "TestLoop.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/Spawn.h"

#include <gtest/gtest.h>

using namespace runtime;
using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::processUntil;

namespace {

class SleepTest : public ::testing::Test
{
protected:
    void SetUp() override { Clock::setCurrent(&clock); }
    // The current clock points to a member of this fixture, so it has to be unset before the
    // fixture goes.
    void TearDown() override { Clock::setCurrent(nullptr); }
    ManualClock clock;
};

Task<int> sleepsTwice(int *stage)
{
    co_await sleepFor(400ms);
    *stage = 1;
    co_await sleepFor(12s);
    *stage = 2;
    co_return 0;
}

Task<bool> sleepEndsWithCancellation()
{
    try {
        co_await sleepFor(12s);
    } catch (const CancellationError &) {
        co_return true;
    }
    co_return false;
}

} // namespace

TEST_F(SleepTest, WakesOnlyWhenTheClockPassesTheDeadline)
{
    int stage = 0;
    auto handle = spawn(sleepsTwice(&stage));
    // Lets the task start and set its first deadline before the clock moves; a later start would
    // shift the deadline.
    drainEvents();
    clock.advance(399ms);
    drainEvents();
    EXPECT_EQ(stage, 0);
    clock.advance(1ms);
    drainEvents();
    EXPECT_EQ(stage, 1);
    // The second sleep began at 400 ms and ends at 12400 ms; this step reaches 12399 ms, one
    // short.
    clock.advance(11999ms);
    drainEvents();
    EXPECT_EQ(stage, 1);
    clock.advance(1ms);
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(stage, 2);
}

TEST_F(SleepTest, CancellationEndsTheSleepEarlyAndDropsItsTimer)
{
    auto handle = spawn(sleepEndsWithCancellation());
    drainEvents();
    EXPECT_EQ(clock.pendingTimers(), 1u);
    handle.cancel();
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_TRUE(handle.result());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(SleepTest, AlreadyCancelledTaskDoesNotSleep)
{
    auto handle = spawn(sleepEndsWithCancellation());
    // Nothing has run yet, so the task meets its sleep already cancelled and must still get the
    // CancellationError.
    handle.cancel();
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_TRUE(handle.result());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SystemClockSleep, SleepsOnTheRealClock)
{
    const auto start = Clock::current().now();
    testing_support::blockOn(sleepFor(20ms));
    EXPECT_GE(Clock::current().now() - start, 20ms);
}
