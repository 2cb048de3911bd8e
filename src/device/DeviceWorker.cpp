/*
 * Runs queued jobs one at a time on a thread of its own. enqueue() adds a job under the mutex and
 * wakes loop(), which takes it out under the lock but runs it unlocked, so a job may queue more
 * work. The destructor sets the stop flag and joins; the loop returns once both queues are empty.
 */
#include "DeviceWorker.h"

#include <chrono>
#include <pthread.h>
#include <semaphore>

namespace device {

DeviceWorker::DeviceWorker(const QString &name) : m_name(name)
{
    m_thread = std::thread([this] { loop(); });
    // Thread names are limited to 15 bytes on Linux.
    pthread_setname_np(m_thread.native_handle(), name.toUtf8().left(15).constData());
}

DeviceWorker::~DeviceWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_condition.notify_one();
    m_thread.join();
}

DeviceWorker &DeviceWorker::mtp()
{
    // Never deleted, so the end of the process does not wait for queued jobs.
    static DeviceWorker *worker = new DeviceWorker(QStringLiteral("MTP"));
    return *worker;
}

DeviceWorker &DeviceWorker::ios()
{
    static DeviceWorker *worker = new DeviceWorker(QStringLiteral("iOS"));
    return *worker;
}

void DeviceWorker::enqueue(Priority priority, Job job)
{
    {
        std::lock_guard lock(m_mutex);
        (priority == Priority::background ? m_background : m_urgent).push_back(std::move(job));
    }
    m_condition.notify_one();
}

void DeviceWorker::loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_condition.wait(lock,
                             [this] { return !m_urgent.empty() || !m_background.empty() || m_stopping; });
            if (!m_urgent.empty()) {
                job = std::move(m_urgent.front());
                m_urgent.pop_front();
            } else if (!m_background.empty()) {
                job = std::move(m_background.back());
                m_background.pop_back();
            } else {
                return; // stopping, with nothing left to run
            }
        }
        // Nothing here catches an exception, so one leaving a job would end the process.
        job();
    }
}

void DeviceWorker::runAndWait(std::chrono::milliseconds timeout, Job job)
{
    // Shared with the job: it may signal long after this call has stopped waiting.
    auto done = std::make_shared<std::counting_semaphore<>>(0);
    enqueue(Priority::urgent, [done, job = std::move(job)] {
        job();
        done->release();
    });
    // The result is dropped, so a caller cannot tell a timeout from a finished job.
    done->try_acquire_for(timeout);
}

} // namespace device
