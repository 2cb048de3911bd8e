#pragma once

#include "DeviceKind.h"
#include "DownloadRequest.h"
#include "RemoteItem.h"
#include "StorageInfo.h"
#include "runtime/Task.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace device {

// (bytes done, bytes in total) -> go on. Called on the thread that moves the bytes; answering
// false stops the transfer, which then fails with DeviceError::cancelled.
using ProgressFunction = std::function<bool(quint64 done, quint64 total)>;

// The one way above the device layer reaches an open phone. Backends are shared objects
// (std::shared_ptr) and are open from construction until close().
//
// Rules every backend keeps:
// - `parent` 0xFFFFFFFF is the root of `storage`; any other parent is a folder id the same
//   backend listed or created. Listed items at the root carry parentID 0xFFFFFFFF, or 0 from MTP.
// - Item ids stay the same for the same item while the backend is open, are unique across
//   its storages, and are never 0xFFFFFFFF.
// - An empty storage list means the phone shows none yet (locked); callers retry.
// - Transfers stop only through their progress function; cancelling the calling task stops a
//   worker job only before it starts (runtime::CancellationError).
// - Errors are DeviceError; the demo backend also throws FileError for failures on this
//   computer.
// - A folder may refuse delete_ while it has children; createFolder makes one folder only.
// - thumbnail gives encoded image data or none; callers treat a failure as none, and do not
//   remember a cancellation (runtime::CancellationError: the picture was dropped unmade).
// - close() never waits longer than the backend's limit and may be called more than once;
//   afterwards the MTP and iPhone backends fail every operation with disconnected.
// Operations are called from the main thread; the work runs where the backend decides.
class DeviceBackend
{
public:
    virtual ~DeviceBackend() = default;

    virtual QString name() const = 0;
    // USB ids by which an unplug is noticed; 0 when the backend has none.
    virtual int vendorID() const = 0;
    virtual int productID() const = 0;
    // The USB serial number of the device as the bus lists it; empty when not known. With the
    // ids it tells one of two identical phones from the other.
    virtual QString usbSerial() const { return {}; }
    virtual DeviceKind kind() const = 0;

    virtual runtime::Task<QList<StorageInfo>> storages() = 0;
    virtual runtime::Task<QList<RemoteItem>> list(quint32 storage, quint32 parent) = 0;
    // Writes the whole file at exactly `to`, in a folder that exists.
    virtual runtime::Task<void> download(RemoteItem item, QString to, ProgressFunction progress) = 0;
    // Whether the two calls below can write `item` into an open file; where not (the camera
    // layer names its files itself), callers use the download by path.
    virtual bool writesIntoFiles(const RemoteItem &) const { return false; }
    // Writes the whole file into `file`, from its start.
    virtual runtime::Task<void> download(RemoteItem item, WritableFile file, ProgressFunction progress);
    // Writes several files, one after another, telling `outcome` of each: a failed file does not
    // stop the rest, `outcome` may stop between any two. Backends that run their work on a worker
    // run the whole batch as one job, so that the hand-off is paid once.
    virtual runtime::Task<void> downloadBatch(QList<DownloadRequest> files, BatchProgress progress,
                                              BatchOutcome outcome);
    virtual runtime::Task<RemoteItem> upload(QString source, QString name, quint64 size, quint32 storage,
                                             quint32 parent, ProgressFunction progress) = 0;
    virtual runtime::Task<RemoteItem> createFolder(QString name, quint32 storage, quint32 parent) = 0;
    virtual runtime::Task<void> rename(RemoteItem item, QString to) = 0;
    virtual runtime::Task<void> delete_(RemoteItem item) = 0;
    virtual runtime::Task<std::optional<QByteArray>> thumbnail(RemoteItem item) = 0;
    // Whether thumbnail() gives JPEG pictures made on this computer (by the thumbnail helpers, or
    // from this computer's own files); where not, its bytes are the phone's own, which only the
    // thumbnail helpers decode.
    virtual bool makesThumbnailsHere() const { return false; }
    // Whether its pictures are decoded by the thumbnail helpers: a phone's are, so its opening
    // readies them and its closing ends them.
    virtual bool usesThumbnailHelpers() const { return true; }
    virtual void close() = 0;
};

} // namespace device
