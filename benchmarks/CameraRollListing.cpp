// Listing a camera roll of 20,000 photos through libgphoto2 against the simulated iPhone camera,
// which answers every PTP transaction 2 ms late: the camera-device layer (a session opened and
// catalogued, then every folder listed through AppleBackend) against libgphoto2's own
// gp_camera_folder_list_files over the same folders. Both start from a fresh session, since
// libgphoto2 keeps what a session has read. The "transactions" counter is per listing.
#include "BlockOn.h"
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
#include <gphoto2/gphoto2.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// TOVARINDO_BENCH_PHOTOS_PER_FOLDER and TOVARINDO_BENCH_DELAY_US change the roll and the delay, to
// see how the costs grow.
int setting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= 0 ? value : fallback;
}

constexpr int folders = 20;
const int photosPerFolder = setting("TOVARINDO_BENCH_PHOTOS_PER_FOLDER", 1000);

using bench_support::blockOn;

QString folderName(int i)
{
    return QStringLiteral("%1APPLE").arg(100 + i);
}

struct Roll
{
    Roll()
    {
        qputenv("CAMLIBS", TOVARINDO_GPHOTO_CAMLIBS);
        qputenv("IOLIBS", TOVARINDO_GPHOTO_IOLIBS);
        for (int f = 0; f < folders; ++f) {
            const fs::path folder = root / "DCIM" / folderName(f).toStdString();
            fs::create_directories(folder);
            for (int i = 0; i < photosPerFolder; ++i)
                std::ofstream(folder / ("IMG_" + std::to_string(f * photosPerFolder + i) + ".HEIC")) << i;
        }
        phone.emplace(root);
        phone->setTransactionDelay(std::chrono::microseconds(setting("TOVARINDO_BENCH_DELAY_US", 2000)));
    }
    ~Roll()
    {
        phone.reset();
        fs::remove_all(root);
    }

    std::shared_ptr<apple::GPhotoCamera> camera() const
    {
        return apple::GPhotoCamera::make(
            {QStringLiteral("iPhone"), sim::IPhoneCamera::vendorId, 0x12A8, QString(), 1, phone->address()});
    }

    fs::path root = fs::temp_directory_path() / ("tovarindo-bench-roll-" + std::to_string(::getpid()));
    std::optional<sim::IPhoneCamera> phone;
};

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
        const std::size_t before = r.phone->transactionCount();
        auto backend = blockOn(apple::AppleBackend::open(r.camera()));
        std::size_t listed = 0;
        for (const device::RemoteItem &top : blockOn(backend->list(1, device::rootFolderID)))
            for (const device::RemoteItem &folder : blockOn(backend->list(1, top.id)))
                listed += blockOn(backend->list(1, folder.id)).size();
        if (listed != std::size_t(folders * photosPerFolder))
            state.SkipWithError("the listing is incomplete");
        transactions = r.phone->transactionCount() - before;
        backend->close();
        QCoreApplication::processEvents();
        apple::GPhotoCamera::worker().runAndWait(std::chrono::seconds(30), [] {});
    }
    state.counters["transactions"] = double(transactions);
}
BENCHMARK(BM_CameraLayerListing)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_LibgphotoListing(benchmark::State &state)
{
    Roll &r = roll();
    std::size_t transactions = 0;
    const QByteArray port = r.camera()->portPath().toLatin1();
    for (auto _ : state) {
        const std::size_t before = r.phone->transactionCount();
        GPContext *context = gp_context_new();
        GPPortInfoList *ports = nullptr;
        gp_port_info_list_new(&ports);
        gp_port_info_list_load(ports);
        CameraAbilitiesList *abilities = nullptr;
        gp_abilities_list_new(&abilities);
        gp_abilities_list_load(abilities, context);
        CameraList *found = nullptr;
        gp_list_new(&found);
        gp_abilities_list_detect(abilities, ports, found, context);
        const char *model = nullptr;
        gp_list_get_name(found, 0, &model);
        CameraAbilities modelAbilities{};
        gp_abilities_list_get_abilities(abilities, gp_abilities_list_lookup_model(abilities, model),
                                        &modelAbilities);
        GPPortInfo portInfo = nullptr;
        gp_port_info_list_get_info(ports, gp_port_info_list_lookup_path(ports, port.constData()), &portInfo);
        Camera *camera = nullptr;
        gp_camera_new(&camera);
        gp_camera_set_abilities(camera, modelAbilities);
        gp_camera_set_port_info(camera, portInfo);
        gp_camera_init(camera, context);
        std::size_t listed = 0;
        CameraList *files = nullptr;
        gp_list_new(&files);
        for (int f = 0; f < folders; ++f) {
            const QByteArray path = "/store_00010001/DCIM/" + folderName(f).toLatin1();
            gp_list_reset(files);
            gp_camera_folder_list_files(camera, path.constData(), files, context);
            listed += std::size_t(gp_list_count(files));
        }
        if (listed != std::size_t(folders * photosPerFolder))
            state.SkipWithError("the listing is incomplete");
        transactions = r.phone->transactionCount() - before;
        gp_list_free(files);
        gp_camera_exit(camera, context);
        gp_camera_unref(camera);
        gp_list_free(found);
        gp_abilities_list_free(abilities);
        gp_port_info_list_free(ports);
        gp_context_unref(context);
    }
    state.counters["transactions"] = double(transactions);
}
BENCHMARK(BM_LibgphotoListing)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

const rounds::Ratio listing("camera roll listing / bare libgphoto2", "BM_CameraLayerListing",
                            "BM_LibgphotoListing", rounds::Measure::realTime());

} // namespace
