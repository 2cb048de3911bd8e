#pragma once

#include "Cancellation.h"
#include "Clock.h"
#include "Continuation.h"
#include "Spawn.h"
#include "Task.h"

#include <functional>
#include <memory>

namespace runtime {

namespace detail {

// Main thread: whichever of the task's end, the time limit and a cancellation comes first
// settles the wait.
struct WaitWithinState
{
    std::optional<Continuation<bool>> continuation;
    Clock::TimerId timer = 0;
    bool settled = false;

    void settle(bool done)
    {
        if (std::exchange(settled, true))
            return;
        Clock::current().unschedule(timer);
        continuation->resume(done);
        continuation.reset();
    }
    void cancel()
    {
        if (std::exchange(settled, true))
            return;
        Clock::current().unschedule(timer);
        continuation->resumeThrowing(CancellationError());
        continuation.reset();
    }
};

template <class T>
Task<void> settleWhenDone(TaskHandle<T> handle, std::shared_ptr<WaitWithinState> state)
{
    try {
        co_await handle;
    } catch (...) {
        // Only the end matters here; the owner of the handle reads its outcome.
    }
    state->settle(true);
}

} // namespace detail

// Waits on the event loop until the task of `handle` has ended (true) or `limit` has passed on
// the current clock (false); the task itself is left alone. Ends early with CancellationError
// when the waiting task is cancelled. Main thread.
template <class T>
Task<bool> waitWithin(TaskHandle<T> handle, Clock::Duration limit)
{
    checkCancellation();
    if (handle.isDone())
        co_return true;
    auto state = std::make_shared<detail::WaitWithinState>();
    CancellationHandlerScope onCancel([state] { postToMain([state] { state->cancel(); }); });
    auto start = [state, handle, limit](Continuation<bool> continuation) {
        state->continuation = continuation;
        state->timer = Clock::current().schedule(limit, [state] { state->settle(false); });
        spawn(detail::settleWhenDone(handle, state));
    };
    co_return co_await withContinuation<bool>(std::move(start));
}

} // namespace runtime
