// The start-up a user waits for: from AppModel::start() with the simulated Android phone plugged
// in (2 ms per PTP transaction, 500 items at the root of its storage) until the phase is
// connected and the root is listed; and with the simulated iPhone (over TLS, as a real one asks)
// until the phase is connected, on a system whose camera list has no camera of it. Besides the time,
// "longest_busy_ms" is the longest stretch the main thread spent in one turn of its event loop during those
// runs (the goal: none over 16 ms, one frame), "longest_busy_cpu_ms" the processor time of the longest turn
// (what a loaded machine does not stretch); "connected_ms" is the part until the phase is connected.
#include "AndroidPhone.h"
#include "FakeUSBBus.h"
#include "IPhoneSimulator.h"
#include "MainThreadTurns.h"
#include "model/AppModel.h"
#include "model/ModelEnvironment.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <benchmark/benchmark.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using bench::BenchEnvironment;
using bench::Busy;
using bench::runUntil;

constexpr int rootSize = 500;

struct Phone
{
    Phone()
    {
        root = fs::temp_directory_path() / ("tovarindo-bench-startup-" + std::to_string(::getpid()));
        fs::create_directories(root);
        for (int i = 0; i < rootSize; ++i) {
            if (i % 25 == 0)
                fs::create_directories(root / ("Folder " + std::to_string(i)));
            else
                std::ofstream(root / ("IMG_" + std::to_string(i) + ".jpg")) << i;
        }
        phone.addStorage(root, "Internal shared storage");
        phone.setTransactionDelay(std::chrono::milliseconds(2));
        bus.addDevice(QStringLiteral("1-2"), 0x18D1, 0x4EE1, "Pixel 7", "SIM0001", {6, 0xFF});
    }
    ~Phone() { fs::remove_all(root); }

    fs::path root;
    sim::AndroidPhone phone;
    testing_support::FakeUSBBus bus;
};

void BM_StartUpToListedRoot(benchmark::State &state)
{
    Phone phone;
    auto environment = std::make_shared<BenchEnvironment>();
    Busy longest;
    qint64 connectedNs = 0;
    for (auto _ : state) {
        auto model = std::make_unique<model::AppModel>(environment);
        QElapsedTimer elapsed;
        elapsed.start();
        model->start();
        runUntil([&] { return model->phase() == model::Phase::connected(); }, longest);
        connectedNs += elapsed.nsecsElapsed();
        runUntil(
            [&] {
                return model->phase() == model::Phase::connected() && !model->isLoading() &&
                       model->items().size() == rootSize;
            },
            longest);
        state.SetIterationTime(double(elapsed.nsecsElapsed()) / 1e9);
        model->shutdown();
        Busy ignored;
        runUntil([&] { return model->isSettled(); }, ignored);
        model.reset();
    }
    state.counters["longest_busy_ms"] = double(longest.wallNs) / 1e6;
    state.counters["longest_busy_cpu_ms"] = double(longest.cpuNs) / 1e6;
    state.counters["connected_ms"] = double(connectedNs) / 1e6 / double(state.iterations());
}
BENCHMARK(BM_StartUpToListedRoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IPhoneStartUpToConnected(benchmark::State &state)
{
    testing_support::IPhoneSimulator iphone;
    auto environment = std::make_shared<BenchEnvironment>();
    Busy longest;
    for (auto _ : state) {
        auto model = std::make_unique<model::AppModel>(environment);
        QElapsedTimer elapsed;
        elapsed.start();
        model->start();
        runUntil([&] { return model->phase() == model::Phase::connected(); }, longest);
        state.SetIterationTime(double(elapsed.nsecsElapsed()) / 1e9);
        model->shutdown();
        Busy ignored;
        runUntil([&] { return model->isSettled() && model->choresDone(); }, ignored);
        model.reset();
    }
    state.counters["longest_busy_ms"] = double(longest.wallNs) / 1e6;
}
BENCHMARK(BM_IPhoneStartUpToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
