#pragma once

#include "CameraDevice.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace device {
class DeviceWorker;
}

struct _Camera;
struct _GPContext;

namespace apple {

class GPhotoFolder;

// The still-image interface of an iPhone or iPad, reached through libgphoto2's PTP driver. Every
// libgphoto2 call runs on the "Camera" worker, which is where requests and notices complete.
//
// Opening the session initialises the camera, reads its storages (none while the device is
// locked or waits for Trust: it is then access-restricted and is watched until storage appears),
// and catalogues every folder and file, one folder per job, raising the catalogue percentage as
// it goes. Items are made once and kept while the session lasts; the device's names are
// outside input. Held in a std::shared_ptr; items and jobs refer to it weakly or shared.
class GPhotoCamera final : public CameraDevice, public std::enable_shared_from_this<GPhotoCamera>
{
public:
    // What the USB bus tells of the device, before anything talks to it.
    struct Identity
    {
        QString name;
        int vendorID = 0;
        int productID = 0;
        QString serialNumber;
        int busNumber = 0;
        int deviceAddress = 0;
    };

    // Bytes read per request while downloading; progress moves and cancelling is noticed at
    // each one.
    static constexpr qint64 downloadChunk = 1 << 20;
    // Bytes read from the start of a file to find its EXIF block.
    static constexpr qint64 metadataReadLimit = 256 << 10;

    static std::shared_ptr<GPhotoCamera> make(Identity identity);
    ~GPhotoCamera() override;
    GPhotoCamera(const GPhotoCamera &) = delete;
    GPhotoCamera &operator=(const GPhotoCamera &) = delete;

    // The worker of every libgphoto2 call: its own thread, so that a long catalogue never
    // holds up the iPhone's file service on the "iOS" worker.
    static device::DeviceWorker &worker();

    QString name() const override { return m_identity.name; }
    int usbVendorID() const override { return m_identity.vendorID; }
    int usbProductID() const override { return m_identity.productID; }
    QString usbSerialNumber() const override { return m_identity.serialNumber; }
    const Identity &identity() const { return m_identity; }
    // "usb:001,007": libgphoto2's name of the device's place.
    QString portPath() const;

    // The USB product string ("iPhone", "iPad"): PTP tells no more of the kind of device.
    QString productKind() const override { return m_identity.name; }
    int contentCatalogPercentCompleted() const override { return m_percent.load(); }
    bool isAccessRestrictedAppleDevice() const override { return m_restricted.load(); }
    QList<CameraCapability> capabilities() const override;
    QList<std::shared_ptr<CameraItem>> contents() const override;
    bool hasOpenSession() const override { return m_sessionOpen.load(); }
    void setDelegate(std::weak_ptr<CameraDeviceDelegate> delegate) override;
    void requestOpenSession(SessionCompletion completion) override;
    void requestCloseSession() override;
    void requestDeleteFiles(QList<std::shared_ptr<CameraItem>> items, DeleteFailed deleteFailed,
                            DeleteCompletion completion) override;

    // The USB bus no longer shows the device: jobs not yet started give up.
    void detach() { m_detached.store(true); }

    // For the items of this camera; worker only.
    ::_Camera *handle() const { return m_camera; }
    ::_GPContext *context() const { return m_context; }
    bool usable() const { return m_camera && !m_detached.load(); }

private:
    explicit GPhotoCamera(Identity identity);

    CameraError open();
    void close();
    bool readStorages();
    void watchLock();
    void catalogueNext();
    void finishCatalogue();
    void tell(void (CameraDeviceDelegate::*notice)());
    std::shared_ptr<CameraDeviceDelegate> delegate() const;

    const Identity m_identity;
    std::atomic<int> m_percent{0};
    std::atomic<bool> m_restricted{false};
    std::atomic<bool> m_canDelete{false};
    std::atomic<bool> m_sessionOpen{false};
    std::atomic<bool> m_detached{false};

    mutable std::mutex m_mutex;
    std::weak_ptr<CameraDeviceDelegate> m_delegate;
    // One folder per storage; their contents are the camera's.
    QList<std::shared_ptr<GPhotoFolder>> m_roots;

    // Worker only.
    ::_Camera *m_camera = nullptr;
    ::_GPContext *m_context = nullptr;
    int m_fileOperations = 0;
    QStringList m_storageFolders;
    std::deque<std::shared_ptr<GPhotoFolder>> m_pending;
    int m_foldersDone = 0;
    bool m_catalogued = false;
};

// A folder or file of a GPhotoCamera: libgphoto2 names it by its folder's path and its name.
class GPhotoFolder final : public CameraFolder
{
public:
    GPhotoFolder(std::weak_ptr<GPhotoFolder> parent, QString path, QString name)
        : m_parent(std::move(parent)), m_path(std::move(path)), m_name(std::move(name))
    {}

    QString name() const override { return m_name; }
    // libgphoto2 tells no dates of folders.
    std::optional<QDateTime> creationDate() const override { return std::nullopt; }
    std::optional<QDateTime> modificationDate() const override { return std::nullopt; }
    QList<std::shared_ptr<CameraItem>> contents() const override;

    // The folder's full path on the camera ("/store_00010001/DCIM").
    const QString &path() const { return m_path; }
    std::shared_ptr<GPhotoFolder> parent() const { return m_parent.lock(); }
    void setContents(QList<std::shared_ptr<CameraItem>> items);
    void remove(const CameraItem *item);

private:
    const std::weak_ptr<GPhotoFolder> m_parent;
    const QString m_path;
    const QString m_name;
    mutable std::mutex m_mutex;
    QList<std::shared_ptr<CameraItem>> m_contents;
};

class GPhotoFile final : public CameraFile, public std::enable_shared_from_this<GPhotoFile>
{
public:
    struct Facts
    {
        std::optional<QDateTime> date;
        qint64 size = -1;
        bool deletable = true;
    };

    GPhotoFile(std::weak_ptr<GPhotoCamera> camera, std::weak_ptr<GPhotoFolder> parent, QString folder,
               QString name, Facts facts)
        : m_camera(std::move(camera)), m_parent(std::move(parent)), m_folder(std::move(folder)),
          m_name(std::move(name)), m_facts(std::move(facts))
    {}

    QString name() const override { return m_name; }
    // The one date libgphoto2 reports: the device's modification date, else its capture date.
    std::optional<QDateTime> creationDate() const override { return m_facts.date; }
    std::optional<QDateTime> modificationDate() const override { return m_facts.date; }
    // Not known from a listing: it is in the file's metadata ("{Exif}" "DateTimeOriginal").
    std::optional<QDateTime> exifCreationDate() const override { return std::nullopt; }
    qint64 fileSize() const override { return m_facts.size; }

    void requestDownload(DownloadOptions options, std::shared_ptr<DownloadProgress> progress,
                         DownloadCompletion completion) override;
    // The device's own thumbnail, decoded and scaled by a thumbnail helper: the worker only reads it.
    void requestThumbnailData(int maxPixelSize, device::ThumbnailWaiters waiters,
                              ThumbnailCompletion completion) override;
    void requestMetadataDictionary(MetadataCompletion completion) override;

    const QString &folder() const { return m_folder; }
    bool deletable() const { return m_facts.deletable; }
    std::shared_ptr<GPhotoFolder> parent() const { return m_parent.lock(); }

private:
    CameraError download(const DownloadOptions &options, DownloadProgress &progress) const;

    const std::weak_ptr<GPhotoCamera> m_camera;
    const std::weak_ptr<GPhotoFolder> m_parent;
    const QString m_folder;
    const QString m_name;
    const Facts m_facts;
};

} // namespace apple
