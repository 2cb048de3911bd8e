// A large video copied from the simulated iPhone camera through libgphoto2, side by side in one
// run: the camera-device layer (AppleBackend::download: pieces of GPhotoCamera::downloadChunk
// into a part file), libgphoto2's gp_camera_file_read in pieces of the same size written to a
// file, and gp_camera_file_get of the whole object into a file (the layer's way for a file too
// big for PTP's 32-bit partial reads). The camera answers every transaction 2 ms late and runs in
// this process. Each side opens a session of its own before its copies. Counter: page faults per
// MB. TOVARINDO_BENCH_MB sets the video's size (256 MB unless given).
#include "BlockOn.h"
#include "GPhotoSession.h"
#include "IPhoneCamera.h"
#include "LargeCopies.h"
#include "Rounds.h"
#include "SharedSetUp.h"
#include "apple/camera/AppleBackend.h"
#include "apple/camera/GPhotoCamera.h"
#include "device/DeviceWorker.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const folder = "/store_00010001/DCIM/100APPLE";
const char *const name = "IMG_0001.MOV";

using bench_support::blockOn;

// The simulated camera with one large video in its roll.
struct Bench
{
    Bench() : size(bench_support::largeCopySize())
    {
        qputenv("CAMLIBS", TOVARINDO_GPHOTO_CAMLIBS);
        qputenv("IOLIBS", TOVARINDO_GPHOTO_IOLIBS);
        fs::create_directories(root / "roll/DCIM/100APPLE");
        fs::create_directories(root / "local");
        bench_support::writeLargeFile(root / "roll/DCIM/100APPLE" / name, size);
        phone.emplace(root / "roll");
        phone->setTransactionDelay(std::chrono::milliseconds(2));
    }
    ~Bench()
    {
        phone.reset();
        fs::remove_all(root);
    }

    std::shared_ptr<apple::GPhotoCamera> camera() const { return bench_support::layerCamera(*phone); }

    std::uint64_t size;
    fs::path root = fs::temp_directory_path() / ("tovarindo-bench-roll-copy-" + std::to_string(::getpid()));
    std::optional<sim::IPhoneCamera> phone;
};

Bench *bench = nullptr;

template <class Copy>
void measure(benchmark::State &state, Copy copy)
{
    bench_support::measureLargeCopies(state, bench->root / "local" / name, bench->size, copy);
}

void BM_CameraLayerDownload(benchmark::State &state)
{
    const std::shared_ptr<apple::AppleBackend> backend = blockOn(apple::AppleBackend::open(bench->camera()));
    std::optional<device::RemoteItem> video;
    for (const auto &top : blockOn(backend->list(1, device::rootFolderID)))
        for (const auto &inside : blockOn(backend->list(1, top.id)))
            for (const auto &item : blockOn(backend->list(1, inside.id)))
                if (item.name == QLatin1String(name))
                    video = item;
    if (!video)
        state.SkipWithError("the camera does not list the video");
    measure(state, [&backend, &video](const fs::path &to) {
        try {
            blockOn(backend->download(*video, QString::fromStdString(to.string()), {}));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "failed: %s\n", error.what());
            return false;
        }
        return true;
    });
    backend->close();
    QCoreApplication::processEvents();
    apple::GPhotoCamera::worker().runAndWait(std::chrono::seconds(30), [] {});
}

void BM_LibgphotoPieces(benchmark::State &state)
{
    bench_support::GPhotoSession session(bench->camera()->portPath().toLatin1());
    std::vector<char> buffer(std::size_t(apple::GPhotoCamera::downloadChunk));
    measure(state, [&session, &buffer](const fs::path &to) {
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool whole = fd >= 0;
        for (std::uint64_t done = 0; whole && done < bench->size;) {
            std::uint64_t got = std::min<std::uint64_t>(buffer.size(), bench->size - done);
            whole = gp_camera_file_read(session.camera, folder, name, GP_FILE_TYPE_NORMAL, done,
                                        buffer.data(), &got, session.context) >= GP_OK &&
                    got > 0 && ::write(fd, buffer.data(), got) == ssize_t(got);
            done += got;
        }
        if (fd >= 0)
            ::close(fd);
        return whole;
    });
}

void BM_LibgphotoWhole(benchmark::State &state)
{
    bench_support::GPhotoSession session(bench->camera()->portPath().toLatin1());
    measure(state, [&session](const fs::path &to) {
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        CameraFile *file = nullptr;
        if (fd < 0)
            return false;
        if (gp_file_new_from_fd(&file, fd) < GP_OK) { // which owns the descriptor from now on
            ::close(fd);
            return false;
        }
        const int result =
            gp_camera_file_get(session.camera, folder, name, GP_FILE_TYPE_NORMAL, file, session.context);
        gp_file_unref(file);
        return result >= GP_OK;
    });
}

void perCopy(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}
BENCHMARK(BM_CameraLayerDownload)->Apply(perCopy);
BENCHMARK(BM_LibgphotoPieces)->Apply(perCopy);
BENCHMARK(BM_LibgphotoWhole)->Apply(perCopy);

const rounds::Ratio layer("large camera-roll copy, layer / bare pieces", "BM_CameraLayerDownload",
                          "BM_LibgphotoPieces", rounds::Measure::counter("bytes_per_second"));

} // namespace

int main(int argc, char **argv)
{
    return bench_support::runWithSharedSetUp(argc, argv, bench);
}
