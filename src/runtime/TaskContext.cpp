/*
 * Runs a task's cancellation handlers once and keeps a per-thread pointer to the current context.
 * Flag and handler map change under one lock, so a handler is either stored before cancellation or
 * run at once. Scopes nest, each restoring its predecessor.
 */
#include "TaskContext.h"

namespace runtime {

namespace {
thread_local TaskContext *currentContext = nullptr;
}

void TaskContext::cancel()
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled.load(std::memory_order_relaxed))
        return;
    // Set before the loop, so a handler that calls cancel() again returns above.
    m_cancelled.store(true, std::memory_order_release);
    for (auto &[id, handler] : m_handlers)
        handler();
}

TaskContext::HandlerId TaskContext::addHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled.load(std::memory_order_relaxed)) {
        handler();
        return 0;
    }
    const HandlerId id = m_nextId++;
    m_handlers.emplace(id, std::move(handler));
    return id;
}

void TaskContext::removeHandler(HandlerId id)
{
    if (id == 0)
        return;
    // Waits out a cancel() running on another thread.
    std::lock_guard lock(m_mutex);
    m_handlers.erase(id);
}

TaskContext *TaskContext::current()
{
    return currentContext;
}

CurrentTaskScope::CurrentTaskScope(TaskContext *context) : m_previous(currentContext)
{
    currentContext = context;
}

CurrentTaskScope::~CurrentTaskScope()
{
    currentContext = m_previous;
}

void resumeIn(TaskContext *context, std::coroutine_handle<> handle)
{
    CurrentTaskScope scope(context);
    handle.resume();
}

} // namespace runtime
