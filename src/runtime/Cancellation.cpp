/*
 * Reaches the current task through TaskContext::current(), which is null outside a task; nothing
 * is cancelled then.
 */
#include "Cancellation.h"

namespace runtime {

bool isCancelled()
{
    TaskContext *context = TaskContext::current();
    return context && context->isCancelled();
}

void checkCancellation()
{
    if (isCancelled())
        throw CancellationError();
}

CancellationHandlerScope::CancellationHandlerScope(std::function<void()> handler)
    : m_context(TaskContext::current())
{
    // Outside a task the handler is dropped unregistered, and the destructor has nothing to
    // remove.
    if (m_context)
        m_id = m_context->addHandler(std::move(handler));
}

CancellationHandlerScope::~CancellationHandlerScope()
{
    if (m_context)
        m_context->removeHandler(m_id);
}

} // namespace runtime
