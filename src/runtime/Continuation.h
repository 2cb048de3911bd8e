#pragma once

#include "MainThread.h"
#include "Task.h"

#include <QtGlobal>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>

namespace runtime {

// What a task awaiting a continuation gets when every copy of that continuation was dropped
// without resuming it: the work it waited for will never answer.
class BrokenPromiseError : public std::exception
{
public:
    const char *what() const noexcept override { return "The operation ended without an answer."; }
};

namespace detail {

template <class T>
struct ContinuationState
{
    std::atomic<bool> resumed{false};
    std::coroutine_handle<> handle;
    TaskContext *context = nullptr;
    std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;
    std::exception_ptr error;

    // Records the outcome once; the waiter then resumes on the main thread. False when the
    // outcome was recorded before. The first caller alone writes the outcome, and the main
    // thread reads it only once the hand-off through postToMain (which orders the two) has
    // run, so no lock guards it.
    template <class Store>
    bool finish(Store &&store)
    {
        if (resumed.exchange(true, std::memory_order_acq_rel))
            return false;
        store();
        postToMain([keep = self.lock()] { resumeIn(keep->context, keep->handle); });
        return true;
    }
    std::weak_ptr<ContinuationState> self;
};

// Shared by the copies of one Continuation: when the last copy goes without having resumed
// the waiter, it resumes it with BrokenPromiseError, so no task waits forever on work that
// dropped its continuation.
template <class T>
struct ContinuationOwner
{
    std::shared_ptr<ContinuationState<T>> state;

    explicit ContinuationOwner(std::shared_ptr<ContinuationState<T>> s) : state(std::move(s)) {}
    ~ContinuationOwner()
    {
        state->finish([this] { state->error = std::make_exception_ptr(BrokenPromiseError()); });
    }
    ContinuationOwner(const ContinuationOwner &) = delete;
    ContinuationOwner &operator=(const ContinuationOwner &) = delete;
};

} // namespace detail

// A one-shot continuation: resumed exactly once, from any thread, with a value or an error.
// The suspended coroutine continues on the main thread through the event loop. A second
// resumption is a programming error (asserted in debug builds, ignored otherwise). Copies share
// the continuation; when the last copy is destroyed unresumed, the waiter gets
// BrokenPromiseError.
template <class T>
class Continuation
{
public:
    explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state)
        : m_owner(std::make_shared<detail::ContinuationOwner<T>>(std::move(state)))
    {}

    template <class U = T>
    requires(!std::is_void_v<U>) void resume(U value) const
    {
        const auto &state = m_owner->state;
        once(state->finish([&] { state->value.emplace(std::move(value)); }));
    }
    template <class U = T>
    requires std::is_void_v<U>
    void resume() const
    {
        once(m_owner->state->finish([] {}));
    }
    void resumeThrowing(std::exception_ptr error) const
    {
        const auto &state = m_owner->state;
        once(state->finish([&] { state->error = std::move(error); }));
    }
    template <class E>
    void resumeThrowing(E error) const
    {
        resumeThrowing(std::make_exception_ptr(std::move(error)));
    }

private:
    static void once([[maybe_unused]] bool first) { Q_ASSERT_X(first, "Continuation", "resumed twice"); }

    std::shared_ptr<detail::ContinuationOwner<T>> m_owner;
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
        // Kept until the handler below has run, so a throwing start does not count as a
        // dropped continuation first.
        const Continuation<T> continuation(state);
        try {
            start(continuation);
        } catch (...) {
            // A start that fails resumes the waiter with its error (unless it resumed it first).
            state->finish([this] { state->error = std::current_exception(); });
        }
    }
    T await_resume()
    {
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
