#pragma once

#include "SimCameraItem.h"
#include "SimQueue.h"
#include "apple/camera/CameraDevice.h"

#include <atomic>
#include <memory>

namespace sim {

struct SimCameraConfig
{
    QString name = QStringLiteral("Anna's iPhone");
    QString productKind = QStringLiteral("iPhone 15");
    int vendorID = 0x05AC;
    int productID = 0x12A8;
    // A newer UDID ("00008110-000A11C21E38801E") as the USB serial gives it: without the dash.
    QString serialNumber = QStringLiteral("00008110000A11C21E38801E");
    int catalogPercent = 100;
    bool accessRestricted = false;
    bool canDeleteOneFile = true;
    // Bytes copied between two progress changes of a download.
    qint64 chunkSize = 4096;
};

// An iPhone's camera roll over a folder of this computer, for tests: its folders and files (in
// name order) are the camera's items, and downloads, thumbnails and deletes work on the files.
// Requests and notices run on the camera's own thread. The test drives the rest: catalogue
// progress, the ready notice, removals, the lock, a refused open or delete.
//
// Items act only while their camera lives; the camera's destructor first runs its thread dry.
class SimCamera final : public apple::CameraDevice
{
public:
    enum class DeleteRefusal
    {
        none,
        perItem,
        completionError
    };

    // `root` empty: a camera with no items.
    static std::shared_ptr<SimCamera> create(const QString &root, SimCameraConfig config = {});
    ~SimCamera() override;

    QString name() const override { return m_config.name; }
    int usbVendorID() const override { return m_config.vendorID; }
    int usbProductID() const override { return m_config.productID; }
    QString usbSerialNumber() const override { return m_config.serialNumber; }
    QString productKind() const override { return m_config.productKind; }
    int contentCatalogPercentCompleted() const override { return m_percent; }
    bool isAccessRestrictedAppleDevice() const override { return m_restricted; }
    QList<apple::CameraCapability> capabilities() const override;
    QList<std::shared_ptr<apple::CameraItem>> contents() const override { return m_root->contents(); }
    bool hasOpenSession() const override { return m_sessionOpen; }
    void setDelegate(std::weak_ptr<apple::CameraDeviceDelegate> delegate) override;
    void requestOpenSession(SessionCompletion completion) override;
    void requestCloseSession() override;
    void requestDeleteFiles(QList<std::shared_ptr<apple::CameraItem>> items, DeleteFailed deleteFailed,
                            DeleteCompletion completion) override;

    // The test's controls; any thread.
    void setCatalogPercent(int percent) { m_percent = percent; }
    void announceCatalogComplete();
    // Changes the lock and tells the delegate.
    void setAccessRestricted(bool restricted);
    void failOpenWith(const QString &reason);
    void failDownloadsWith(const QString &reason);
    // Thumbnails fail as a killed or missing thumbnail helper fails them: no data, passing.
    void failThumbnailsInPassing(bool failing) { m_thumbnailsFailInPassing = failing; }
    void setCanDeleteOneFile(bool can) { m_canDelete = can; }
    void refuseDeletes(DeleteRefusal how) { m_refusal = how; }
    // The item at `path` ("DCIM/IMG_0001.JPG"), else null.
    std::shared_ptr<apple::CameraItem> item(const QString &path) const;
    std::shared_ptr<SimFile> file(const QString &path) const;
    std::shared_ptr<SimFolder> folder(const QString &path) const;
    // Takes the item out of the camera (its file stays) and reports it removed.
    void remove(const QString &path);
    // Shows the file at `path` again, as a new object at the end of its folder.
    std::shared_ptr<SimFile> addFromDisk(const QString &path);
    // Whether the camera's delegate was set to nothing (not merely to an object now gone).
    bool delegateCleared() const;
    int closeRequests() const { return m_closeRequests; }
    int deleteRequests() const { return m_deleteRequests; }
    int lastThumbnailSize() const { return m_thumbnailSize; }
    // Waits until the camera's thread has done everything asked of it so far.
    void sync() { m_queue.sync(); }

private:
    friend class SimFile;

    SimCamera(QString root, SimCameraConfig config);
    void load(const std::shared_ptr<SimFolder> &folder, const QString &path);
    std::shared_ptr<SimFile> makeFile(const QString &path);
    std::shared_ptr<SimFolder> parentOf(const QString &path) const;
    void tell(std::function<void(apple::CameraDeviceDelegate &)> notice);
    void download(std::shared_ptr<SimFile> file, apple::DownloadOptions options,
                  std::shared_ptr<apple::DownloadProgress> progress,
                  apple::CameraFile::DownloadCompletion completion);
    QString diskPath(const QString &path) const { return m_rootPath + QLatin1Char('/') + path; }

    const QString m_rootPath;
    const SimCameraConfig m_config;
    const std::shared_ptr<SimFolder> m_root;
    std::atomic<int> m_percent;
    std::atomic<bool> m_restricted;
    std::atomic<bool> m_canDelete;
    std::atomic<DeleteRefusal> m_refusal{DeleteRefusal::none};
    std::atomic<bool> m_sessionOpen{false};
    std::atomic<int> m_closeRequests{0};
    std::atomic<int> m_deleteRequests{0};
    std::atomic<int> m_thumbnailSize{0};
    std::atomic<bool> m_thumbnailsFailInPassing{false};
    mutable std::mutex m_mutex;
    std::weak_ptr<apple::CameraDeviceDelegate> m_delegate;
    QString m_openFailure;
    QString m_downloadFailure;
    // Last, so that it is destroyed first: no job runs once the rest is gone.
    SimQueue m_queue;
};

} // namespace sim
