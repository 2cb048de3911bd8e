#pragma once

#include "MainThread.h"
#include "Task.h"

#include <QtGlobal>
#include <memory>
#include <mutex>
#include <optional>

namespace runtime {

namespace detail {

template <class T>
struct ContinuationState
{
    std::mutex mutex;
    bool resumed = false;
    std::coroutine_handle<> handle;
    TaskContext *context = nullptr;
    std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;
    std::exception_ptr error;

    // Records the outcome once; the waiter then resumes on the main thread.
    template <class Store>
    void finish(Store &&store)
    {
        {
            std::lock_guard lock(mutex);
            Q_ASSERT_X(!resumed, "Continuation", "resumed twice");
            if (resumed)
                return;
            resumed = true;
            store();
        }
        postToMain([keep = self.lock()] { resumeIn(keep->context, keep->handle); });
    }
    std::weak_ptr<ContinuationState> self;
};

} // namespace detail

// A one-shot continuation: resumed exactly once, from any thread, with a value or an error.
// The suspended coroutine continues on the main thread through the event loop. A second
// resumption is a programming error (asserted in debug builds, ignored otherwise).
template <class T>
class Continuation
{
public:
    explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state) : m_state(std::move(state)) {}

    template <class U = T>
    requires(!std::is_void_v<U>) void resume(U value) const
    {
        m_state->finish([&] { m_state->value.emplace(std::move(value)); });
    }
    template <class U = T>
    requires std::is_void_v<U>
    void resume() const
    {
        m_state->finish([] {});
    }
    void resumeThrowing(std::exception_ptr error) const
    {
        m_state->finish([&] { m_state->error = std::move(error); });
    }
    template <class E>
    void resumeThrowing(E error) const
    {
        resumeThrowing(std::make_exception_ptr(std::move(error)));
    }

private:
    std::shared_ptr<detail::ContinuationState<T>> m_state;
};

namespace detail {

template <class T, class F>
struct ContinuationAwaiter
{
    F start;
    std::shared_ptr<ContinuationState<T>> state;

    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    void await_suspend(std::coroutine_handle<P> caller)
    {
        state = std::make_shared<ContinuationState<T>>();
        state->self = state;
        state->handle = caller;
        state->context = caller.promise().context;
        start(Continuation<T>(state));
    }
    T await_resume()
    {
        std::lock_guard lock(state->mutex);
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*state->value);
    }
};

} // namespace detail

// Suspends the awaiting coroutine and calls `start` with its continuation; the co_await
// gives what the continuation is resumed with.
template <class T, class F>
auto withContinuation(F start)
{
    return detail::ContinuationAwaiter<T, F>{std::move(start), nullptr};
}

} // namespace runtime
