#pragma once

#include "CancelToken.h"
#include "runtime/Cancellation.h"
#include "runtime/Continuation.h"
#include "runtime/Task.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace device {

// Urgent work runs oldest first; background work (thumbnails) newest first, only while no
// urgent work waits.
enum class Priority
{
    urgent,
    background
};

// One thread that runs blocking device work one job at a time, by Priority. A device library
// used through one worker is never entered from two threads.
class DeviceWorker
{
public:
    using Job = std::function<void()>;

    // Starts the thread. The two shared workers live as long as the process; a worker made
    // apart from them (tests) runs every queued job before its destructor returns.
    explicit DeviceWorker(const QString &name);
    ~DeviceWorker();
    DeviceWorker(const DeviceWorker &) = delete;
    DeviceWorker &operator=(const DeviceWorker &) = delete;

    // "MTP": libmtp and the demo backend. "iOS": the iPhone and iPad.
    static DeviceWorker &mtp();
    static DeviceWorker &ios();

    QString name() const { return m_name; }

    // Whether the caller runs on this worker's thread; members that only jobs of a worker may
    // call assert it (assertCurrent).
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }
    void assertCurrent([[maybe_unused]] const char *where) const
    {
        Q_ASSERT_X(isCurrent(), where, "called off its worker");
    }

    // Queues a job and returns at once; any thread.
    void enqueue(Priority priority, Job job);

    // Runs `body` on the worker and suspends the calling task until it has run, giving its
    // value or rethrowing its error. A caller cancelled before the worker reaches the job gets
    // runtime::CancellationError then, and the body never runs; once started, a body runs to
    // its end and its value is delivered even to a cancelled caller.
    template <class F>
    runtime::Task<std::invoke_result_t<F &>> run(Priority priority, F body);

    // Queues `job` as urgent and blocks the calling thread until it has run or `timeout` has
    // passed. The job still runs later when the wait gave up. Never call it from
    // the worker's own thread.
    void runAndWait(std::chrono::milliseconds timeout, Job job);

private:
    void loop();

    QString m_name;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Job> m_urgent;
    std::deque<Job> m_background;
    bool m_stopping = false;
    std::thread m_thread;
};

template <class F>
runtime::Task<std::invoke_result_t<F &>> DeviceWorker::run(Priority priority, F body)
{
    using R = std::invoke_result_t<F &>;
    auto token = std::make_shared<CancelToken>();
    runtime::CancellationHandlerScope onCancel([token] { token->cancel(); });
    auto start = [this, priority, token, &body](runtime::Continuation<R> continuation) {
        enqueue(priority, [token, continuation, body = std::move(body)]() mutable {
            if (token->isCancelled()) {
                continuation.resumeThrowing(runtime::CancellationError());
                return;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    body();
                    continuation.resume();
                } else {
                    continuation.resume(body());
                }
            } catch (...) {
                continuation.resumeThrowing(std::current_exception());
            }
        });
    };
    co_return co_await runtime::withContinuation<R>(std::move(start));
}

} // namespace device
