// Many small files both ways against the simulated phone, side by side in one run: the project
// through TransferManager, bare libmtp (what every libmtp-based tool pays: LIBMTP_Get_File_To_File,
// LIBMTP_Send_File_From_File) and the protocol's floor through libmtp's PTP layer (GetObject alone;
// SendObjectInfo and SendObject). The argument is the phone's time per transaction in
// microseconds: 2000 as a USB 2 phone takes, 0 for the CPU per file. Counters: seconds per file
// and transactions per file as the phone counted them; the CPU column is the whole process's (the
// simulated phone's share included, the same for all three). TOVARINDO_BENCH_FILES sets the
// number of files (10,000 by default).
#include "AndroidPhone.h"
#include "BlockOn.h"
#include "FinishJobs.h"
#include "Rounds.h"
#include "SharedSetUp.h"
#include "device/MTPBackend.h"
#include "runtime/Spawn.h"
#include "transfer/TransferManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libmtp.h>
#include <ptp.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// `writeFile` gives each file this length, and both upload loops that call libmtp directly
// announce it to the phone, so the two must stay equal.
constexpr std::size_t fileSize = 1024;

// Unset, zero, negative or non-numeric values all give the default.
int fileCount()
{
    const int n = qEnvironmentVariableIntValue("TOVARINDO_BENCH_FILES");
    return n > 0 ? n : 10000;
}

using bench_support::blockOn;
using bench_support::finishJobs;

runtime::Task<device::MTPBackend::Detection> detect()
{
    auto job = [] { return device::MTPBackend::detect(false); };
    co_return co_await device::DeviceWorker::mtp().run(device::Priority::urgent, std::move(job));
}

// Counting from 100000 keeps the names equally long, so they sort in number order up to 900,000
// files. The upload benchmarks rely on `sources[i]` having the name this gives for `i`.
std::string fileName(int i)
{
    return "IMG_" + std::to_string(100000 + i) + ".jpg";
}

// Fills the file with one letter chosen by its number: file 0 holds 1024 times 'a', file 27 holds
// 'b'.
void writeFile(const fs::path &path, int i)
{
    std::string data(fileSize, char('a' + i % 26));
    std::ofstream(path, std::ios::binary) << data;
}

// One phone for the whole run with N small files in "Many", the same N files on this computer,
// a backend on the phone and a bare libmtp device on the same phone.
struct Bench
{
    Bench() : count(fileCount())
    {
        // The process id keeps the folders of two runs at the same time apart.
        root = fs::temp_directory_path() / ("tovarindo-small-" + std::to_string(::getpid()));
        fs::create_directories(root / "phone/Many");
        fs::create_directories(root / "local/src");
        for (int i = 0; i < count; ++i) {
            writeFile(root / "phone/Many" / fileName(i), i);
            writeFile(root / "local/src" / fileName(i), i);
            sources << QString::fromStdString((root / "local/src" / fileName(i)).string());
        }
        storage = phone.addStorage(root / "phone", "Internal shared storage");

        // If detection yields anything but a backend, `std::get` throws, so no benchmark starts
        // without a phone.
        backend = std::get<std::shared_ptr<device::MTPBackend>>(blockOn(detect()));
        for (const auto &item : blockOn(backend->list(storage, device::rootFolderID))) {
            if (item.name == QLatin1String("Many"))
                many.emplace(item);
        }
        // Kept for the whole run: the two download loops below the project's level take object ids
        // and names from this list, so none of them pays for listing the folder.
        files = blockOn(backend->list(storage, many->id));
        LIBMTP_raw_device_t *raw = nullptr;
        int found = 0;
        LIBMTP_Detect_Raw_Devices(&raw, &found);
        // Opened uncached, libmtp does not read the details of the phone's objects up front, which
        // would take long with thousands of files.
        bare = LIBMTP_Open_Raw_Device_Uncached(&raw[0]);
        // libmtp allocates the array of raw devices and leaves it to the caller to free.
        free(raw);
    }
    ~Bench()
    {
        // Both connections are closed while `phone` still exists, since members are destroyed
        // after this body, and the folder the phone serves is removed only after that.
        LIBMTP_Release_Device(bare);
        backend->close();
        fs::remove_all(root);
    }

    // A fresh folder on this computer for one copy. libmtp forgets what it learnt of the
    // phone's files, as a tool run afresh would.
    fs::path freshLocal()
    {
        for (const auto &item : std::as_const(files))
            ptp_remove_object_from_cache(static_cast<PTPParams *>(bare->params), item.id);
        // Uploads and downloads draw on the same counter, so no two copies in a run get the same
        // folder name.
        auto path = root / "local" / ("down" + std::to_string(++made));
        fs::create_directories(path);
        return path;
    }
    // A fresh empty folder on the phone for one copy.
    device::RemoteItem freshPhoneFolder()
    {
        return blockOn(
            backend->createFolder(QStringLiteral("up%1").arg(++made), storage, device::rootFolderID));
    }

    int count;
    fs::path root;
    sim::AndroidPhone phone;
    std::uint32_t storage = 0;
    std::optional<device::RemoteItem> many;
    QList<device::RemoteItem> files;
    QStringList sources;
    std::shared_ptr<device::MTPBackend> backend;
    LIBMTP_mtpdevice_t *bare = nullptr;
    int made = 0;
};

// Set by `runWithSharedSetUp` just before the rounds and null again after them, so only code
// running inside a benchmark may use it.
Bench *bench = nullptr;

// Runs one copy per iteration, each between set-up and clean-up outside the timing, and sets
// the counters per file.
template <class SetUp, class Copy>
void measure(benchmark::State &state, SetUp setUp, Copy copy)
{
    // The delay also slows the set-up inside the loop, but that is not timed. It goes back to 0 at
    // the end, so it does not carry over to whatever uses the phone next.
    bench->phone.setTransactionDelay(std::chrono::microseconds(state.range(0)));
    std::size_t transactions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto target = setUp();
        // Read after the set-up, because creating a folder on the phone costs transactions that do
        // not belong to the copy.
        const auto before = bench->phone.transactionCount();
        state.ResumeTiming();
        if (!copy(target)) {
            state.SkipWithError("the copy failed");
            // SkipWithError does not leave a range-based loop by itself. The error it records also
            // makes the Keeper mark this benchmark as failed.
            break;
        }
        state.PauseTiming();
        transactions += bench->phone.transactionCount() - before;
        // The timer has to be running again when the loop comes round, as the library stops it
        // itself after the last iteration.
        state.ResumeTiming();
    }
    bench->phone.setTransactionDelay(std::chrono::microseconds(0));
    const double files = double(bench->count);
    // The rate is files per second and kInvert turns it over: 10,000 files in 25 seconds are 400 a
    // second, shown as 0.0025 seconds per file.
    state.counters["per_file"] = benchmark::Counter(files, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
    // Divided by the files here and by the iterations in the library: 30,000 transactions for
    // 10,000 files in one iteration show as 3.
    state.counters["transactions"] =
        benchmark::Counter(double(transactions) / files, benchmark::Counter::kAvgIterations);
}

// Success means that the jobs finished and the new "Many" folder holds exactly as many entries as
// were sent; the contents are not compared. The counting falls within the timed part.
void BM_DownProject(benchmark::State &state)
{
    transfer::TransferManager manager;
    measure(
        state, [] { return bench->freshLocal(); },
        [&manager](const fs::path &into) {
            manager.copy({*bench->many}, bench->backend, QString::fromStdString(into.string()));
            return finishJobs(manager) && std::distance(fs::directory_iterator(into / "Many"),
                                                        fs::directory_iterator()) == bench->count;
        });
}

// Makes one blocking call per file and gives up at the first failure, so a copy counts only when
// each file arrived.
void BM_DownBareLibmtp(benchmark::State &state)
{
    measure(
        state, [] { return bench->freshLocal(); },
        [](const fs::path &into) {
            for (const auto &item : std::as_const(bench->files)) {
                const auto to = into / item.name.toStdString();
                if (LIBMTP_Get_File_To_File(bench->bare, item.id, to.c_str(), nullptr, nullptr) != 0)
                    return false;
            }
            return true;
        });
}

void BM_DownFloor(benchmark::State &state)
{
    // The PTP session beneath the bare libmtp device, so this uses the same connection as
    // BM_DownBareLibmtp without libmtp's own work on top.
    auto *params = static_cast<PTPParams *>(bench->bare->params);
    measure(
        state, [] { return bench->freshLocal(); },
        [params](const fs::path &into) {
            for (const auto &item : std::as_const(bench->files)) {
                const auto to = into / item.name.toStdString();
                const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                // The result is kept until the descriptor is closed, so a failed file does not
                // leave one open.
                const auto rc = ptp_getobject_tofd(params, item.id, fd);
                ::close(fd);
                if (rc != PTP_RC_OK)
                    return false;
            }
            return true;
        });
}

void BM_UpProject(benchmark::State &state)
{
    transfer::TransferManager manager;
    measure(
        state, [] { return bench->freshPhoneFolder(); },
        [&manager](const device::RemoteItem &folder) {
            manager.copyToPhone(bench->sources, bench->backend, bench->storage, folder.id,
                                QStringLiteral("up"), QList<device::RemoteItem>());
            if (!finishJobs(manager))
                return false;
            // The banner is the evidence that all files went up: its text must contain the count
            // as the default locale writes it, such as "10,000" in English. A change to the
            // banner's wording or number format makes this benchmark fail, and the text is then
            // printed to show why.
            const bool whole = manager.banner()->text.contains(QLocale().toString(bench->count));
            if (!whole)
                std::fprintf(stderr, "banner: %s\n", qPrintable(manager.banner()->text));
            return whole;
        });
}

void BM_UpBareLibmtp(benchmark::State &state)
{
    measure(
        state, [] { return bench->freshPhoneFolder(); },
        [](const device::RemoteItem &folder) {
            for (int i = 0; i < bench->count; ++i) {
                auto *file = LIBMTP_new_file_t();
                // LIBMTP_destroy_file_t frees the name together with the structure, so it must be
                // a malloc'd copy and not a pointer into a std::string.
                file->filename = strdup(fileName(i).c_str());
                file->filesize = fileSize;
                file->filetype = LIBMTP_FILETYPE_JPEG;
                file->parent_id = folder.id;
                file->storage_id = bench->storage;
                const int rc = LIBMTP_Send_File_From_File(
                    bench->bare, QFile::encodeName(bench->sources[i]).constData(), file, nullptr, nullptr);
                // Destroyed before the result is looked at, so the early return leaks nothing.
                LIBMTP_destroy_file_t(file);
                if (rc != 0)
                    return false;
            }
            return true;
        });
}

void BM_UpFloor(benchmark::State &state)
{
    auto *params = static_cast<PTPParams *>(bench->bare->params);
    measure(
        state, [] { return bench->freshPhoneFolder(); },
        [params](const device::RemoteItem &folder) {
            for (int i = 0; i < bench->count; ++i) {
                std::string name = fileName(i);
                PTPObjectInfo info{};
                // `info` only borrows this buffer, so `name` has to live until ptp_sendobjectinfo
                // returns; nothing here frees it through `info`.
                info.Filename = name.data();
                info.ObjectCompressedSize = fileSize;
                info.ObjectFormat = PTP_OFC_EXIF_JPEG;
                info.StorageID = bench->storage;
                info.ParentObject = folder.id;
                // The call writes the phone's answer into these three, so they are fresh copies
                // for each file and the shared storage id stays as it was.
                std::uint32_t store = bench->storage, parent = folder.id, handle = 0;
                // PTP ties the data to the announcement before it: SendObject must follow its own
                // SendObjectInfo in the same session, with no other object announced in between.
                if (ptp_sendobjectinfo(params, &store, &parent, &handle, &info) != PTP_RC_OK)
                    return false;
                const int fd = ::open(QFile::encodeName(bench->sources[i]).constData(), O_RDONLY | O_CLOEXEC);
                const auto rc = ptp_sendobject_fromfd(params, fd, fileSize);
                ::close(fd);
                if (rc != PTP_RC_OK)
                    return false;
            }
            return true;
        });
}

// A single iteration is one copy of all the files; repeats come from the rounds instead. The two
// arguments give each benchmark two variants, "/2000" and "/0", and the ratios pair the variants
// that end alike.
void perTransaction(benchmark::internal::Benchmark *b)
{
    // Process CPU: the project's work is spread over the main thread, the worker and the phone.
    b->Arg(2000)
        ->Arg(0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Iterations(1);
}
// The order here is the order of the first round, which later rounds rotate.
BENCHMARK(BM_DownProject)->Apply(perTransaction);
BENCHMARK(BM_DownBareLibmtp)->Apply(perTransaction);
BENCHMARK(BM_DownFloor)->Apply(perTransaction);
BENCHMARK(BM_UpProject)->Apply(perTransaction);
BENCHMARK(BM_UpBareLibmtp)->Apply(perTransaction);
BENCHMARK(BM_UpFloor)->Apply(perTransaction);

// Reads the time of a whole copy, not the per_file counter. Both sides copy the same number of
// files, so the ratio is the same per file.
const rounds::Ratio downBare("down, time per file / bare libmtp", "BM_DownProject", "BM_DownBareLibmtp",
                             rounds::Measure::realTime());
// The simulated phone's share is in both sides and pulls this ratio towards 1: 2 seconds against
// 1, with 4 more of the phone's on each side, reads as 6 / 5 = 1.2 and not 2.
const rounds::Ratio downBareCPU("down, CPU per file / bare libmtp", "BM_DownProject", "BM_DownBareLibmtp",
                                rounds::Measure::cpuTime());
const rounds::Ratio downFloor("down, time per file / the floor", "BM_DownProject", "BM_DownFloor",
                              rounds::Measure::realTime());
const rounds::Ratio upBare("up, time per file / bare libmtp", "BM_UpProject", "BM_UpBareLibmtp",
                           rounds::Measure::realTime());
const rounds::Ratio upBareCPU("up, CPU per file / bare libmtp", "BM_UpProject", "BM_UpBareLibmtp",
                              rounds::Measure::cpuTime());
const rounds::Ratio upFloor("up, time per file / the floor", "BM_UpProject", "BM_UpFloor",
                            rounds::Measure::realTime());

} // namespace

// The Bench is built before the command line reaches the library, so even a run that only lists
// the benchmarks first writes both sets of files and connects to the phone.
int main(int argc, char **argv)
{
    return bench_support::runWithSharedSetUp(argc, argv, bench);
}
