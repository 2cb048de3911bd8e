#pragma once

#include "TaskContext.h"

#include <exception>
#include <functional>

namespace runtime {

// The runtime's own cancellation error: thrown by checkCancellation(), by a sleep whose task is
// cancelled, and by worker jobs whose caller was cancelled before they started.
class CancellationError : public std::exception
{
public:
    const char *what() const noexcept override { return "The operation was cancelled."; }
};

// Whether the task running on this thread has been cancelled; false outside any task.
bool isCancelled();

// Throws CancellationError when the current task has been cancelled.
void checkCancellation();

// Runs `handler` once when the current task is cancelled while the scope lives, or at once
// when it already is. The handler may run on any thread (the one that cancels) and must be
// quick; it never runs after the scope's destructor has returned.
class CancellationHandlerScope
{
public:
    explicit CancellationHandlerScope(std::function<void()> handler);
    ~CancellationHandlerScope();
    CancellationHandlerScope(const CancellationHandlerScope &) = delete;
    CancellationHandlerScope &operator=(const CancellationHandlerScope &) = delete;

private:
    TaskContext *m_context;
    TaskContext::HandlerId m_id = 0;
};

} // namespace runtime
