/*
 * Checks waitWithin, which waits for a spawned task up to a time limit and gives true if the task
 * ended first, false if the limit did. A manual clock drives the limit and a gate drives the task,
 * so each test decides which comes first. The waited-for task is separate from the waiter and
 * outlasts both the limit and a cancelled wait.
 */
#include "runtime/WaitWithin.h"

#include "TestLoop.h"
#include "runtime/Clock.h"
#include "runtime/Continuation.h"

#include <gtest/gtest.h>
#include <optional>

using namespace runtime;
using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::processUntil;

namespace {

class WaitWithinTest : public ::testing::Test
{
protected:
    void SetUp() override { Clock::setCurrent(&clock); }
    void TearDown() override { Clock::setCurrent(nullptr); }
    ManualClock clock;
};

Task<void> waitsForGate(std::optional<Continuation<void>> *gate)
{
    auto start = [gate](Continuation<void> c) { *gate = c; };
    co_await withContinuation<void>(start);
}

} // namespace

TEST_F(WaitWithinTest, EndsWithTheTaskOrTheLimitWhicheverComesFirst)
{
    for (const bool taskFirst : {true, false}) {
        std::optional<Continuation<void>> gate;
        auto task = spawn(waitsForGate(&gate));
        auto wait = spawn(waitWithin(task, 2s));
        ASSERT_TRUE(processUntil([&] { return gate.has_value(); }));
        // One millisecond short of the 2 s limit, so neither side has ended and the wait must
        // still be pending.
        clock.advance(1999ms);
        drainEvents();
        EXPECT_FALSE(wait.isDone());
        if (taskFirst)
            gate->resume();
        else
            clock.advance(1ms);
        ASSERT_TRUE(processUntil([&] { return wait.isDone(); }));
        EXPECT_EQ(wait.result(), taskFirst);
        // Holds in both rounds: when the task wins, the unused limit timer has to be dropped too.
        EXPECT_EQ(clock.pendingTimers(), 0u);
        if (!taskFirst) {
            EXPECT_FALSE(task.isDone()) << "the waited-for task is left alone";
            gate->resume();
            ASSERT_TRUE(processUntil([&] { return task.isDone(); }));
        }
    }
}

TEST_F(WaitWithinTest, CancellingTheWaiterEndsItAtOnce)
{
    std::optional<Continuation<void>> gate;
    auto task = spawn(waitsForGate(&gate));
    auto wait = spawn(waitWithin(task, 2s));
    ASSERT_TRUE(processUntil([&] { return gate.has_value(); }));
    wait.cancel();
    ASSERT_TRUE(processUntil([&] { return wait.isDone(); }));
    EXPECT_THROW(wait.result(), CancellationError);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // Cancelling the waiter did not end the task, so the test resumes it and lets it finish.
    gate->resume();
    ASSERT_TRUE(processUntil([&] { return task.isDone(); }));
}
