// Listing a camera roll of 20,000 photos through libgphoto2 against the simulated iPhone camera,
// which answers every PTP transaction 2 ms late: the camera-device layer (a session opened and
// catalogued, then every folder listed through AppleBackend) against libgphoto2's own
// gp_camera_folder_list_files over the same folders. Both start from a fresh session, since
// libgphoto2 keeps what a session has read. The "transactions" counter is per listing.
#include "BlockOn.h"
#include "GPhotoSession.h"
#include "IPhoneCamera.h"
#include "Rounds.h"
#include "apple/camera/AppleBackend.h"
#include "apple/camera/GPhotoCamera.h"
#include "device/DeviceWorker.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// TOVARINDO_BENCH_PHOTOS_PER_FOLDER and TOVARINDO_BENCH_DELAY_US change the roll and the delay, to
// see how the costs grow.
int setting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    // An unset, non-numeric or negative variable gives the fallback; 0 is accepted, so a delay of
    // 0 or empty folders can be asked for.
    return ok && value >= 0 ? value : fallback;
}

constexpr int folders = 20;
const int photosPerFolder = setting("TOVARINDO_BENCH_PHOTOS_PER_FOLDER", 1000);

using bench_support::blockOn;

// 0 gives "100APPLE", 19 gives "119APPLE". The roll on disk and the paths handed to libgphoto2
// both come from here, so they agree.
QString folderName(int i)
{
    return QStringLiteral("%1APPLE").arg(100 + i);
}

struct Roll
{
    Roll()
    {
        // libgphoto2 looks these two up when it loads its camera and port drivers, so they are set
        // before a session is opened.
        qputenv("CAMLIBS", TOVARINDO_GPHOTO_CAMLIBS);
        qputenv("IOLIBS", TOVARINDO_GPHOTO_IOLIBS);
        for (int f = 0; f < folders; ++f) {
            const fs::path folder = root / "DCIM" / folderName(f).toStdString();
            fs::create_directories(folder);
            // Numbers run on from folder to folder: with 1,000 per folder, folder 1 starts at
            // IMG_1000, so no name occurs twice in the roll. The content is just the index as
            // text.
            for (int i = 0; i < photosPerFolder; ++i)
                std::ofstream(folder / ("IMG_" + std::to_string(f * photosPerFolder + i) + ".HEIC")) << i;
        }
        phone.emplace(root);
        phone->setTransactionDelay(std::chrono::microseconds(setting("TOVARINDO_BENCH_DELAY_US", 2000)));
    }
    ~Roll()
    {
        // The phone goes before the files it was given; left to member destruction, it would
        // outlive them.
        phone.reset();
        fs::remove_all(root);
    }

    std::shared_ptr<apple::GPhotoCamera> camera() const { return bench_support::layerCamera(*phone); }

    fs::path root = fs::temp_directory_path() / ("tovarindo-bench-roll-" + std::to_string(::getpid()));
    std::optional<sim::IPhoneCamera> phone;
};

// Made at the first call and shared by both benchmarks. Each calls it ahead of its timed loop, so
// writing the files is not measured.
Roll &roll()
{
    static Roll instance;
    return instance;
}

void BM_CameraLayerListing(benchmark::State &state)
{
    Roll &r = roll();
    std::size_t transactions = 0;
    for (auto _ : state) {
        // The phone's count runs on across sessions, so a listing's share is the difference; taken
        // here, it includes opening the session.
        const std::size_t before = r.phone->transactionCount();
        auto backend = blockOn(apple::AppleBackend::open(r.camera()));
        std::size_t listed = 0;
        for (const device::RemoteItem &top : blockOn(backend->list(1, device::rootFolderID)))
            for (const device::RemoteItem &folder : blockOn(backend->list(1, top.id)))
                listed += blockOn(backend->list(1, folder.id)).size();
        if (listed != std::size_t(folders * photosPerFolder))
            state.SkipWithError("the listing is incomplete");
        // Read before the close, whose transactions stay out of the counter though its time is
        // measured.
        transactions = r.phone->transactionCount() - before;
        backend->close();
        QCoreApplication::processEvents();
        // An empty job, there for the wait alone: up to 30 seconds for the camera's worker to run
        // it before the next session is opened.
        apple::GPhotoCamera::worker().runAndWait(std::chrono::seconds(30), [] {});
    }
    state.counters["transactions"] = double(transactions);
}
// Real time, because the delays are spent waiting, which CPU time would not show.
BENCHMARK(BM_CameraLayerListing)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_LibgphotoListing(benchmark::State &state)
{
    Roll &r = roll();
    std::size_t transactions = 0;
    const QByteArray port = r.camera()->portPath().toLatin1();
    for (auto _ : state) {
        const std::size_t before = r.phone->transactionCount();
        // Opened inside the loop, so detection and initialisation are timed as the layer's opening
        // is; it closes at the end of the iteration, after the counter is read.
        bench_support::GPhotoSession session(port);
        std::size_t listed = 0;
        CameraList *files = nullptr;
        gp_list_new(&files);
        for (int f = 0; f < folders; ++f) {
            const QByteArray path = "/store_00010001/DCIM/" + folderName(f).toLatin1();
            // One list serves every folder; emptied here, it holds one folder's names when
            // counted, and 20 counts of 1,000 make the 20,000 checked below.
            gp_list_reset(files);
            gp_camera_folder_list_files(session.camera, path.constData(), files, session.context);
            listed += std::size_t(gp_list_count(files));
        }
        if (listed != std::size_t(folders * photosPerFolder))
            state.SkipWithError("the listing is incomplete");
        transactions = r.phone->transactionCount() - before;
        gp_list_free(files);
    }
    state.counters["transactions"] = double(transactions);
}
BENCHMARK(BM_LibgphotoListing)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

const rounds::Ratio listing("camera roll listing / bare libgphoto2", "BM_CameraLayerListing",
                            "BM_LibgphotoListing", rounds::Measure::realTime());

} // namespace
