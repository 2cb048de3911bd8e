#pragma once

#include "TaskContext.h"

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

namespace runtime {

// What every coroutine of the runtime carries: whom to resume when it ends, and the task
// (cancellation state) it belongs to. Only coroutines whose promise derives from this may
// await a Task, so cancellation always reaches the awaited coroutines.
struct PromiseBase
{
    std::coroutine_handle<> continuation;
    TaskContext *context = nullptr;
};

template <class P>
concept RuntimePromise = std::derived_from<P, PromiseBase>;

template <class T>
class Task;

// Thrown by awaiting a Task that holds no coroutine (default-constructed or moved from).
class EmptyTaskError : public std::logic_error
{
public:
    EmptyTaskError() : std::logic_error("Awaited a Task that holds no coroutine.") {}
};

namespace detail {

// The hand-off between a task and its awaiter: whichever of the two gets there second
// continues. A task that ends while its awaiter is still starting it lets the awaiter carry
// on without suspending, so loops of awaits that end at once never deepen the stack, with or
// without the compiler's tail calls (which GCC drops under the sanitizers).
struct TaskPromiseBase : PromiseBase
{
    std::atomic<bool> handedOff{false};
};

struct FinalAwaiter
{
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> finished) noexcept
    {
        TaskPromiseBase &promise = finished.promise();
        if (promise.handedOff.exchange(true, std::memory_order_acq_rel) && promise.continuation)
            return promise.continuation; // the awaiter is suspended: symmetric transfer to it
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

template <class T>
struct TaskPromise : TaskPromiseBase
{
    std::variant<std::monostate, T, std::exception_ptr> result;

    Task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    template <class U>
    requires std::convertible_to<U &&, T>
    void return_value(U &&value) { result.template emplace<1>(std::forward<U>(value)); }
    void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }

    T take()
    {
        if (result.index() == 2)
            std::rethrow_exception(std::get<2>(result));
        return std::move(std::get<1>(result));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase
{
    std::exception_ptr error;

    Task<void> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }

    void take()
    {
        if (error)
            std::rethrow_exception(error);
    }
};

} // namespace detail

// A lazy coroutine: nothing runs until it is awaited (or spawned). Awaiting runs it inline in
// the awaiting task, which it joins for cancellation; its value or exception comes out of the
// co_await. A Task is awaited at most once; awaiting one that holds no coroutine throws
// EmptyTaskError.
template <class T = void>
class [[nodiscard]] Task
{
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) noexcept : m_handle(handle) {}
    Task(Task &&other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    Task &operator=(Task &&other) noexcept
    {
        if (this != &other) {
            if (m_handle)
                m_handle.destroy();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task()
    {
        if (m_handle)
            m_handle.destroy();
    }

    bool isValid() const { return bool(m_handle); }

    struct Awaiter
    {
        Handle handle;
        bool await_ready() const noexcept { return !handle || handle.done(); }
        template <RuntimePromise P>
        bool await_suspend(std::coroutine_handle<P> caller) noexcept
        {
            handle.promise().continuation = caller;
            handle.promise().context = caller.promise().context;
            handle.resume();
            // False: the task has already ended, so the caller goes on at once.
            return !handle.promise().handedOff.exchange(true, std::memory_order_acq_rel);
        }
        T await_resume()
        {
            if (!handle)
                throw EmptyTaskError();
            return handle.promise().take();
        }
    };

    Awaiter operator co_await() const &noexcept { return Awaiter{m_handle}; }
    Awaiter operator co_await() const &&noexcept { return Awaiter{m_handle}; }

private:
    Handle m_handle;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept
{
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept
{
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

} // namespace detail

} // namespace runtime
