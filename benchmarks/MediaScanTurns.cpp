// The main thread during a first media scan, with the whole window on screen (offscreen platform):
// the demo phone (a folder of this computer, listed at the speed of the disk) holding 20,000 or
// 100,000 photos in folders of 500, dated over ten years. Every turn of the event loop from the
// phone's opening to the scan's end is timed in this thread's processor time (what the machine's
// other load does not stretch): "max_turn_ms" is the longest, "median_turn_ms" the median of the
// turns that did work (1 ms or more of processor time), "busy_turns" how many those were, and
// "max_turn_wall_ms" the longest in wall time. The goal: no turn over 8 ms.
#include "MainThreadTurns.h"
#include "Rounds.h"
#include "device/DemoBackend.h"
#include "device/DeviceWorker.h"
#include "model/AppModel.h"
#include "runtime/ProcessSettings.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bench::BenchEnvironment;
using bench::threadCPUNs;

// A folder of `count` photos, made once per size and removed at exit.
class PhotoFolder
{
public:
    explicit PhotoFolder(int count)
        : m_root(fs::temp_directory_path() /
                 ("tovarindo-bench-scan-" + std::to_string(::getpid()) + "-" + std::to_string(count)))
    {
        const auto newest = fs::file_time_type::clock::now();
        for (int f = 0; f * 500 < count; ++f) {
            const fs::path folder = m_root / "DCIM" / ("Album " + std::to_string(f));
            fs::create_directories(folder);
            for (int i = f * 500; i < std::min(count, (f + 1) * 500); ++i) {
                const fs::path file = folder / ("IMG_" + std::to_string(i) + ".jpg");
                std::ofstream(file) << i;
                // Spread over ten years, folders not in date order, as phones keep them.
                const auto age = std::chrono::hours((i * 7919L) % (24 * 3650));
                fs::last_write_time(file, newest - age);
            }
        }
    }
    ~PhotoFolder() { fs::remove_all(m_root); }
    QString path() const { return QString::fromStdString((m_root / "").string()); }

private:
    fs::path m_root;
};

PhotoFolder &photos(int count)
{
    static std::map<int, std::unique_ptr<PhotoFolder>> folders;
    auto &folder = folders[count];
    if (!folder)
        folder = std::make_unique<PhotoFolder>(count);
    return *folder;
}

template <class T>
T blockOn(runtime::Task<T> task)
{
    auto handle = runtime::spawn(std::move(task));
    bench::Busy ignored;
    bench::runUntil([&] { return handle.isDone(); }, ignored);
    return handle.result();
}

void BM_MediaScanTurns(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QString folder = photos(count).path();
    std::vector<qint64> busy;
    qint64 maxWall = 0;
    for (auto _ : state) {
        auto backend = std::make_shared<device::DemoBackend>(folder);
        auto model = std::make_unique<model::AppModel>(std::make_shared<BenchEnvironment>());
        auto window = std::make_unique<ui::MainWindow>(*model);
        window->resize(1120, 720);
        window->show();
        // The window's first paints are not the scan's.
        QElapsedTimer shown;
        shown.start();
        while (shown.elapsed() < 300)
            QApplication::processEvents(QEventLoop::AllEvents, 50);

        QElapsedTimer elapsed;
        elapsed.start();
        // The phone opened as the connection opens it, at the media view; this turn is timed too.
        const auto storages = blockOn(backend->storages());
        QElapsedTimer turn;
        turn.start();
        qint64 cpu = threadCPUNs();
        model->setDevice(backend);
        model->setDeviceName(backend->name());
        model->setDeviceKind(backend->kind());
        model->setStorages(storages);
        model->setPhase(model::Phase::connected());
        model->show(model::Location::media());
        bool first = true;
        while (!model->mediaComplete() || first) {
            if (!first) {
                turn.start();
                cpu = threadCPUNs();
                QApplication::processEvents(QEventLoop::AllEvents);
            }
            first = false;
            const qint64 spent = threadCPUNs() - cpu;
            if (spent >= 1'000'000)
                busy.push_back(spent);
            maxWall = std::max(maxWall, turn.nsecsElapsed());
            QThread::usleep(100);
        }
        // The paint that shows the end, and anything else the last publication queued.
        for (int i = 0; i < 5; ++i) {
            turn.start();
            cpu = threadCPUNs();
            QApplication::processEvents(QEventLoop::AllEvents);
            const qint64 spent = threadCPUNs() - cpu;
            if (spent >= 1'000'000)
                busy.push_back(spent);
            maxWall = std::max(maxWall, turn.nsecsElapsed());
        }
        state.SetIterationTime(double(elapsed.nsecsElapsed()) / 1e9);
        if (model->displayedItems().size() != count)
            state.SkipWithError("the scan did not show every photo");
        state.counters["sections"] = double(model->mediaSections().size());

        window.reset();
        // Thumbnails asked for before the window went answer before the model goes: a job queued
        // behind them on the phone's worker.
        auto last = [] { return 0; };
        blockOn(device::DeviceWorker::mtp().run(device::Priority::background, last));
        QApplication::processEvents();
        model->setDevice(nullptr);
        model->shutdown();
        bench::Busy ignored;
        bench::runUntil([&] { return model->isSettled() && model->choresDone(); }, ignored);
        model.reset();
        backend->close();
    }
    std::sort(busy.begin(), busy.end());
    state.counters["busy_turns"] = double(busy.size()) / double(state.iterations());
    state.counters["median_turn_ms"] = busy.empty() ? 0 : double(busy[busy.size() / 2]) / 1e6;
    state.counters["max_turn_ms"] = busy.empty() ? 0 : double(busy.back()) / 1e6;
    state.counters["max_turn_wall_ms"] = double(maxWall) / 1e6;
}
BENCHMARK(BM_MediaScanTurns)
    ->Arg(20000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    runtime::applyProcessSettings(); // as the application does
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return rounds::run(argc, argv);
}
