/*
 * Keeps the fraction and the cancelled flag under one mutex and the observer under a second, so a
 * running observer can read or cancel without deadlock.
 */
#include "DownloadProgress.h"

namespace apple {

DownloadProgress::DownloadProgress(Observer observer) : m_observer(std::move(observer)) {}

double DownloadProgress::fractionCompleted() const
{
    std::lock_guard lock(m_mutex);
    return m_fraction;
}

void DownloadProgress::setFractionCompleted(double fraction)
{
    {
        std::lock_guard lock(m_mutex);
        if (fraction == m_fraction)
            return;
        m_fraction = fraction;
    }
    // The observer runs outside m_mutex so that it may cancel.
    std::lock_guard observing(m_observerMutex);
    if (m_observer)
        m_observer(*this, fraction);
}

void DownloadProgress::cancel()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
}

bool DownloadProgress::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void DownloadProgress::stopObserving()
{
    // Waits for a running callback to return; called from inside it, this would block on its own
    // thread, as std::mutex is not recursive.
    std::lock_guard observing(m_observerMutex);
    m_observer = nullptr;
}

} // namespace apple
