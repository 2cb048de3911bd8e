/*
 * Tests the worker that runs device jobs one at a time on its own thread: the order of its queue,
 * how values and exceptions return to an awaiting coroutine, and what cancelling or a time limit
 * does to a job. Most of the timing is forced with semaphores: a blocking job holds the worker
 * while a test queues, cancels or waits behind it. Coroutine results are awaited from the test's
 * thread by processing its event loop.
 */
#include "device/DeviceWorker.h"

#include "TestLoop.h"
#include "runtime/Spawn.h"

#include <gtest/gtest.h>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <vector>

using namespace device;
using testing_support::blockOn;
using testing_support::processUntil;

namespace {

// Holds the worker in a job until released, so tests can queue behind it deterministically.
struct Blocker
{
    std::binary_semaphore started{0};
    std::binary_semaphore release{0};

    // Returns only once the worker is inside the blocking job. Without that wait, a job queued
    // next could run at once. The test must signal release before the worker is destroyed, as the
    // destructor finishes every job.
    void occupy(DeviceWorker &worker)
    {
        worker.enqueue(device::Priority::urgent, [this] {
            started.release();
            release.acquire();
        });
        started.acquire();
    }
};

struct Recorder
{
    std::mutex mutex;
    std::vector<std::string> order;
    // The returned job keeps a pointer to this recorder, so the recorder must outlive the worker.
    DeviceWorker::Job job(std::string name)
    {
        return [this, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    }
};

runtime::Task<int> runOn(DeviceWorker *worker, bool *bodyRan, std::binary_semaphore *inBody = nullptr,
                         std::binary_semaphore *finishBody = nullptr)
{
    // With inBody set, the body reports that it has started and then waits, so finishBody must be
    // given too.
    auto body = [=] {
        *bodyRan = true;
        if (inBody) {
            inBody->release();
            finishBody->acquire();
        }
        return 5;
    };
    co_return co_await worker->run(device::Priority::urgent, body);
}

runtime::Task<void> runFailing(DeviceWorker *worker)
{
    auto body = []() -> void { throw std::logic_error("device said no"); };
    co_await worker->run(device::Priority::background, body);
}

} // namespace

TEST(DeviceWorker, UrgentJobsRunOldestFirstBackgroundNewestFirstAndUrgentBeforeBackground)
{
    Recorder recorder;
    {
        DeviceWorker worker(QStringLiteral("test"));
        Blocker blocker;
        blocker.occupy(worker);
        worker.enqueue(device::Priority::background, recorder.job("X"));
        worker.enqueue(device::Priority::background, recorder.job("Y"));
        worker.enqueue(device::Priority::urgent, recorder.job("A")); // urgent, added while X and Y wait
        worker.enqueue(device::Priority::background, recorder.job("Z"));
        worker.enqueue(device::Priority::urgent, recorder.job("B"));
        worker.enqueue(device::Priority::urgent, recorder.job("C"));
        blocker.release.release();
    } // the destructor runs every queued job before it returns
    // A, B and C keep the order in which they were queued, although X and Y were there before A.
    // Z, Y and X then run in reverse.
    EXPECT_EQ(recorder.order, (std::vector<std::string>{"A", "B", "C", "Z", "Y", "X"}));
}

TEST(DeviceWorker, ValueAndErrorsComeBackToTheCaller)
{
    DeviceWorker worker(QStringLiteral("test"));
    bool ran = false;
    EXPECT_EQ(blockOn(runOn(&worker, &ran)), 5);
    EXPECT_TRUE(ran);
    EXPECT_THROW(blockOn(runFailing(&worker)), std::logic_error);
}

TEST(DeviceWorker, CallerCancelledBeforeTheJobStartsGetsCancellationOnlyWhenTheWorkerReachesIt)
{
    DeviceWorker worker(QStringLiteral("test"));
    Blocker blocker;
    blocker.occupy(worker);
    bool ran = false;
    auto handle = runtime::spawn(runOn(&worker, &ran));
    handle.cancel();
    testing_support::drainEvents();
    // The worker is still held, so the job was neither started nor skipped yet.
    EXPECT_FALSE(handle.isDone()) << "a cancelled caller waits for the worker to reach its job";
    blocker.release.release();
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_THROW(handle.result(), runtime::CancellationError);
    EXPECT_FALSE(ran);
}

TEST(DeviceWorker, CallerCancelledWhileTheBodyRunsStillGetsItsValue)
{
    DeviceWorker worker(QStringLiteral("test"));
    std::binary_semaphore inBody{0}, finishBody{0};
    bool ran = false;
    auto handle = runtime::spawn(runOn(&worker, &ran, &inBody, &finishBody));
    // Polls instead of blocking, so this thread's event loop keeps running while the spawned task
    // gets its body onto the worker.
    ASSERT_TRUE(processUntil([&] { return inBody.try_acquire(); }));
    handle.cancel();
    finishBody.release();
    ASSERT_TRUE(processUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), 5);
}

TEST(DeviceWorker, RunAndWaitGivesUpAtItsLimitAndTheJobStillRunsLater)
{
    auto worker = std::make_unique<DeviceWorker>(QStringLiteral("test"));
    Blocker blocker;
    blocker.occupy(*worker);
    // Shared with the job, because the job outlives the call that queued it.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    worker->runAndWait(std::chrono::milliseconds(50), [ran] { *ran = true; });
    EXPECT_FALSE(*ran) << "the wait must end while the worker is still busy";
    blocker.release.release();
    worker.reset(); // runs the queued jobs, then stops
    EXPECT_TRUE(*ran);

    DeviceWorker idle(QStringLiteral("test"));
    bool quick = false;
    // Capturing a local by reference works here because the idle worker finishes the job well
    // within the limit.
    idle.runAndWait(std::chrono::seconds(10), [&] { quick = true; });
    EXPECT_TRUE(quick);
}
