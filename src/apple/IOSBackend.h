#pragma once

#include "AFCClient.h"
#include "IOSConnection.h"
#include "IPAPackage.h"
#include "PartialUploads.h"
#include "SharedApp.h"
#include "device/CancelToken.h"
#include "device/DeviceBackend.h"
#include "device/DeviceWorker.h"
#include "device/MediaSource.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace apple {

class AppleBackend;

// An iPhone or iPad opened through an IOSConnection, as a backend with these storages:
// - 1, "Camera Roll": through the camera-roll backend when one was opened for the device (copy
//   and delete), else read over AFC under "/DCIM" (copy only);
// - 2, "{class} Storage": the media partition from its root, with its capacity and free space;
// - from 100, one per app that shares files, its "/Documents" over house_arrest, sorted by name.
//   An app keeps its storage id as long as every reading of the app list finds it.
//
// An upload, and a package staged for an install, is written under a hidden partial name
// (device::partName) and renamed once whole. Each partial name is recorded (PartialUploads, by UDID
// and storage: the media partition, or an app by its bundle id) before the file is made, and
// forgotten once it is renamed or removed; make() has the device's recorded partials that are
// still files removed in background jobs, one job each, after dropping those of apps that the
// phone's app list no longer holds. Nothing else is ever removed that way: not a name the backend
// did not record, and not what a recorded partial was renamed to (such as the whole copy that a
// cut Replace leaves and names).
//
// Files and folders read over AFC get ids from 1,000,000 upward, one per (storage, path) for the
// backend's life: a rename moves the id to the new path, a delete forgets it. Camera-roll items
// of the camera-roll backend keep that backend's own ids.
//
// Held in a std::shared_ptr (make()). The fixed facts (name, class, version, USB ids, symbol) may
// be read on any thread. Everything else that the backend keeps (ids, paths, the app list) is
// touched only by jobs on its worker, one at a time: the members marked "worker" run only there.
// Listings, copies and changes are urgent jobs; thumbnails background jobs, so they never hold
// up the others. The camera-roll backend is called on the main thread.
class IOSBackend final : public device::DeviceBackend, public std::enable_shared_from_this<IOSBackend>
{
public:
    static constexpr quint32 cameraRollStorageID = 1;
    static constexpr quint32 mediaStorageID = 2;
    static constexpr quint32 firstAppStorageID = 100;
    static constexpr quint32 firstItemID = 1000000;
    static constexpr std::chrono::milliseconds closeTimeout{2000};

    // Thumbnails: the longer side at most this many pixels.
    static constexpr int thumbnailSide = 360;
    // Camera-roll video previews larger than this give no thumbnail.
    static constexpr quint64 largestVideoPreview = 2000000;
    // Images up to this size are read whole; larger ones only as a prefix, for the thumbnail
    // the file embeds.
    static constexpr quint64 largestWholeImage = 8000000;
    static constexpr qint64 imagePrefix = 0x20000;
    // How much of a photo is read to tell where it came from.
    static constexpr qint64 sourcePrefix = 0x10000;

    // Where the device keeps the preview of a camera-roll video, and where packages are staged.
    static inline const QString previewFolder = QStringLiteral("/PhotoData/Metadata");
    static inline const QString stagingFolder = QStringLiteral("/PublicStaging");

    // The backend of an open connection, which it owns from now on, with the camera-roll
    // backend of the same device when one was opened. Main thread. Reads the USB device list
    // (the device whose serial is the UDID without dashes, in any case) and nothing else. The
    // record of partial uploads is kept in `partialsFolder` (nowhere when it is empty).
    static std::shared_ptr<IOSBackend> make(std::shared_ptr<IOSConnection> connection,
                                            std::shared_ptr<AppleBackend> imageCapture = nullptr,
                                            device::DeviceWorker &worker = device::DeviceWorker::ios(),
                                            const QString &partialsFolder = PartialUploads::defaultFolder());

    IOSBackend(const IOSBackend &) = delete;
    IOSBackend &operator=(const IOSBackend &) = delete;

    QString name() const override { return m_name; }
    int vendorID() const override { return m_vendorID; }
    int productID() const override { return m_productID; }
    // The serial of the USB device matched to the connection; empty when none was.
    QString usbSerial() const override { return m_usbSerial; }
    // The device's UDID as usbmux gives it.
    QString udid() const { return m_udid; }
    // Ready once the partial files that earlier sessions left on the device were dealt with: each
    // removed and forgotten, or still recorded where the device could not be asked. Any thread.
    std::shared_future<void> leftoversRemoved() const { return m_leftoversRemoved; }
    device::DeviceKind kind() const override { return device::DeviceKind::apple; }
    // "ipad", "ipodtouch" or "iphone".
    QString symbol() const { return m_symbol; }
    QString deviceClass() const { return m_deviceClass; }
    QString version() const { return m_version; }
    const std::shared_ptr<AppleBackend> &imageCapture() const { return m_imageCapture; }
    device::DeviceWorker &worker() const { return m_worker; }

    // Empty while the camera-roll backend reports the device locked (no device work then);
    // otherwise waits for its catalogue, then lists the storages on the worker. The app list is
    // read from the device only when it is stale; a failure to read it is logged and the apps
    // known before are listed.
    runtime::Task<QList<device::StorageInfo>> storages() override;
    // In the device's order. Symbolic links are never listed; at the root of storage 2 neither
    // are the device's own folders (hiddenRootNames(), and names starting with "com.apple.").
    runtime::Task<QList<device::RemoteItem>> list(quint32 storage, quint32 parent) override;
    runtime::Task<void> download(device::RemoteItem item, QString to,
                                 device::ProgressFunction progress) override;
    // Everything but the camera roll's items while the camera-roll backend serves them (that
    // layer names its files itself) is written into open files, a batch as one worker job.
    bool writesIntoFiles(const device::RemoteItem &item) const override;
    runtime::Task<void> download(device::RemoteItem item, device::WritableFile file,
                                 device::ProgressFunction progress) override;
    runtime::Task<void> downloadBatch(QList<device::DownloadRequest> files, device::BatchProgress progress,
                                      device::BatchOutcome outcome) override;
    // Upload, createFolder and rename are refused on the camera roll; a name that cannot be one
    // path component is refused everywhere.
    runtime::Task<device::RemoteItem> upload(QString source, QString name, quint64 size, quint32 storage,
                                             quint32 parent, device::ProgressFunction progress) override;
    runtime::Task<device::RemoteItem> createFolder(QString name, quint32 storage, quint32 parent) override;
    runtime::Task<void> rename(device::RemoteItem item, QString to) override;
    // On the camera roll only through the camera-roll backend. A folder with contents is refused
    // by the device.
    runtime::Task<void> delete_(device::RemoteItem item) override;
    // A JPEG of at most 360 pixels: of an image (whole up to 8,000,000 bytes, else the thumbnail
    // embedded in its first 0x20000 bytes), or of the preview the device keeps for a camera-roll
    // video; none for anything else. The bytes are read in a background job; the picture is
    // decoded by the thumbnail helpers, not on the worker. A request dropped before a helper took
    // it (the task cancelled, the backend closed) ends with runtime::CancellationError; a failure
    // of its helper that says nothing of the picture, with device::ThumbnailFailure.
    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem item) override;
    bool makesThumbnailsHere() const override { return true; }
    // Closes the camera-roll backend (without waiting) and the connection on the worker, waiting
    // for that at most 2.0 s; the connection closes when the worker reaches the job. Never call it
    // on the worker. From then on every operation fails with DeviceError::disconnected; pictures
    // still waiting for a thumbnail helper are dropped.
    void close() override;

    // Has the device tell of each switch of its passcode lock: `onSwitch` runs on the main thread
    // each time, until close() (IOSConnection::watchLockState, as an urgent job). True only when
    // the watch began with this call; false when one runs already, the device refused, or the
    // backend is closed. Never throws but a cancellation.
    runtime::Task<bool> watchLockState(std::function<void()> onSwitch);

    // Worker. The next storage list reads the app list again.
    void forgetApps();

    // Worker. Where a photo read over AFC came from: camera when its EXIF model names an iPhone,
    // iPad or iPod; else screenshots for a PNG, saved for anything else.
    device::MediaSource source(const device::RemoteItem &item);

    // Worker, as an urgent job (it holds the worker for its whole length). Stages the package in
    // /PublicStaging as an upload is written (a recorded partial name, renamed to the package's
    // staging name once whole), reporting the copy through `progress`; then calls onPercent(0) and has the
    // device install it, passing on the device's percentages (on the worker). While the device
    // works, `progress` is called with (size, size) once a second, and
    // a false answer abandons the install with DeviceError::cancelled. The staged copy is removed
    // whatever the outcome. A successful install makes the app list stale.
    void install(const IPAPackage &package, const device::ProgressFunction &progress,
                 const std::function<void(int)> &onPercent);

    // Why the package cannot be installed on this device (its minimum iOS, or iPad only), in
    // the user's words; none when it may be. Any thread.
    std::optional<QString> compatibilityProblem(const IPAPackage &package) const;

    // The folders of the device's own that the root of storage 2 does not show.
    static const QSet<QString> &hiddenRootNames();

    // The child path of a device folder: no double slash.
    static QString joinPath(const QString &folder, const QString &name);

private:
    struct Node
    {
        quint32 storage;
        QString path;
        bool operator==(const Node &) const = default;
        friend size_t qHash(const Node &node, size_t seed = 0)
        {
            return qHashMulti(seed, node.storage, node.path);
        }
    };
    using Located = std::pair<std::shared_ptr<AFCClient>, QString>;

    IOSBackend(std::shared_ptr<IOSConnection> connection, std::shared_ptr<AppleBackend> imageCapture,
               device::DeviceWorker &worker, const QString &partialsFolder);

    // Worker side.
    QList<device::StorageInfo> storagesNow();
    void refreshApps();
    std::shared_ptr<AFCClient> client(quint32 storage);
    Located folder(quint32 storage, quint32 parent);
    Located locate(const device::RemoteItem &item);
    device::RemoteItem remoteItem(const AFCClient::Entry &entry, const QString &path, quint32 storage,
                                  quint32 parent);
    QList<device::RemoteItem> listNow(quint32 storage, quint32 parent);
    // Copies `source` to `path` through a recorded partial name beside it, renamed once whole.
    void uploadThroughPartial(AFCClient &afc, const QString &storageKey, const QString &source,
                              const QString &path, quint64 size, const device::ProgressFunction &progress);
    device::RemoteItem uploadNow(const QString &source, const QString &name, quint64 size, quint32 storage,
                                 quint32 parent, const device::ProgressFunction &progress);
    device::RemoteItem createFolderNow(const QString &name, quint32 storage, quint32 parent);
    void renameNow(const device::RemoteItem &item, const QString &to);
    void deleteNow(const device::RemoteItem &item);
    void refuseCameraRoll(quint32 storage) const;
    // Where uploads to `storage` are recorded: the media partition, or the app's bundle id.
    QString partialStorage(quint32 storage) const;
    // Forgets the partial at `path` once something else renamed or removed it.
    void forgetPartial(quint32 storage, const QString &path);
    // Forgets `partial` when the device no longer has it; never throws.
    void forgetPartialIfGone(const AFCClient &afc, const PartialUploads::Entry &partial);
    // The recorded partials to look for at the opening: those of apps that the phone's app list
    // no longer holds are forgotten (the list is read when the record names an app).
    QList<PartialUploads::Entry> leftoverPartials();
    // Removes the first of `remaining` when it is still a file and forgets it, then queues the rest
    // as another background job; after the last (or a lost phone) the record is saved and `done`
    // set. Never throws.
    void removeLeftovers(QList<PartialUploads::Entry> remaining, std::shared_ptr<std::promise<void>> done);
    void removeLeftover(const PartialUploads::Entry &partial);
    // The bytes a thumbnail is made from, read on the worker and decoded elsewhere.
    struct Picture
    {
        QByteArray bytes;
        bool embeddedOnly = false;
    };
    std::optional<Picture> videoPreview(const device::RemoteItem &item);
    std::optional<Picture> imageBytes(const device::RemoteItem &item);
    void removeStaged(const QString &path) const;

    // Fixed at construction.
    QString m_name;
    int m_vendorID = 0;
    int m_productID = 0;
    QString m_usbSerial;
    QString m_udid;
    QString m_symbol;
    QString m_deviceClass;
    QString m_version;
    std::shared_ptr<AppleBackend> m_imageCapture;
    std::shared_ptr<IOSConnection> m_connection;
    device::DeviceWorker &m_worker;
    std::shared_future<void> m_leftoversRemoved;
    // Cancelled by close(): pictures of this device that wait for a thumbnail helper are dropped.
    const std::shared_ptr<device::CancelToken> m_open = std::make_shared<device::CancelToken>();

    // Worker only.
    PartialUploads m_partials;
    QHash<quint32, Node> m_nodes;
    QHash<Node, quint32> m_ids;
    quint32 m_nextID = firstItemID;
    std::map<quint32, SharedApp> m_apps;
    bool m_appsAreCurrent = false;
};

} // namespace apple
