// The iPhone backend: construction, storages, the app list and the ids of AFC items.
#include "IOSBackend.h"

#include "camera/AppleBackend.h"
#include "device/DeviceError.h"
#include "device/ErrorText.h"
#include "device/FileManagerOrder.h"
#include "device/FileNames.h"
#include "device/Log.h"
#include "device/Printable.h"
#include "device/USBMonitor.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <vector>

namespace apple {

using device::DeviceError;
using device::RemoteItem;
using device::StorageInfo;

std::shared_ptr<IOSBackend> IOSBackend::make(std::shared_ptr<IOSConnection> connection,
                                             std::shared_ptr<AppleBackend> imageCapture,
                                             device::DeviceWorker &worker, const QString &partialsFolder)
{
    // The shared pointer must exist before the weak one below can be taken from it, so the
    // clean-up is queued here and not in the constructor, where no owner exists yet.
    std::shared_ptr<IOSBackend> backend(
        new IOSBackend(std::move(connection), std::move(imageCapture), worker, partialsFolder));
    // What earlier sessions left goes in the background: the window never waits for it.
    auto done = std::make_shared<std::promise<void>>();
    // Stored before the job is queued, so the job can't run ahead of the future that reports its
    // end.
    backend->m_leftoversRemoved = done->get_future().share();
    // The queued job holds the backend weakly and so doesn't prolong its life. If the backend is
    // gone by then, the job fulfils the promise itself: a copy of the future still held elsewhere
    // would otherwise end in a broken promise.
    const std::weak_ptr<IOSBackend> weak = backend;
    worker.enqueue(device::Priority::background, [weak, done] {
        if (const std::shared_ptr<IOSBackend> self = weak.lock())
            self->removeLeftovers(self->leftoverPartials(), done);
        else
            done->set_value();
    });
    return backend;
}

// Members initialise in the order the class declares them, whatever the order written here. Name,
// class and version are read from `connection` and must come before m_connection, which empties
// it; m_partials reads m_connection and must come after.
IOSBackend::IOSBackend(std::shared_ptr<IOSConnection> connection, std::shared_ptr<AppleBackend> imageCapture,
                       device::DeviceWorker &worker, const QString &partialsFolder)
    : m_name(connection->name()), m_deviceClass(connection->deviceClass()), m_version(connection->version()),
      m_imageCapture(std::move(imageCapture)), m_connection(std::move(connection)), m_worker(worker),
      m_partials(m_connection->udid(), partialsFolder)
{
    if (m_deviceClass == QLatin1String("iPad"))
        m_symbol = QStringLiteral("ipad");
    else if (m_deviceClass == QLatin1String("iPod"))
        m_symbol = QStringLiteral("ipodtouch");
    else
        m_symbol = QStringLiteral("iphone");

    m_udid = m_connection->udid();
    // usbmux's UDID is the USB serial with dashes added (newer devices) and another case.
    const QString key = m_connection->udid().remove(QLatin1Char('-')).toLower();
    // A UDID `0000AB-12CD` gives the key `0000ab12cd`, which matches a serial `0000AB12CD`. The
    // serial is kept as USB spells it, not as the key. With no match the three USB fields keep
    // their initial values.
    for (const device::USBMonitor::Device &usb : device::USBMonitor::devices()) {
        if (usb.vendorID == device::appleVendorID && usb.serial.toLower() == key) {
            m_vendorID = device::appleVendorID;
            m_productID = usb.productID;
            m_usbSerial = usb.serial;
            break;
        }
    }
}

const QSet<QString> &IOSBackend::hiddenRootNames()
{
    static const QSet<QString> names{
        QStringLiteral("AirFair"),     QStringLiteral("DCIM"),           QStringLiteral("HighlandPark"),
        QStringLiteral("PhotoData"),   QStringLiteral("Photos"),         QStringLiteral("PublicStaging"),
        QStringLiteral("Purchases"),   QStringLiteral("iTunes_Control"), QStringLiteral("MediaAnalysis"),
        QStringLiteral("Memories"),    QStringLiteral("CloudAssets"),    QStringLiteral("Deferred"),
        QStringLiteral("FactoryLogs"),
    };
    return names;
}

// The root already ends in a slash: `/` and `DCIM` give `/DCIM`, not `//DCIM`. Ids are keyed by
// the path's exact text, so a doubled slash would give one item two ids.
QString IOSBackend::joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

runtime::Task<QList<StorageInfo>> IOSBackend::storages()
{
    // Keeps the backend alive while the coroutine is suspended, when the caller may drop its own
    // reference.
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    if (m_imageCapture) {
        // Empty while the device is locked: then it shows no storage at all, and callers retry.
        const QList<StorageInfo> roll = co_await m_imageCapture->storages();
        if (roll.isEmpty())
            co_return QList<StorageInfo>();
    }
    auto job = [self] { return self->storagesNow(); };
    co_return co_await m_worker.run(device::Priority::urgent, std::move(job));
}

// Runs on the worker's thread. Gives the camera roll, then the whole media storage, then one
// storage for each app in the file manager's name order.
QList<StorageInfo> IOSBackend::storagesNow()
{
    m_worker.assertCurrent("IOSBackend::storagesNow");
    if (m_connection->isLost())
        throw DeviceError::disconnected();
    // A refresh that fails leaves the flag unset, so this listing goes on with the apps known
    // before and the next one asks again.
    if (!m_appsAreCurrent)
        refreshApps();

    const std::shared_ptr<AFCClient> media = m_connection->media();
    StorageInfo roll;
    roll.id = cameraRollStorageID;
    roll.name = QStringLiteral("Camera Roll");
    roll.role = StorageInfo::Role::cameraRoll;
    roll.access = m_imageCapture ? StorageInfo::Access::copyAndDelete : StorageInfo::Access::copyOnly;
    StorageInfo drive;
    drive.id = mediaStorageID;
    drive.name = m_deviceClass + QStringLiteral(" Storage");
    drive.capacity = media->deviceInfo(QStringLiteral("FSTotalBytes"));
    drive.free = media->deviceInfo(QStringLiteral("FSFreeBytes"));
    // Device information never fails; a device that fell silent while giving it is gone all the same.
    if (m_connection->isLost())
        throw DeviceError::disconnected();
    drive.role = StorageInfo::Role::drive;
    drive.access = StorageInfo::Access::full;
    QList<StorageInfo> list{roll, drive};

    const QCollator collator = device::fileManagerCollator();
    // The map is ordered by id, so its entries are copied out to be sorted by name. The sort is
    // stable: apps whose names compare equal stay in id order.
    std::vector<std::pair<quint32, SharedApp>> apps(m_apps.begin(), m_apps.end());
    std::stable_sort(apps.begin(), apps.end(), [&](const auto &a, const auto &b) {
        return collator.compare(a.second.name, b.second.name) < 0;
    });
    for (const auto &[id, app] : apps) {
        StorageInfo storage;
        storage.id = id;
        storage.name = app.name;
        storage.role = StorageInfo::Role::app;
        storage.access = StorageInfo::Access::full;
        list << storage;
    }
    return list;
}

// Replaces the app list while an app already known, recognised by its bundle id, keeps its storage
// id. Items recorded under that storage therefore still resolve afterwards.
void IOSBackend::refreshApps()
{
    QList<SharedApp> read;
    try {
        read = m_connection->sharedApps();
    } catch (...) {
        device::log(QStringLiteral("Couldn't list apps: ") +
                    device::localizedDescription(std::current_exception()));
        // The old list stays in place, and with it the ids that are in use.
        return;
    }

    QHash<QString, quint32> known;
    quint32 highest = 0;
    for (const auto &[id, app] : m_apps) {
        known.insert(app.bundleID, id);
        highest = std::max(highest, id);
    }
    // Counted over the previous list, including apps that have gone since, so a new app doesn't
    // take the id of one dropped in this very refresh. If the highest was firstAppStorageID + 2,
    // new apps start at firstAppStorageID + 3.
    quint32 next = std::max(highest + 1, firstAppStorageID);

    std::map<quint32, SharedApp> apps;
    QStringList names;
    for (const SharedApp &app : std::as_const(read)) {
        names << device::printable(app.name);
        if (const auto found = known.constFind(app.bundleID); found != known.cend()) {
            apps.emplace(*found, app);
        } else if (next < device::rootFolderID) {
            apps.emplace(next++, app);
        }
        // Past the last id an app is left out; nothing expects that many.
    }
    m_apps = std::move(apps);
    m_appsAreCurrent = true;
    device::log(QStringLiteral("Apps sharing files: ") + names.join(QStringLiteral(", ")));
}

runtime::Task<bool> IOSBackend::watchLockState(std::function<void()> onSwitch)
{
    // The job holds the connection and not the backend, which may go while the job waits its turn.
    // A lost connection or a DeviceError gives false; another kind of exception passes through to
    // the caller.
    const std::shared_ptr<IOSConnection> connection = m_connection;
    auto job = [connection, onSwitch = std::move(onSwitch)]() mutable {
        if (connection->isLost())
            return false;
        try {
            return connection->watchLockState(std::move(onSwitch));
        } catch (const DeviceError &) {
            return false;
        }
    };
    co_return co_await m_worker.run(device::Priority::urgent, std::move(job));
}

void IOSBackend::forgetApps()
{
    m_worker.assertCurrent("IOSBackend::forgetApps");
    // The list itself stays: refreshApps() needs it to hand out the same ids again, and client()
    // still finds apps in it meanwhile.
    m_appsAreCurrent = false;
}

std::shared_ptr<AFCClient> IOSBackend::client(quint32 storage)
{
    m_worker.assertCurrent("IOSBackend::client");
    if (m_connection->isLost())
        throw DeviceError::disconnected();
    // Both storages use the same AFC client and differ only in the folder they start from, which
    // folder() chooses.
    if (storage == cameraRollStorageID || storage == mediaStorageID)
        return m_connection->media();
    if (const auto app = m_apps.find(storage); app != m_apps.end())
        return m_connection->documentsClient(app->second.bundleID, app->second.name);
    throw DeviceError::failed(QStringLiteral("That app is no longer on the %1.").arg(m_deviceClass));
}

IOSBackend::Located IOSBackend::folder(quint32 storage, quint32 parent)
{
    // Asked for first, so a lost device or a vanished app is reported as such and not as a missing
    // folder.
    std::shared_ptr<AFCClient> afc = client(storage);
    if (parent == device::rootFolderID) {
        if (storage == cameraRollStorageID)
            return {std::move(afc), QStringLiteral("/DCIM")};
        if (storage == mediaStorageID)
            return {std::move(afc), QStringLiteral("/")};
        return {std::move(afc), QStringLiteral("/Documents")};
    }
    if (const auto node = m_nodes.constFind(parent); node != m_nodes.cend() && node->storage == storage)
        return {std::move(afc), node->path};
    throw DeviceError::failed(QStringLiteral("That folder is no longer on the %1.").arg(m_deviceClass));
}

// The path comes from what remoteItem() recorded for the id; the item's own name serves only the
// error message.
IOSBackend::Located IOSBackend::locate(const RemoteItem &item)
{
    std::shared_ptr<AFCClient> afc = client(item.storageID);
    // An id is only ever recorded with its own storage; one from another storage is not ours.
    if (const auto node = m_nodes.constFind(item.id);
        node != m_nodes.cend() && node->storage == item.storageID)
        return {std::move(afc), node->path};
    throw DeviceError::failed(QStringLiteral("“%1” is no longer on the %2.").arg(item.name, m_deviceClass));
}

// Gives the same id each time the same path is listed in the same storage. The storage is part of
// the key, so a photo seen through the camera roll and through the media storage has two ids.
RemoteItem IOSBackend::remoteItem(const AFCClient::Entry &entry, const QString &path, quint32 storage,
                                  quint32 parent)
{
    const Node node{storage, path};
    quint32 id;
    if (const auto found = m_ids.constFind(node); found != m_ids.cend()) {
        id = *found;
    } else {
        // Checked before the counter is used, so no item gets the id reserved for a root folder
        // and the counter doesn't wrap round to ids in use. Items already recorded can still be
        // listed.
        if (m_nextID == device::rootFolderID)
            throw DeviceError::failed(
                QStringLiteral("The %1 shows more items than can be listed.").arg(m_deviceClass));
        id = m_nextID++;
        // The two maps mirror each other, path to id and id to path, and must change together:
        // folder() and locate() find only what m_nodes holds.
        m_ids.insert(node, id);
        m_nodes.insert(id, node);
    }
    return RemoteItem(id, storage, parent, entry.name, entry.size, entry.modified, entry.isFolder);
}

} // namespace apple
