// The cost every device call pays: main thread -> worker -> main thread, beside the same hand-off
// done bare: a thread woken through a mutex and condition variable, which wakes the caller the
// same way.
#include "Rounds.h"
#include "device/DeviceWorker.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

runtime::Task<int> roundTrip(device::DeviceWorker *worker)
{
    auto job = [] { return 1; };
    co_return co_await worker->run(device::Priority::urgent, job);
}

void BM_RunRoundTrip(benchmark::State &state)
{
    device::DeviceWorker worker(QStringLiteral("bench"));
    for (auto _ : state) {
        auto handle = runtime::spawn(roundTrip(&worker));
        while (!handle.isDone())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        benchmark::DoNotOptimize(handle.result());
    }
}
BENCHMARK(BM_RunRoundTrip)->UseRealTime();

// The round trip as a copy pays it for every file: one task awaiting the worker again and again.
runtime::Task<void> awaitRoundTrips(benchmark::State *state, device::DeviceWorker *worker)
{
    auto job = [] { return 1; };
    for (auto _ : *state)
        benchmark::DoNotOptimize(co_await worker->run(device::Priority::urgent, job));
}

void BM_AwaitRoundTrip(benchmark::State &state)
{
    device::DeviceWorker worker(QStringLiteral("bench"));
    auto handle = runtime::spawn(awaitRoundTrips(&state, &worker));
    while (!handle.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    handle.result();
}
BENCHMARK(BM_AwaitRoundTrip)->UseRealTime();

// A job handed to a waiting thread and its answer handed back, each through a mutex and a
// condition variable: the least a round trip through another thread costs.
void BM_BareHandOff(benchmark::State &state)
{
    std::mutex mutex;
    std::condition_variable toWorker, toCaller;
    bool asked = false, answered = false, stopping = false;
    int value = 0;
    std::thread worker([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            toWorker.wait(lock, [&] { return asked || stopping; });
            if (stopping)
                return;
            asked = false;
            value = 1;
            answered = true;
            toCaller.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        asked = true;
        toWorker.notify_one();
        toCaller.wait(lock, [&] { return answered; });
        answered = false;
        benchmark::DoNotOptimize(value);
    }
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    toWorker.notify_one();
    worker.join();
}
BENCHMARK(BM_BareHandOff)->UseRealTime();

const rounds::Ratio awaited("worker round trip, awaited in a loop", "BM_AwaitRoundTrip", "BM_BareHandOff",
                            rounds::Measure::realTime());
const rounds::Ratio spawned("worker round trip, a task each", "BM_RunRoundTrip", "BM_BareHandOff",
                            rounds::Measure::realTime());
// The calling thread's processor time per round trip: what the hand-off costs the main thread,
// which load on a shared machine sways less than the time between the two wake-ups.
const rounds::Ratio awaitedCPU("worker round trip, awaited: caller's CPU", "BM_AwaitRoundTrip",
                               "BM_BareHandOff", rounds::Measure::cpuTime());

} // namespace
