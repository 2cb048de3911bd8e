#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sim {

// The simulated device's own thread: runs posted jobs one at a time, in order, as a camera
// framework calls back on a thread of its choosing.
class SimQueue
{
public:
    SimQueue();
    // Runs every job already posted, then ends the thread.
    ~SimQueue();
    SimQueue(const SimQueue &) = delete;
    SimQueue &operator=(const SimQueue &) = delete;

    void post(std::function<void()> job);
    // Blocks until every job posted before the call has run.
    void sync();

private:
    void loop();

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace sim
