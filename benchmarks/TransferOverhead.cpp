// The transfer engine's own cost per file: a copy of 2,000 small files from a phone that
// answers at once, so what is measured is the engine (planning, part files, moves into place,
// attributes, progress, bookkeeping) and the file system beneath it.
#include "FinishJobs.h"
#include "device/DeviceError.h"
#include "runtime/Spawn.h"
#include "transfer/TransferManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Each benchmark round hands the transfer manager one folder from an in-memory phone, waits for
// the jobs to finish, then deletes the copy while the clock is stopped. The phone lists a fixed
// set of items built once in its constructor, and its download writes a constant block straight to
// the path it is given. The requests a copy has no need of return nothing or throw.
constexpr int fileCount = 2000;

// One folder of small files, served inline on the main thread without any waiting.
class InstantPhone final : public device::DeviceBackend
{
public:
    InstantPhone()
    {
        // Ids run from 1 to 2,000, below folderID, so no file shares the folder's id; a fileCount
        // of 50,000 or more would break that. The size of 64 has to match the block that download
        // writes.
        for (int i = 0; i < fileCount; ++i)
            m_files << device::RemoteItem(quint32(i + 1), 1, folderID, QStringLiteral("IMG_%1.JPG").arg(i),
                                          64, QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC), false);
    }
    static constexpr quint32 folderID = 50000;
    device::RemoteItem folder() const
    {
        return device::RemoteItem(folderID, 1, device::rootFolderID, QStringLiteral("DCIM"), 0, std::nullopt,
                                  true);
    }

    QString name() const override { return QStringLiteral("Instant"); }
    int vendorID() const override { return 0; }
    int productID() const override { return 0; }
    device::DeviceKind kind() const override { return device::DeviceKind::android; }
    runtime::Task<QList<device::StorageInfo>> storages() override { co_return QList<device::StorageInfo>(); }
    runtime::Task<QList<device::RemoteItem>> list(quint32, quint32 parent) override
    {
        co_return parent == folderID ? m_files : QList<device::RemoteItem>();
    }
    runtime::Task<void> download(device::RemoteItem item, QString to,
                                 device::ProgressFunction progress) override
    {
        static const QByteArray data(64, 'x');
        const int fd =
            ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // A short write counts as a failure too, and the descriptor is closed before the throw
        // only if the open succeeded.
        if (fd < 0 || ::write(fd, data.constData(), size_t(data.size())) != data.size()) {
            if (fd >= 0)
                ::close(fd);
            throw device::DeviceError::failed(QStringLiteral("Can't write."));
        }
        ::close(fd);
        progress(item.size, item.size);
        co_return;
    }
    runtime::Task<device::RemoteItem> upload(QString, QString, quint64, quint32, quint32,
                                             device::ProgressFunction) override
    {
        // The co_return after the throw is never reached, but it makes this a coroutine; without
        // it the exception would leave the call itself before a Task existed.
        throw device::DeviceError::failed(QStringLiteral("Not here."));
        co_return folder();
    }
    runtime::Task<device::RemoteItem> createFolder(QString, quint32, quint32) override
    {
        throw device::DeviceError::failed(QStringLiteral("Not here."));
        co_return folder();
    }
    runtime::Task<void> rename(device::RemoteItem, QString) override { co_return; }
    runtime::Task<void> delete_(device::RemoteItem) override { co_return; }
    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem) override
    {
        co_return std::nullopt;
    }
    void close() override {}

private:
    QList<device::RemoteItem> m_files;
};

// The counter turns files per second upside down: 10 rounds in 5 s are 20,000 files, or 4,000 a
// second, reported as 0.00025 s each.
void BM_CopySmallFiles(benchmark::State &state)
{
    auto phone = std::make_shared<InstantPhone>();
    QTemporaryDir scratch;
    // Declared after the scratch folder, so it is destroyed first, while the folder still exists.
    transfer::TransferManager manager;
    int round = 0;
    for (auto _ : state) {
        // A new numbered folder each round keeps a copy from meeting files of an earlier one.
        const QString destination = scratch.filePath(QString::number(round++));
        manager.copy({phone->folder()}, phone, destination);
        const bool finished = bench_support::finishJobs(manager);
        state.PauseTiming();
        if (!finished)
            state.SkipWithError("the copy did not finish cleanly");
        QDir(destination).removeRecursively();
        state.ResumeTiming();
    }
    // Seconds per file.
    state.counters["per_file"] = benchmark::Counter(fileCount, benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
    manager.cancel();
}
BENCHMARK(BM_CopySmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
