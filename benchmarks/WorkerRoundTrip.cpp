// The cost every device call pays: main thread -> worker -> main thread.
#include "device/DeviceWorker.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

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

} // namespace
