#pragma once

#include "RemoteItem.h"
#include "WritableFile.h"

#include <QList>
#include <exception>
#include <functional>

namespace device {

// One file of a batch of downloads: the phone's item and the file it goes into.
struct DownloadRequest
{
    RemoteItem item;
    WritableFile file;
};

// The progress of file `index` of a batch, on the thread that moves the bytes: (index, bytes
// done, bytes in total) -> go on. Answering false stops that file, which then fails with
// DeviceError::cancelled.
using BatchProgress = std::function<bool(qsizetype index, quint64 done, quint64 total)>;

// Told once per file of a batch, in order, on the thread that moves the bytes, whether the file
// was written (a null error) or why not: -> go on with the next file. The files after a false
// answer are left alone and not told of.
using BatchOutcome = std::function<bool(qsizetype index, std::exception_ptr error)>;

// Runs a batch on the calling thread, as a worker's job does: `write` writes one file with its
// progress function and throws its failure.
void downloadEach(
    const QList<DownloadRequest> &files, const BatchProgress &progress, const BatchOutcome &outcome,
    const std::function<void(const DownloadRequest &, const std::function<bool(quint64, quint64)> &)> &write);

} // namespace device
