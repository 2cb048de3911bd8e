#pragma once

#include "DeviceBackend.h"
#include "DeviceError.h"
#include "DeviceWorker.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>

struct LIBMTP_mtpdevice_struct;

namespace device {
// Has the desktop's MTP volume service, which takes hold of a phone as soon as it is plugged in,
// let go of the phone at (bus number, device address): DesktopMTPService::release().
void stopDesktopMTPService(int busNumber, int deviceAddress);
} // namespace device

struct LIBMTP_raw_device_struct;

namespace device {

class MTPObjectTransfer;

// Android phones over MTP through libmtp. Every libmtp call runs on the shared "MTP" worker.
class MTPBackend : public DeviceBackend, public std::enable_shared_from_this<MTPBackend>
{
public:
    struct Busy
    {
        QString name; // libmtp's vendor name for the phone, or "your phone"
        // This user may not open the phone's USB device (its device node's permissions): no
        // other program holds it, and retrying will not help.
        bool accessDenied = false;
    };
    struct Nothing
    {};
    // opened (the caller owns the backend), busy (found, never opened) or nothing attached.
    using Detection = std::variant<std::shared_ptr<MTPBackend>, Busy, Nothing>;

    // Takes the phone at (bus number, device address) from the desktop's MTP service.
    using TakeOver = std::function<void(int busNumber, int deviceAddress)>;

    // Finds the first MTP device and opens it, in up to 3 attempts (6 with takeOver, which also
    // has `takeOverDesktop` take the phone from the desktop before each further attempt). Blocks
    // and sleeps: call it on the "MTP" worker only. Never fails.
    static Detection detect(bool takeOver, const TakeOver &takeOverDesktop = stopDesktopMTPService);

    // Releases a device that was never closed, on the worker, never on the calling thread.
    ~MTPBackend() override;

    QString name() const override { return m_name; }
    int vendorID() const override { return m_vendorID; }
    int productID() const override { return m_productID; }
    QString usbSerial() const override { return m_usbSerial; }
    DeviceKind kind() const override { return DeviceKind::android; }

    runtime::Task<QList<StorageInfo>> storages() override;
    runtime::Task<QList<RemoteItem>> list(quint32 storage, quint32 parent) override;
    runtime::Task<void> download(RemoteItem item, QString to, ProgressFunction progress) override;
    bool writesIntoFiles(const RemoteItem &) const override { return true; }
    runtime::Task<void> download(RemoteItem item, WritableFile file, ProgressFunction progress) override;
    runtime::Task<void> downloadBatch(QList<DownloadRequest> files, BatchProgress progress,
                                      BatchOutcome outcome) override;
    runtime::Task<RemoteItem> upload(QString source, QString name, quint64 size, quint32 storage,
                                     quint32 parent, ProgressFunction progress) override;
    runtime::Task<RemoteItem> createFolder(QString name, quint32 storage, quint32 parent) override;
    runtime::Task<void> rename(RemoteItem item, QString to) override;
    runtime::Task<void> delete_(RemoteItem item) override;
    runtime::Task<std::optional<QByteArray>> thumbnail(RemoteItem item) override;
    // Releases the device on the worker, waiting at most 3 seconds; any thread, any number of times.
    void close() override;

    // A C string from libmtp (freed here), trimmed; none when null or blank.
    static std::optional<QString> cleanName(char *text);
    // libmtp's file type for a phone-side name's extension.
    static int fileType(const QString &name);
    // The error on libmtp's stack as one DeviceError (logged, stack cleared); none when empty.
    static std::optional<DeviceError> takeError(LIBMTP_mtpdevice_struct *device);
    // Whether opening the USB device at this bus number and address is refused for lack of
    // permission (as opposed to another program holding it).
    static bool accessDenied(int busNumber, int deviceAddress);

private:
    MTPBackend(LIBMTP_mtpdevice_struct *device, LIBMTP_raw_device_struct *raw);
    static void initLibrary();
    // Writes `item` into the open file `fd` on the worker; failures to write name `to`.
    void writeItem(LIBMTP_mtpdevice_struct *d, const RemoteItem &item, int fd, const QString &to,
                   const ProgressFunction &progress) const;
    void releaseDevice();
    template <class F>
    auto withDevice(F body) -> decltype(body(static_cast<LIBMTP_mtpdevice_struct *>(nullptr)));

    QList<StorageInfo> readStorages(LIBMTP_mtpdevice_struct *device);
    QList<RemoteItem> listFolder(LIBMTP_mtpdevice_struct *device, quint32 storage, quint32 parent);
    std::optional<QList<RemoteItem>> quickList(LIBMTP_mtpdevice_struct *device, quint32 storage,
                                               quint32 parent);

    QString m_name;
    int m_vendorID = 0;
    int m_productID = 0;
    QString m_usbSerial;
    LIBMTP_mtpdevice_struct *m_device = nullptr; // touched on the worker only
    LIBMTP_raw_device_struct *m_raw = nullptr;
    std::unique_ptr<const MTPObjectTransfer> m_transfers; // downloads and uploads, on the worker
    DeviceWorker &m_worker;
};

} // namespace device
