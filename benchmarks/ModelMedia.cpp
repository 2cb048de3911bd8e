// The media view's costs on the main thread.
//
// BM_DisplayedMedia: one updateDisplayedItems() over 100,000 photos and videos of ten years
// (hidden names, search, kind and source filters, source counts, newest first, month sections);
// argument 1 sets every filter, 0 none (every item is sorted and sectioned).
//
// BM_MediaScan: a first media scan of the simulated Android phone (2 ms per PTP transaction)
// holding 20,000 photos in 40 folders. "first_photos_ms" is the time until the grid first shows
// photos, the iteration time the whole scan; "longest_busy_ms" is the longest stretch the main
// thread spent in one turn of its event loop during those runs (the goal: none over 16 ms), and
// "longest_busy_cpu_ms" the processor time of the longest turn (what a loaded machine does not
// stretch).
#include "AndroidPhone.h"
#include "MainThreadTurns.h"
#include "MemoryPhone.h"
#include "device/MTPBackend.h"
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

template <class T>
T blockOn(runtime::Task<T> task)
{
    auto handle = runtime::spawn(std::move(task));
    Busy ignored;
    runUntil([&] { return handle.isDone(); }, ignored);
    return handle.result();
}

// Puts an opened phone in the model as the connection would, at the media view.
void open(model::AppModel &model, const std::shared_ptr<device::DeviceBackend> &backend)
{
    model.setDevice(backend);
    model.setDeviceName(backend->name());
    model.setDeviceKind(backend->kind());
    model.setStorages(blockOn(backend->storages()));
    model.setPhase(model::Phase::connected());
    model.show(model::Location::media());
}

void settle(model::AppModel &model)
{
    model.shutdown();
    Busy ignored;
    runUntil([&] { return model.isSettled() && model.choresDone(); }, ignored);
}

void BM_DisplayedMedia(benchmark::State &state)
{
    auto phone = std::make_shared<testing_support::MemoryPhone>();
    const quint32 storage = phone->addStorage(QStringLiteral("Internal"));
    // Ten years of pictures, newest last as phones tend to list them.
    const QDateTime start = QDateTime(QDate(2015, 1, 1), QTime(8, 0), Qt::UTC);
    const char *const folders[] = {"DCIM/Camera",          "DCIM/Camera", "DCIM/Camera",
                                   "Pictures/Screenshots", "Download",    "WhatsApp/Media/Images"};
    for (int i = 0; i < 100000; ++i) {
        const QString folder = QString::fromLatin1(folders[i % 6]);
        const QString name = (i % 97 == 0  ? QStringLiteral(".trashed-IMG_%1.jpg")
                              : i % 7 == 0 ? QStringLiteral("VID_%1.mp4")
                                           : QStringLiteral("IMG_%1.jpg"))
                                 .arg(i);
        phone->file(storage, folder + QLatin1Char('/') + name, start.addSecs(qint64(i) * 3150));
    }
    auto model = std::make_unique<model::AppModel>(std::make_shared<BenchEnvironment>());
    open(*model, phone);
    Busy ignored;
    runUntil([&] { return model->mediaComplete(); }, ignored);
    if (state.range(0)) {
        model->setSearchText(QStringLiteral("img_1"));
        model->setMediaFilter(model::MediaFilter::photos);
        model->setMediaSource(device::MediaSource::camera);
    }
    for (auto _ : state)
        model->updateDisplayedItems();
    state.counters["shown"] = double(model->displayedItems().size());
    state.counters["sections"] = double(model->mediaSections().size());
    settle(*model);
}
BENCHMARK(BM_DisplayedMedia)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

runtime::Task<device::MTPBackend::Detection> detect()
{
    auto job = [] { return device::MTPBackend::detect(false); };
    co_return co_await device::DeviceWorker::mtp().run(device::Priority::urgent, std::move(job));
}

void BM_MediaScan(benchmark::State &state)
{
    const fs::path root = fs::temp_directory_path() / ("tovarindo-bench-media-" + std::to_string(::getpid()));
    fs::create_directories(root);
    for (int f = 0; f < 40; ++f) {
        const fs::path folder = root / "DCIM" / ("Album " + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < 500; ++i)
            std::ofstream(folder / ("IMG_" + std::to_string(f * 500 + i) + ".jpg")) << i;
    }
    {
        sim::AndroidPhone phone;
        phone.addStorage(root, "Internal shared storage");
        phone.setTransactionDelay(std::chrono::milliseconds(2));
        auto backend = std::get<std::shared_ptr<device::MTPBackend>>(blockOn(detect()));
        auto environment = std::make_shared<BenchEnvironment>();
        Busy longest;
        double firstPhotosMs = 0;
        for (auto _ : state) {
            auto model = std::make_unique<model::AppModel>(environment);
            QElapsedTimer elapsed;
            qint64 firstPhotosNs = 0;
            QObject::connect(model.get(), &model::AppModel::itemsChanged, model.get(), [&] {
                if (!firstPhotosNs && !model->items().isEmpty())
                    firstPhotosNs = elapsed.nsecsElapsed();
            });
            elapsed.start();
            open(*model, backend);
            runUntil([&] { return model->mediaComplete(); }, longest);
            state.SetIterationTime(double(elapsed.nsecsElapsed()) / 1e9);
            firstPhotosMs += double(firstPhotosNs) / 1e6;
            if (model->media().size() != 20000)
                state.SkipWithError("the scan did not find every photo");
            model->setDevice(nullptr);
            settle(*model);
            model.reset();
        }
        state.counters["first_photos_ms"] = firstPhotosMs / double(state.iterations());
        state.counters["longest_busy_ms"] = double(longest.wallNs) / 1e6;
        state.counters["longest_busy_cpu_ms"] = double(longest.cpuNs) / 1e6;
        backend->close();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_MediaScan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
