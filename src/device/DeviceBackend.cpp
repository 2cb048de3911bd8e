/*
 * Holds the default transfers of a backend: a refusal to write into an open file, and two loops
 * that run a batch file by file. Both loops give `outcome` each attempted file's error, null on
 * success, and end when it answers false. One loop awaits its downloads, the other calls a
 * blocking function.
 */
#include "DeviceBackend.h"

#include "DeviceError.h"

namespace device {

runtime::Task<void> DeviceBackend::download(RemoteItem, WritableFile, ProgressFunction)
{
    throw DeviceError::failed(QStringLiteral("This phone can't write into an open file."));
    // Never reached, but it makes this a coroutine, so the error travels in the task.
    co_return;
}

runtime::Task<void> DeviceBackend::downloadBatch(QList<DownloadRequest> files, BatchProgress progress,
                                                 BatchOutcome outcome)
{
    for (qsizetype i = 0; i < files.size(); ++i) {
        auto fileProgress = [progress, i](quint64 done, quint64 total) { return progress(i, done, total); };
        std::exception_ptr error;
        try {
            co_await download(files[i].item, files[i].file, std::move(fileProgress));
        } catch (...) {
            error = std::current_exception();
        }
        // A cancellation arrives here like any other error, so `outcome` alone decides whether the
        // next file starts.
        if (!outcome(i, error))
            break;
    }
}

void downloadEach(
    const QList<DownloadRequest> &files, const BatchProgress &progress, const BatchOutcome &outcome,
    const std::function<void(const DownloadRequest &, const std::function<bool(quint64, quint64)> &)> &write)
{
    for (qsizetype i = 0; i < files.size(); ++i) {
        const ProgressFunction fileProgress = [&progress, i](quint64 done, quint64 total) {
            return progress(i, done, total);
        };
        std::exception_ptr error;
        try {
            write(files[i], fileProgress);
        } catch (...) {
            error = std::current_exception();
        }
        if (!outcome(i, error))
            return;
    }
}

} // namespace device
