/*
 * Suspends a coroutine on a continuation that either a timer resumes normally or a cancellation
 * resumes with an error, both working on one shared state.
 */
#include "Sleep.h"

#include "Cancellation.h"
#include "Continuation.h"

#include <optional>

namespace runtime {

namespace {

// Lives on the main thread; whichever of the timer and the cancellation comes first wins.
struct SleepState
{
    std::optional<Continuation<void>> continuation;
    Clock::TimerId timer = 0;
    // Keeps the continuation from being resumed twice: a cancel still queued when the timer fires
    // finds this set and returns.
    bool settled = false;

    void fire()
    {
        if (settled)
            return;
        settled = true;
        continuation->resume();
    }
    void cancel()
    {
        if (settled)
            return;
        settled = true;
        Clock::current().unschedule(timer);
        continuation->resumeThrowing(CancellationError());
    }
};

} // namespace

Task<void> sleepFor(Clock::Duration delay)
{
    checkCancellation();
    auto state = std::make_shared<SleepState>();
    // Cancellation may come from any thread, so the handler only posts; the captured `state`
    // outlives the coroutine if that ends first.
    CancellationHandlerScope onCancel([state] { postToMain([state] { state->cancel(); }); });
    auto start = [state, delay](Continuation<void> continuation) {
        state->continuation = continuation;
        state->timer = Clock::current().schedule(delay, [state] { state->fire(); });
    };
    co_await withContinuation<void>(std::move(start));
}

} // namespace runtime
