// The start-up a user waits for: from AppModel::start() with the simulated Android phone plugged
// in (2 ms per PTP transaction, 500 items at the root of its storage) until the phase is
// connected and the root is listed. Besides the time, "longest_busy_ms" is the longest stretch
// the main thread spent in one turn of its event loop during those runs (the goal: none over
// 16 ms, one frame), "longest_busy_cpu_ms" the processor time of the longest turn (what a loaded
// machine does not stretch); "connected_ms" is the part until the phase is connected.
#include "AndroidPhone.h"
#include "FakeUSBBus.h"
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

constexpr int rootSize = 500;

// The real system, but no kernel notices and no desktop to take the phone from.
class BenchEnvironment final : public model::ModelEnvironment
{
public:
    device::USBMonitor::SocketOpener usbEvents() override
    {
        return [] { return -1; };
    }
    void takeOverDesktop(int, int) override {}
    std::optional<QString> demoFolder() override { return std::nullopt; }
};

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

// This thread's processor time: the part of a turn that the machine's other load does not stretch.
qint64 threadCPUNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The longest turn of the event loop, in wall time and in the main thread's processor time.
struct Busy
{
    qint64 wallNs = 0;
    qint64 cpuNs = 0;
};

// Runs the event loop until `done`, one turn at a time, keeping the longest turn.
void runUntil(const std::function<bool()> &done, Busy &longest)
{
    QElapsedTimer turn;
    while (!done()) {
        turn.start();
        const qint64 cpu = threadCPUNs();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        longest.wallNs = std::max(longest.wallNs, turn.nsecsElapsed());
        longest.cpuNs = std::max(longest.cpuNs, threadCPUNs() - cpu);
        QThread::usleep(100);
    }
}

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

} // namespace
