/*
 * Runs posted jobs on one thread, first in, first out. The lock is released while a job runs, so
 * jobs may post more.
 */
#include "SimQueue.h"

#include <semaphore>

namespace sim {

SimQueue::SimQueue() : m_thread([this] { loop(); }) {}

SimQueue::~SimQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_condition.notify_one();
    m_thread.join();
}

void SimQueue::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_condition.notify_one();
}

void SimQueue::sync()
{
    // Must not be called from a job: the thread would wait for itself.
    std::binary_semaphore done{0};
    post([&done] { done.release(); });
    done.acquire();
}

void SimQueue::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_condition.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // Stopping ends the loop once the queue is empty, so jobs left over still run.
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

} // namespace sim
