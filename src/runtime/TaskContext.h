#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace runtime {

// The cancellation state of one spawned task, shared by every coroutine it awaits inline.
// cancel() may be called from any thread; handlers run on the cancelling thread, under the
// context's lock, so a handler never runs after its registration was removed.
class TaskContext
{
public:
    using HandlerId = std::uint64_t;

    void cancel();
    bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    // Registers a handler; when the context is already cancelled it runs at once and 0 is
    // returned. Handlers must not register or remove handlers of the same context.
    HandlerId addHandler(std::function<void()> handler);
    void removeHandler(HandlerId id);

    // The context of the task whose coroutine runs on this thread now, or null.
    static TaskContext *current();

private:
    friend class CurrentTaskScope;

    std::recursive_mutex m_mutex;
    std::atomic<bool> m_cancelled{false};
    std::map<HandlerId, std::function<void()>> m_handlers;
    HandlerId m_nextId = 1;
};

// Marks the task a coroutine belongs to while the runtime resumes it.
class CurrentTaskScope
{
public:
    explicit CurrentTaskScope(TaskContext *context);
    ~CurrentTaskScope();
    CurrentTaskScope(const CurrentTaskScope &) = delete;
    CurrentTaskScope &operator=(const CurrentTaskScope &) = delete;

private:
    TaskContext *m_previous;
};

// Resumes a suspended coroutine of the task `context` on this thread.
void resumeIn(TaskContext *context, std::coroutine_handle<> handle);

} // namespace runtime
