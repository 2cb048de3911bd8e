/*
 * Checks how runtime::connect hands a task's result or error to callbacks while a guard QObject
 * lives, and how the guard's destruction cancels the task. The coroutines wait on a continuation
 * the test holds, throw, or end at once. A test pumps the event loop until the handle is done,
 * then reads what the callbacks recorded in its locals. Where a gate is used, it has to be filled
 * by the running task before the test may resume it.
 */
#include "runtime/Connect.h"

#include "TestLoop.h"
#include "runtime/Continuation.h"

#include <QObject>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace runtime;
using testing_support::drainEvents;
using testing_support::processUntil;

namespace {

// Waits on a continuation the test holds, then reports whether its task was cancelled.
Task<int> waitsForGate(std::optional<Continuation<int>> *gate, bool *sawCancel)
{
    auto start = [gate](Continuation<int> c) { *gate = c; };
    const int value = co_await withContinuation<int>(start);
    *sawCancel = isCancelled();
    co_return value;
}

Task<void> fails()
{
    // The unreachable co_return makes this function a coroutine, so the exception ends the task
    // instead of leaving the call that creates it.
    throw std::runtime_error("failed");
    co_return;
}

Task<void> nothing()
{
    co_return;
}

} // namespace

TEST(Connect, DeliversTheResultWhileTheGuardLives)
{
    QObject guard;
    std::optional<Continuation<int>> gate;
    bool sawCancel = false;
    std::optional<int> delivered;
    auto handle = runtime::connect(waitsForGate(&gate, &sawCancel), &guard, [&](int v) { delivered = v; });
    EXPECT_FALSE(delivered) << "the task starts on a later turn";
    ASSERT_TRUE(processUntil([&] { return gate.has_value(); }));
    gate->resume(9);
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(delivered, 9);
    EXPECT_FALSE(sawCancel);
}

TEST(Connect, DeliversErrorsAndVoidResults)
{
    QObject guard;
    std::exception_ptr error;
    int values = 0;
    auto failed = runtime::connect(
        fails(), &guard, [&] { ++values; }, [&](std::exception_ptr e) { error = e; });
    auto done = runtime::connect(nothing(), &guard, [&] { ++values; });
    ASSERT_TRUE(processUntil([&] { return failed.isDone() && done.isDone(); }));
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    // Only the task that succeeded counts: the failed one must call its error callback and not its
    // value callback as well.
    EXPECT_EQ(values, 1);
}

TEST(Connect, GuardDestroyedCancelsTheTaskAndNothingIsDelivered)
{
    auto guard = std::make_unique<QObject>();
    std::optional<Continuation<int>> gate;
    bool sawCancel = false;
    int calls = 0;
    auto onValue = [&](int) { ++calls; };
    auto onError = [&](std::exception_ptr) { ++calls; };
    auto handle = runtime::connect(waitsForGate(&gate, &sawCancel), guard.get(), onValue, onError);
    ASSERT_TRUE(processUntil([&] { return gate.has_value(); }));
    // No event is processed before the next check, so destroying the guard has to cancel within
    // the destructor. The task itself stays suspended until the gate is resumed.
    guard.reset();
    EXPECT_TRUE(handle.isCancelled());
    gate->resume(1);
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    // Gives a callback that was wrongly queued the chance to run before the calls are counted.
    drainEvents();
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(calls, 0);
}

// QObject::disconnect returns false when it found nothing to remove, which is how the test sees
// that no destroyed() connection is left.
TEST(Connect, AFinishedTaskLeavesNoConnectionOnItsGuard)
{
    QObject guard;
    auto first = runtime::connect(nothing(), &guard, [] {});
    ASSERT_TRUE(processUntil([&] { return first.isDone(); }));
    // Destroying the guard later must not reach a task that has ended.
    EXPECT_FALSE(QObject::disconnect(&guard, SIGNAL(destroyed(QObject *)), nullptr, nullptr));
}
