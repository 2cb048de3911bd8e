/*
 * Exercises coroutine tasks from creation to result: values and exceptions through co_await, start
 * order, resuming from other threads, cancellation, handles, and continuations or tasks that have
 * nothing left to finish them. Small coroutines play the parts, and the tests drive them with
 * blockOn, or with spawn and processUntil when they must act while a task is suspended. In those
 * tests the coroutine stores its continuation in a gate owned by the test, which waits for the
 * gate, acts, and then resumes it.
 */
#include "TestLoop.h"
#include "runtime/Cancellation.h"
#include "runtime/Continuation.h"
#include "runtime/Spawn.h"

#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace runtime;
using testing_support::blockOn;
using testing_support::processUntil;

namespace {

Task<int> answer()
{
    co_return 42;
}

Task<int> failing()
{
    // The throw comes first; the co_return is there to make this a coroutine, so the exception is
    // kept in the task and rises where the task is awaited.
    throw std::runtime_error("boom");
    co_return 0;
}

Task<int> sumOf(int depth)
{
    int total = 0;
    for (int i = 0; i < depth; ++i)
        total += co_await answer();
    co_return total;
}

Task<int> catches()
{
    try {
        co_await failing();
    } catch (const std::runtime_error &e) {
        // Gives 1 only when the exception arrived with its message intact; another message, or no
        // exception, gives 0.
        co_return std::string(e.what()) == "boom" ? 1 : 0;
    }
    co_return 0;
}

Task<void> record(std::vector<int> *order, int n)
{
    order->push_back(n);
    co_return;
}

Task<int> resumedFromThread(Qt::HANDLE *resumedOn)
{
    auto start = [](Continuation<int> c) {
        // The thread is detached and owns a copy of the continuation, so it needs nothing from
        // this frame. Its pause makes it likely that the task is already suspended when the resume
        // comes.
        std::thread([c] {
            QThread::msleep(5);
            c.resume(7);
        }).detach();
    };
    const int value = co_await withContinuation<int>(start);
    *resumedOn = QThread::currentThreadId();
    co_return value;
}

Task<void> throwsFromThread()
{
    auto start = [](Continuation<void> c) {
        // Without a pause here, the resume may come before the start function has even returned.
        std::thread([c] { c.resumeThrowing(std::runtime_error("from a thread")); }).detach();
    };
    co_await withContinuation<void>(start);
}

// Waits on a continuation that the test resumes, then reports whether the task was cancelled.
Task<bool> innermostSeesCancel(std::optional<Continuation<void>> *gate)
{
    auto start = [gate](Continuation<void> c) { *gate = c; };
    co_await withContinuation<void>(start);
    co_return isCancelled();
}

Task<bool> nestedSeesCancel(std::optional<Continuation<void>> *gate)
{
    co_return co_await innermostSeesCancel(gate);
}

Task<int> handlerRuns(std::optional<Continuation<void>> *gate, std::atomic<int> *calls)
{
    {
        // The scope closes before the count is read, so a handler wrongly run by leaving the scope
        // would show in the result.
        CancellationHandlerScope scope([calls] { ++*calls; });
        auto start = [gate](Continuation<void> c) { *gate = c; };
        co_await withContinuation<void>(start);
    }
    co_return calls->load();
}

Task<int> awaitsHandle(TaskHandle<int> other)
{
    co_return co_await other + 1;
}

// Waits on a continuation that `start` may keep, drop or hand to a thread that drops it.
Task<int> waitsOn(std::function<void(Continuation<int>)> start)
{
    co_return co_await withContinuation<int>(std::move(start));
}

Task<int> awaitsEmpty()
{
    Task<int> empty;
    co_return co_await empty;
}

Task<int> awaitsMovedFrom()
{
    Task<int> task = answer();
    Task<int> taken = std::move(task);
    const int first = co_await taken;
    // The first await has taken the coroutine through `taken`, so the error has to come from this
    // second await, on the moved-from task.
    co_return first + co_await task;
}

} // namespace

TEST(Task, ValuesAndExceptionsPassThroughAwait)
{
    EXPECT_EQ(blockOn(answer()), 42);
    EXPECT_EQ(blockOn(catches()), 1);
    EXPECT_THROW(blockOn(failing()), std::runtime_error);
}

// A million awaits of 42 add up to 42,000,000; a stack that grew with each of them would overflow.
TEST(Task, LongChainsOfSynchronousAwaitsDoNotGrowTheStack)
{
    // Each awaited task ends synchronously; symmetric transfer keeps the stack flat.
    EXPECT_EQ(blockOn(sumOf(1'000'000)), 42'000'000);
}

TEST(Task, SpawnedTasksStartLaterInSpawnOrder)
{
    std::vector<int> order;
    auto first = spawn(record(&order, 1));
    auto second = spawn(record(&order, 2));
    EXPECT_TRUE(order.empty()) << "spawn must not run the task synchronously";
    // Waiting for the second task is enough: if the order holds, the first has run by then.
    ASSERT_TRUE(processUntil([&] { return second.isDone(); }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Task, ContinuationResumedOnAnotherThreadContinuesOnMainThread)
{
    Qt::HANDLE resumedOn = nullptr;
    EXPECT_EQ(blockOn(resumedFromThread(&resumedOn)), 7);
    // The coroutine noted its thread after the co_await, so this shows it went on where blockOn
    // was called and not on the thread that resumed it.
    EXPECT_EQ(resumedOn, QThread::currentThreadId());
    EXPECT_THROW(blockOn(throwsFromThread()), std::runtime_error);
}

TEST(Task, CancellationReachesAwaitedCoroutines)
{
    std::optional<Continuation<void>> gate;
    auto handle = spawn(nestedSeesCancel(&gate));
    ASSERT_TRUE(processUntil([&] { return gate.has_value(); }));
    // Cancelling the outer task does not end the wait, which has to be resumed by hand; the
    // innermost coroutine then reads the cancellation made through the outer handle.
    handle.cancel();
    gate->resume();
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_TRUE(handle.result());
    EXPECT_TRUE(handle.isCancelled());
}

TEST(Task, CancellationHandlerRunsOnceWhileItsScopeLives)
{
    std::optional<Continuation<void>> gate;
    std::atomic<int> calls = 0;
    auto handle = spawn(handlerRuns(&gate, &calls));
    ASSERT_TRUE(processUntil([&] { return gate.has_value(); }));
    EXPECT_EQ(calls, 0);
    // The join ends both calls before the count is read, and no event is processed in between, so
    // the handler has to run inside cancel() and the second call must not run it again.
    std::thread([handle] {
        handle.cancel();
        handle.cancel();
    }).join();
    EXPECT_EQ(calls, 1);
    gate->resume();
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), 1);
}

TEST(Task, CancellationHandlerRunsAtOnceWhenAlreadyCancelled)
{
    std::optional<Continuation<void>> gate;
    std::atomic<int> calls = 0;
    auto handle = spawn(handlerRuns(&gate, &calls));
    handle.cancel(); // before the task has even started
    ASSERT_TRUE(processUntil([&] { return gate.has_value(); }));
    // The scope is built before the gate is filled, so the handler has to have run by now although
    // cancel() came before there was one.
    EXPECT_EQ(calls, 1);
    gate->resume();
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
}

TEST(Task, AwaitingAHandleGivesItsResultAndDroppingItDoesNotCancel)
{
    std::optional<Continuation<void>> gate;
    {
        auto dropped = spawn(innermostSeesCancel(&gate));
        (void)dropped;
    }
    // The only handle is already gone here, yet the gate can be filled only if the task still
    // starts.
    ASSERT_TRUE(processUntil([&] { return gate.has_value(); }));
    gate->resume();
    testing_support::drainEvents(); // the dropped task still runs to its end

    auto inner = spawn(answer());
    // 42 from the awaited handle plus 1.
    EXPECT_EQ(blockOn(awaitsHandle(inner)), 43);
    auto broken = spawn(failing());
    auto outer = spawn(awaitsHandle(broken));
    ASSERT_TRUE(processUntil([&] { return outer.isDone(); }));
    // The inner task's exception passes through the await into the outer task and rises from its
    // result().
    EXPECT_THROW(outer.result(), std::runtime_error);
}

TEST(Task, DroppedContinuationEndsItsWaiterWithBrokenPromise)
{
    // Dropped at once, dropped on another thread, and thrown out of by its start.
    const std::vector<std::function<void(Continuation<int>)>> starts = {
        [](Continuation<int>) {},
        [](Continuation<int> c) { std::thread([c] { (void)c; }).detach(); },
        [](Continuation<int>) { throw std::runtime_error("start failed"); },
    };
    // No copy is left that could resume the waiter, so it must end with an error instead of
    // waiting forever. In the third case the exception thrown by the start function is what the
    // waiter gets.
    EXPECT_THROW(blockOn(waitsOn(starts[0])), BrokenPromiseError);
    EXPECT_THROW(blockOn(waitsOn(starts[1])), BrokenPromiseError);
    EXPECT_THROW(blockOn(waitsOn(starts[2])), std::runtime_error);
}

TEST(Task, ContinuationCopiesKeepTheWaiterUntilTheLastOneResumes)
{
    std::optional<Continuation<int>> kept;
    // When this returns, the parameter and the local copy are both destroyed without a resume;
    // `kept` alone still holds the waiter.
    auto start = [&kept](Continuation<int> c) {
        Continuation<int> dropped = c; // a copy that goes while another lives
        kept = c;
    };
    auto handle = spawn(waitsOn(start));
    ASSERT_TRUE(processUntil([&] { return kept.has_value(); }));
    // Gives a waiter that was wrongly ended by the dropped copies the time to finish, so that the
    // next check would see it.
    testing_support::drainEvents();
    EXPECT_FALSE(handle.isDone());
    kept->resume(5);
    kept.reset(); // dropping it after the resume breaks nothing
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), 5);
}

TEST(Task, AwaitingATaskWithoutCoroutineIsAClearError)
{
    // Covers a default-constructed task awaited inside a coroutine, a moved-from one, and an empty
    // one given straight to blockOn.
    EXPECT_THROW(blockOn(awaitsEmpty()), EmptyTaskError);
    EXPECT_THROW(blockOn(awaitsMovedFrom()), EmptyTaskError);
    EXPECT_THROW(blockOn(Task<int>()), EmptyTaskError);
}
