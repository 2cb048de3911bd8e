// Many small uploads to the simulated iPhone through the iPhone backend, with the record of
// partial uploads kept in a folder (as the app keeps it) and kept nowhere, side by side in one
// run: what the record costs a copy of many small files. Each upload is one urgent job awaited in
// turn, as a copy job sends them. Counters: seconds per file; the CPU column is this process's
// (the simulated iPhone runs in a process of its own). TOVARINDO_BENCH_FILES sets the number of
// files (2,000 by default).
#include "BlockOn.h"
#include "IPhoneSimulator.h"
#include "Rounds.h"
#include "SharedSetUp.h"
#include "apple/IOSBackend.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t fileSize = 4096;

int fileCount()
{
    const int n = qEnvironmentVariableIntValue("TOVARINDO_BENCH_FILES");
    return n > 0 ? n : 2000;
}

using bench_support::blockOn;

// One simulated iPhone for the whole run, N files of 4 KiB on this computer, and a folder for
// the record.
struct Bench
{
    Bench() : count(fileCount())
    {
        root = fs::temp_directory_path() / ("tovarindo-iphone-uploads-" + std::to_string(::getpid()));
        fs::create_directories(root / "local");
        for (int i = 0; i < count; ++i) {
            const fs::path path = root / "local" / ("IMG_" + std::to_string(100000 + i) + ".jpg");
            std::ofstream(path, std::ios::binary) << std::string(fileSize, char('a' + i % 26));
            sources << QString::fromStdString(path.string());
        }
        records = QString::fromStdString((root / "state/partial-uploads").string());
    }
    ~Bench() { fs::remove_all(root); }

    int count;
    fs::path root;
    QStringList sources;
    QString records;
    testing_support::IPhoneSimulator iphone;
    int made = 0;
};

Bench *bench = nullptr;

// Opens the phone with the record in `records`, then uploads every file into a fresh folder per
// iteration; the opening and the folder are outside the timing.
void measure(benchmark::State &state, const QString &records)
{
    const apple::IOSConnection::Opening opening = apple::IOSConnection::open();
    if (!opening.connection) {
        state.SkipWithError("the simulated iPhone did not open");
        return;
    }
    const auto backend =
        apple::IOSBackend::make(opening.connection, nullptr, device::DeviceWorker::ios(), records);
    backend->leftoversRemoved().wait();
    for (auto _ : state) {
        state.PauseTiming();
        const device::RemoteItem folder =
            blockOn(backend->createFolder(QStringLiteral("up%1").arg(++bench->made),
                                          apple::IOSBackend::mediaStorageID, device::rootFolderID));
        state.ResumeTiming();
        try {
            for (int i = 0; i < bench->count; ++i) {
                const QString &source = bench->sources[i];
                blockOn(backend->upload(source, source.section(QLatin1Char('/'), -1), fileSize,
                                        apple::IOSBackend::mediaStorageID, folder.id, {}));
            }
        } catch (const std::exception &error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    backend->close();
    state.counters["per_file"] = benchmark::Counter(
        double(bench->count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_UploadsRecordInAFolder(benchmark::State &state)
{
    measure(state, bench->records);
}

void BM_UploadsRecordNowhere(benchmark::State &state)
{
    measure(state, QString());
}

void perRun(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);
}
BENCHMARK(BM_UploadsRecordInAFolder)->Apply(perRun);
BENCHMARK(BM_UploadsRecordNowhere)->Apply(perRun);

const rounds::Ratio time("4 KiB uploads, time, record in a folder / nowhere", "BM_UploadsRecordInAFolder",
                         "BM_UploadsRecordNowhere", rounds::Measure::realTime());
const rounds::Ratio cpu("4 KiB uploads, CPU, record in a folder / nowhere", "BM_UploadsRecordInAFolder",
                        "BM_UploadsRecordNowhere", rounds::Measure::cpuTime());

} // namespace

int main(int argc, char **argv)
{
    return bench_support::runWithSharedSetUp(argc, argv, bench);
}
