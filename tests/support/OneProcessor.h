#pragma once

#include "runtime/ProcessorWait.h"

#include <atomic>
#include <sched.h>
#include <thread>

namespace testing_support {

// The first processor this thread may run on, alone.
inline cpu_set_t oneProcessor()
{
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t only;
    CPU_ZERO(&only);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &only);
            break;
        }
    }
    return only;
}

// A thread that keeps a processor busy until told to stop, on the one processor `only` allows.
class Spinner
{
public:
    explicit Spinner(const cpu_set_t &only)
        : m_thread([this, only] {
              sched_setaffinity(0, sizeof only, &only);
              m_id = runtime::currentThreadID();
              while (!m_stop.load(std::memory_order_relaxed)) {
              }
          })
    {
        while (m_id.load() == 0)
            std::this_thread::yield();
    }
    ~Spinner()
    {
        m_stop = true;
        m_thread.join();
    }
    Spinner(const Spinner &) = delete;
    Spinner &operator=(const Spinner &) = delete;
    pid_t id() const { return m_id; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<pid_t> m_id{0};
    std::thread m_thread;
};

} // namespace testing_support
