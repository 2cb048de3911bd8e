// The cost every device call pays: main thread -> worker -> main thread.
#include "device/MTPWorker.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

runtime::Task<int> roundTrip(device::MTPWorker *worker)
{
    auto job = [] { return 1; };
    co_return co_await worker->run(false, job);
}

void BM_RunRoundTrip(benchmark::State &state)
{
    device::MTPWorker worker(QStringLiteral("bench"));
    for (auto _ : state) {
        auto handle = runtime::spawn(roundTrip(&worker));
        while (!handle.isDone())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        benchmark::DoNotOptimize(handle.result());
    }
}
BENCHMARK(BM_RunRoundTrip)->UseRealTime();

} // namespace
