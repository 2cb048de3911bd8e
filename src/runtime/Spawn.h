#pragma once

#include "MainThread.h"
#include "Task.h"

#include <QtGlobal>
#include <memory>
#include <optional>
#include <vector>

namespace runtime {

namespace detail {

template <class T>
struct SpawnState
{
    std::shared_ptr<TaskContext> context = std::make_shared<TaskContext>();
    std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;
    std::exception_ptr error;
    bool done = false;
    struct Waiter
    {
        std::coroutine_handle<> handle;
        TaskContext *context;
    };
    std::vector<Waiter> waiters;

    void complete()
    {
        done = true;
        for (const Waiter &w : std::exchange(waiters, {}))
            postToMain([w] { resumeIn(w.context, w.handle); });
    }
};

// The detached coroutine that runs a spawned task to its end and then frees itself.
struct RootTask
{
    struct promise_type : PromiseBase
    {
        RootTask get_return_object() noexcept
        {
            return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
RootTask drive(Task<T> task, std::shared_ptr<SpawnState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            state->value.emplace(co_await task);
    } catch (...) {
        state->error = std::current_exception();
    }
    state->complete();
}

} // namespace detail

// The handle of a spawned task. Copies share the task; dropping every handle does not cancel
// it. Used on the main thread, except cancel(), which any thread may call.
template <class T = void>
class TaskHandle
{
public:
    TaskHandle() = default;

    bool isValid() const { return bool(m_state); }
    bool isDone() const { return m_state && m_state->done; }
    bool isCancelled() const { return m_state && m_state->context->isCancelled(); }

    // Cancels the task cooperatively: its sleeps end, its worker jobs that have not started
    // fail, and isCancelled()/checkCancellation() inside it report it.
    void cancel() const
    {
        if (m_state)
            m_state->context->cancel();
    }

    // The result of a finished task; rethrows its exception.
    T result() const
    {
        Q_ASSERT(isDone());
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return *m_state->value;
    }

    // Awaiting a handle waits for the task's end and gives its result. It does not pass the
    // awaiting task's cancellation on to the awaited one.
    struct Awaiter
    {
        std::shared_ptr<detail::SpawnState<T>> state;
        bool await_ready() const noexcept { return state->done; }
        template <RuntimePromise P>
        void await_suspend(std::coroutine_handle<P> caller)
        {
            state->waiters.push_back({caller, caller.promise().context});
        }
        T await_resume() const { return TaskHandle(state).result(); }
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    template <class U>
    friend TaskHandle<U> spawn(Task<U> task);
    explicit TaskHandle(std::shared_ptr<detail::SpawnState<T>> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::SpawnState<T>> m_state;
};

// Starts `task` as a task of its own on the main thread. It begins on a later turn of the
// event loop, after the tasks spawned before it. Call on the main thread.
template <class T>
TaskHandle<T> spawn(Task<T> task)
{
    assertMainThread("runtime::spawn");
    auto state = std::make_shared<detail::SpawnState<T>>();
    auto root = detail::drive<T>(std::move(task), state);
    root.handle.promise().context = state->context.get();
    TaskContext *context = state->context.get();
    postToMain([h = root.handle, context] { resumeIn(context, h); });
    return TaskHandle<T>(std::move(state));
}

} // namespace runtime
