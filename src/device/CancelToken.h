#pragma once

#include <atomic>

namespace device {

// A flag set once and never cleared, shared between the code that may cancel (a task's
// cancellation handler, the user's Cancel) and the work that checks it on another thread.
class CancelToken
{
public:
    void cancel() { m_flag.store(true, std::memory_order_release); }
    bool isCancelled() const { return m_flag.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_flag{false};
};

} // namespace device
