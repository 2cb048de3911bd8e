// Listings and a large copy through libmtp against the simulated phone, which answers every PTP
// transaction 2 ms late, as a real phone does. The "transactions" counter is per listing;
// "kept_B_per_item" is the memory a listing's items hold; "faults_per_MB" counts the page faults
// of a copy (the simulated phone's share included, the same on both sides).
#include "AndroidPhone.h"
#include "BlockOn.h"
#include "LargeCopies.h"
#include "PtpCodes.h"
#include "Rounds.h"
#include "SharedSetUp.h"
#include "device/MTPBackend.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <libmtp.h>
#include <malloc.h>
#include <ptp.h>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t bigFileSize = 1ull << 30;
// The items of the listed folder: TOVARINDO_BENCH_ITEMS, 10,000 unless given.
const int folderSize = [] {
    const int n = qEnvironmentVariableIntValue("TOVARINDO_BENCH_ITEMS");
    return n > 0 ? n : 10000;
}();

using bench_support::blockOn;

runtime::Task<device::MTPBackend::Detection> detect()
{
    auto job = [] { return device::MTPBackend::detect(false); };
    co_return co_await device::DeviceWorker::mtp().run(device::Priority::urgent, std::move(job));
}

// One phone for the whole run, a backend on it, and a bare libmtp device on the same phone.
struct Bench
{
    Bench()
    {
        root = fs::temp_directory_path() / ("tovarindo-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / "phone/Many");
        for (int i = 0; i < folderSize; ++i)
            std::ofstream(root / "phone/Many" / ("IMG_" + std::to_string(i) + ".jpg")) << i;
        std::ofstream(root / "phone/big.bin").close();
        fs::resize_file(root / "phone/big.bin", bigFileSize);
        storage = phone.addStorage(root / "phone", "Internal shared storage");
        phone.setTransactionDelay(std::chrono::milliseconds(2));

        backend = std::get<std::shared_ptr<device::MTPBackend>>(blockOn(detect()));
        for (const auto &item : blockOn(backend->list(storage, device::rootFolderID))) {
            if (item.name == QLatin1String("Many"))
                many = item.id;
            if (item.name == QLatin1String("big.bin"))
                big.emplace(item);
        }
        LIBMTP_raw_device_t *raw = nullptr;
        int count = 0;
        LIBMTP_Detect_Raw_Devices(&raw, &count);
        bare = LIBMTP_Open_Raw_Device_Uncached(&raw[0]);
        free(raw);
        // A process's first large copy runs at a third of the speed of the later ones, whichever
        // side makes it, so one untimed copy comes first.
        const fs::path warmUp = root / "warm-up.bin";
        LIBMTP_Get_File_To_File(bare, big->id, warmUp.c_str(), nullptr, nullptr);
        fs::remove(warmUp);
    }
    ~Bench()
    {
        LIBMTP_Release_Device(bare);
        backend->close();
        fs::remove_all(root);
    }

    fs::path root;
    sim::AndroidPhone phone;
    std::uint32_t storage = 0;
    std::uint32_t many = 0;
    std::optional<device::RemoteItem> big;
    std::shared_ptr<device::MTPBackend> backend;
    LIBMTP_mtpdevice_t *bare = nullptr;
};

Bench *bench = nullptr;

// The heap a listing keeps, per item: the list's array and every string block that no item
// before it holds (the kinds are shared by the items of one type).
double keptBytesPerItem(const QList<device::RemoteItem> &items)
{
    std::set<const void *> counted;
    std::size_t bytes = 0;
    const auto block = [&](const void *pointer) {
        if (pointer && counted.insert(pointer).second)
            bytes += malloc_usable_size(const_cast<void *>(pointer));
    };
    bytes += std::size_t(items.capacity()) * sizeof(device::RemoteItem);
    for (const auto &item : items) {
        block(const_cast<QString &>(item.name).data_ptr().d_ptr());
        block(const_cast<QString &>(item.kind).data_ptr().d_ptr());
    }
    return items.isEmpty() ? 0.0 : double(bytes) / double(items.size());
}

// The backend's listing of the 10,000-file folder: the quick listing.
void BM_QuickListing(benchmark::State &state)
{
    auto before = bench->phone.transactionCount();
    double kept = 0;
    for (auto _ : state) {
        auto items = blockOn(bench->backend->list(bench->storage, bench->many));
        if (items.size() != folderSize)
            state.SkipWithError("wrong item count");
        state.PauseTiming();
        kept = keptBytesPerItem(items);
        state.ResumeTiming();
    }
    state.counters["transactions"] = benchmark::Counter(double(bench->phone.transactionCount() - before),
                                                        benchmark::Counter::kAvgIterations);
    state.counters["kept_B_per_item"] = kept;
}
BENCHMARK(BM_QuickListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same five transactions on a bare libmtp device, without building items: the phone's and
// libmtp's share of the quick listing.
void BM_BareQuickListing(benchmark::State &state)
{
    auto *params = static_cast<PTPParams *>(bench->bare->params);
    for (auto _ : state) {
        PTPObjectHandles handles{};
        ptp_getobjecthandles(params, bench->storage, 0, bench->many, &handles);
        free(handles.Handler);
        for (std::uint32_t code : {0xDC07u, 0xDC02u, 0xDC04u, 0xDC09u}) {
            MTPProperties *props = nullptr;
            int count = 0;
            ptp_mtp_getobjectproplist_generic(params, bench->many, 0, code, 0, 1, &props, &count);
            ptp_destroy_object_prop_list(props, count);
        }
    }
}
BENCHMARK(BM_BareQuickListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackendDownload(benchmark::State &state)
{
    bench_support::measureLargeCopies(state, bench->root / "copy.bin", bigFileSize, [](const fs::path &to) {
        blockOn(bench->backend->download(*bench->big, QString::fromStdString(to.string()),
                                         [](quint64, quint64) { return true; }));
        return true;
    });
}
BENCHMARK(BM_BackendDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareGetFileToFile(benchmark::State &state)
{
    bench_support::measureLargeCopies(state, bench->root / "copy.bin", bigFileSize, [](const fs::path &to) {
        return LIBMTP_Get_File_To_File(bench->bare, bench->big->id, to.c_str(), nullptr, nullptr) == 0;
    });
}
BENCHMARK(BM_BareGetFileToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// libmtp's item-by-item listing of the same folder, the backend's fallback. libmtp keeps what it
// learnt of each object while the device is open, so every iteration opens the phone afresh. Its
// release closes the phone's one session under the other devices too, so this runs last.
void BM_ItemByItemListing(benchmark::State &state)
{
    std::size_t transactions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LIBMTP_raw_device_t *raw = nullptr;
        int count = 0;
        LIBMTP_Detect_Raw_Devices(&raw, &count);
        auto *device = LIBMTP_Open_Raw_Device_Uncached(&raw[0]);
        free(raw);
        auto before = bench->phone.transactionCount();
        state.ResumeTiming();
        int items = 0;
        for (auto *file = LIBMTP_Get_Files_And_Folders(device, bench->storage, bench->many); file;) {
            auto *next = file->next;
            LIBMTP_destroy_file_t(file);
            file = next;
            ++items;
        }
        state.PauseTiming();
        transactions += bench->phone.transactionCount() - before;
        if (items != folderSize)
            state.SkipWithError("wrong item count");
        LIBMTP_Release_Device(device);
        state.ResumeTiming();
    }
    state.counters["transactions"] =
        benchmark::Counter(double(transactions), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ItemByItemListing)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
const rounds::RunLast itemByItemLast("BM_ItemByItemListing");

const rounds::Ratio listing("quick listing / the bare calls", "BM_QuickListing", "BM_BareQuickListing",
                            rounds::Measure::realTime());
const rounds::Ratio download("large download, speed / bare libmtp", "BM_BackendDownload",
                             "BM_BareGetFileToFile", rounds::Measure::counter("bytes_per_second"));

} // namespace

int main(int argc, char **argv)
{
    return bench_support::runWithSharedSetUp(argc, argv, bench);
}
