#pragma once

#include <mutex>

namespace device {

// A flag set once and never cleared, shared between the code that may cancel (a task's
// cancellation handler, the user's Cancel) and the work that checks it on another thread.
class CancelToken
{
public:
    void cancel()
    {
        std::lock_guard lock(m_lock);
        m_flag = true;
    }
    bool isCancelled() const
    {
        std::lock_guard lock(m_lock);
        return m_flag;
    }

private:
    mutable std::mutex m_lock;
    bool m_flag = false;
};

} // namespace device
