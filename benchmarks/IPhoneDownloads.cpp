// A large download from the simulated iPhone, side by side in one run: the project's copy through
// the transfer engine (a copy job on the iPhone backend), AFCClient::download alone on the "iOS"
// worker as the backend runs it, and a bare libimobiledevice loop of afc_file_read in chunks of
// the same size, each written to a file, on a connection of its own. The project's sides share
// one connection for the whole run, as the application does. Counters: page faults per MB of
// this process and of the simulator's. TOVARINDO_BENCH_MB sets the file's size (256 MB unless
// given).
#include "BlockOn.h"
#include "FinishJobs.h"
#include "IPhoneSimulator.h"
#include "LargeCopies.h"
#include "Rounds.h"
#include "SharedSetUp.h"
#include "apple/AFCClient.h"
#include "apple/IOSBackend.h"
#include "apple/IOSConnection.h"
#include "runtime/Spawn.h"
#include "transfer/TransferManager.h"

#include <QCoreApplication>
#include <QFile>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t chunkSize = 524288; // AFCClient's own
const char *const devicePath = "/big.bin";

using bench_support::blockOn;

// One simulated iPhone with one large file, opened once by the project (a backend on the
// connection) and once by a bare libimobiledevice AFC client.
struct Bench
{
    Bench() : size(bench_support::largeCopySize())
    {
        root = fs::temp_directory_path() / ("tovarindo-iphone-download-" + std::to_string(::getpid()));
        fs::create_directories(root);
        bench_support::writeLargeFile(QFile::encodeName(iphone.mediaPath()).toStdString() + devicePath, size);

        const apple::IOSConnection::Opening opening = apple::IOSConnection::open();
        if (!opening.connection)
            throw std::runtime_error("the simulated iPhone did not open");
        connection = opening.connection;
        backend = apple::IOSBackend::make(connection, nullptr, device::DeviceWorker::ios(), QString());
        backend->leftoversRemoved().wait();
        for (const auto &item :
             blockOn(backend->list(apple::IOSBackend::mediaStorageID, device::rootFolderID))) {
            if (item.name == QLatin1String("big.bin"))
                big.emplace(item);
        }
        if (!big)
            throw std::runtime_error("the simulated iPhone does not list the file");

        if (idevice_new_with_options(&bareDevice, nullptr, IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS ||
            afc_client_start_service(bareDevice, &bare, "bench") != AFC_E_SUCCESS)
            throw std::runtime_error("no bare AFC client");
    }
    ~Bench()
    {
        afc_client_free(bare);
        idevice_free(bareDevice);
        backend->close();
        fs::remove_all(root);
    }

    std::uint64_t size;
    testing_support::IPhoneSimulator iphone;
    fs::path root;
    std::shared_ptr<apple::IOSConnection> connection;
    std::shared_ptr<apple::IOSBackend> backend;
    std::optional<device::RemoteItem> big;
    idevice_t bareDevice = nullptr;
    afc_client_t bare = nullptr;
};

Bench *bench = nullptr;

// One copy per iteration into the local folder; the simulator's page faults are counted too.
template <class Copy>
void measure(benchmark::State &state, Copy copy)
{
    bench_support::measureLargeCopies(state, bench->root / "big.bin", bench->size, copy,
                                      bench->iphone.processId());
}

void BM_DownloadThroughEngine(benchmark::State &state)
{
    transfer::TransferManager manager;
    measure(state, [&manager](const fs::path &to) {
        manager.copy({*bench->big}, bench->backend, QString::fromStdString(to.parent_path().string()));
        return bench_support::finishJobs(manager);
    });
}

void BM_DownloadAFCClient(benchmark::State &state)
{
    measure(state, [](const fs::path &to) {
        auto job = [to = QString::fromStdString(to.string())] {
            bench->connection->media()->download(QString::fromLatin1(devicePath), to, bench->size, {});
        };
        try {
            blockOn(device::DeviceWorker::ios().run(device::Priority::urgent, std::move(job)));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "failed: %s\n", error.what());
            return false;
        }
        return true;
    });
}

void BM_DownloadBareAfcFileRead(benchmark::State &state)
{
    std::vector<char> buffer(chunkSize);
    measure(state, [&buffer](const fs::path &to) {
        std::uint64_t handle = 0;
        if (afc_file_open(bench->bare, devicePath, AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS)
            return false;
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool whole = fd >= 0;
        for (std::uint32_t got = 0; whole;) {
            if (afc_file_read(bench->bare, handle, buffer.data(), chunkSize, &got) != AFC_E_SUCCESS) {
                whole = false;
            } else if (got == 0) {
                break;
            } else {
                whole = ::write(fd, buffer.data(), got) == ssize_t(got);
            }
        }
        afc_file_close(bench->bare, handle);
        if (fd >= 0)
            ::close(fd);
        return whole;
    });
}

void perCopy(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);
}
BENCHMARK(BM_DownloadThroughEngine)->Apply(perCopy);
BENCHMARK(BM_DownloadAFCClient)->Apply(perCopy);
BENCHMARK(BM_DownloadBareAfcFileRead)->Apply(perCopy);

// Speeds over the bare loop's.
const rounds::Ratio engine("large download, engine / bare afc_file_read", "BM_DownloadThroughEngine",
                           "BM_DownloadBareAfcFileRead", rounds::Measure::counter("bytes_per_second"));
const rounds::Ratio client("large download, AFCClient / bare afc_file_read", "BM_DownloadAFCClient",
                           "BM_DownloadBareAfcFileRead", rounds::Measure::counter("bytes_per_second"));

} // namespace

int main(int argc, char **argv)
{
    return bench_support::runWithSharedSetUp(argc, argv, bench);
}
