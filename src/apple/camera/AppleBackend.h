#pragma once

#include "CameraDevice.h"
#include "device/CancelToken.h"
#include "device/DeviceBackend.h"
#include "device/MediaSource.h"
#include "runtime/Continuation.h"
#include "runtime/Spawn.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

namespace apple {

// The camera roll of an iPhone or iPad, reached through the camera-device layer, as a backend
// with one storage: items can be listed, copied off, deleted where the device allows it and
// shown as thumbnails; adding, creating and renaming are refused.
//
// All of its state lives on the main thread: every member but close() is called there. The
// camera's notices arrive on its own thread and are handed to the main thread. Held in a
// std::shared_ptr; the catalogue watcher and the camera's notices refer to it weakly.
//
// Item ids are given as listings meet camera items (keyed by the item object), from 1 upward,
// never reused, never 0 or 0xFFFFFFFF, for the life of the backend.
class AppleBackend final : public device::DeviceBackend, public std::enable_shared_from_this<AppleBackend>
{
public:
    static constexpr quint32 cameraRollStorageID = 1;
    static constexpr auto catalogueCheckInterval = std::chrono::milliseconds(500);
    static constexpr int thumbnailMaxPixelSize = 320;

    // A backend for `camera` (never null) that is not yet its delegate and has no session: name
    // is the camera's name, else its product kind, else "iPhone"; symbol "ipad" when the product
    // kind holds "iPad" in any case, else "iphone".
    static std::shared_ptr<AppleBackend> make(std::shared_ptr<CameraDevice> camera);

    // Makes a backend the camera's delegate, opens a session and starts watching the catalogue
    // (every 0.5 s on runtime::Clock until it reaches 100 %). Fails with DeviceError::failed and
    // the camera's reason when the session does not open; the camera then has no delegate.
    static runtime::Task<std::shared_ptr<AppleBackend>> open(std::shared_ptr<CameraDevice> camera);

    ~AppleBackend() override;
    AppleBackend(const AppleBackend &) = delete;
    AppleBackend &operator=(const AppleBackend &) = delete;

    QString name() const override { return m_name; }
    int vendorID() const override { return m_vendorID; }
    int productID() const override { return m_productID; }
    device::DeviceKind kind() const override { return device::DeviceKind::apple; }
    QString symbol() const { return m_symbol; }
    // The device; the model reads its catalogue progress, lock state and USB product id.
    const std::shared_ptr<CameraDevice> &camera() const { return m_camera; }
    bool isReady() const { return m_isReady; }

    // Returns once the catalogue is complete, at once when it is. Only that or close() ends the
    // wait (there is no time-out, and cancelling the caller does not end it); close() makes
    // waiting callers, and any wait that begins after it, fail with DeviceError::disconnected.
    runtime::Task<void> waitUntilReady();
    // Marks the catalogue complete (once; later calls do nothing) and releases the waiters.
    void markReady();

    // The record of a camera item, giving the item its id when it has none. The name is the
    // camera's (outside input, passed on as it is), "Untitled" when it gives none. Throws
    // DeviceError::failed when the backend has run out of ids.
    device::RemoteItem remoteItem(const std::shared_ptr<CameraItem> &item, quint32 parent);
    // The records of `items` in their order; empty entries are skipped.
    QList<device::RemoteItem> remoteItems(const QList<std::shared_ptr<CameraItem>> &items, quint32 parent);
    // Drops the ids of items that left the camera; their ids are never given again.
    void forget(const QList<std::shared_ptr<CameraItem>> &items);

    // Empty at once while the device is locked; otherwise the camera roll, once catalogued.
    runtime::Task<QList<device::StorageInfo>> storages() override;
    // The storage argument is not used: there is one.
    runtime::Task<QList<device::RemoteItem>> list(quint32 storage, quint32 parent) override;
    // Reports (size × fraction, size) on the camera's thread at each change; a false answer
    // makes it fail with DeviceError::cancelled even when the camera then finishes.
    runtime::Task<void> download(device::RemoteItem item, QString to,
                                 device::ProgressFunction progress) override;
    runtime::Task<device::RemoteItem> upload(QString source, QString name, quint64 size, quint32 storage,
                                             quint32 parent, device::ProgressFunction progress) override;
    runtime::Task<device::RemoteItem> createFolder(QString name, quint32 storage, quint32 parent) override;
    runtime::Task<void> rename(device::RemoteItem item, QString to) override;
    // Succeeds without asking the device when the id is unknown; fails when the device lacks the
    // capability, reports the item as not deleted, or reports an error.
    runtime::Task<void> delete_(device::RemoteItem item) override;
    // A JPEG of the camera's own thumbnail, at most 320 pixels on the longer side; none for
    // anything but a known file. Fails with runtime::CancellationError for a request dropped
    // unmade (the task cancelled, the backend closed), and with device::ThumbnailFailure for a
    // failure of its helper that says nothing of the picture (a later request asks again).
    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem item) override;
    bool makesThumbnailsHere() const override { return true; }
    // Classifies a known file by its image properties (mediaSource()); none for anything else
    // or without properties. Never fails.
    runtime::Task<std::optional<device::MediaSource>> source(device::RemoteItem item);

    // Callable from any thread; returns at once. Later on the main thread the catalogue watcher
    // is cancelled, waiters fail with DeviceError::disconnected, the backend stops being the
    // camera's delegate and the session is closed. From this call on, operations that would reach
    // the device fail with DeviceError::disconnected (thumbnail and source give none).
    void close() override;

private:
    class Delegate;

    explicit AppleBackend(std::shared_ptr<CameraDevice> camera);
    static runtime::Task<void> watchCatalogue(std::weak_ptr<AppleBackend> weakBackend);
    void finishClose();
    void failWaiters();
    void requireOpen() const;
    template <class T>
    std::shared_ptr<T> known(quint32 id) const;

    QString m_name;
    int m_vendorID;
    int m_productID;
    QString m_symbol;
    std::shared_ptr<CameraDevice> m_camera;
    bool m_isReady = false;
    std::vector<runtime::Continuation<void>> m_readyWaiters;
    runtime::TaskHandle<void> m_catalogWatcher;
    std::unordered_map<const CameraItem *, quint32> m_ids;
    // Holds the item objects, so the addresses used as keys above stay theirs.
    std::unordered_map<quint32, std::shared_ptr<CameraItem>> m_items;
    quint32 m_nextID = 1;
    std::shared_ptr<Delegate> m_delegate;
    std::atomic<bool> m_closed{false};
    // Cancelled by close(): thumbnails still waiting for the device or a helper are dropped.
    const std::shared_ptr<device::CancelToken> m_open = std::make_shared<device::CancelToken>();
};

} // namespace apple
