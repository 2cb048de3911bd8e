// Navigation, the histories, the folder listing and its cache, and what the views ask about the
// place shown.
#include "AppModel.h"
#include "ThumbnailStore.h"
#include "apple/IOSBackend.h"
#include "device/DeviceError.h"
#include "runtime/Cancellation.h"

namespace model {

using device::DeviceError;
using device::RemoteItem;
using device::StorageInfo;

namespace {

// Passed by listFolder to DeviceError::userMessage along with the error of a failed listing.
const QString folderRefused = QStringLiteral("Your phone didn't allow this folder to be opened. Some system "
                                             "folders, like .MediaTrash, are protected.");

// Rethrowing is how the type behind an exception_ptr is found out. The pointer must not be null,
// so listFolder asks only after it has caught something.
bool isRuntimeCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const runtime::CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Last step of navigate, goBack and goForward, which have already settled both histories. The
// location is set first because loadFolder reads m_location. Loading without force lets a cached
// listing appear at once.
void AppModel::show(Location location)
{
    setLocation(std::move(location));
    setSelection({});
    setSearchText(QString());
    loadFolder(false);
}

void AppModel::navigate(Location location)
{
    // Asking for the place already shown adds no duplicate to the back history and keeps the
    // forward one.
    if (location == m_location)
        return;
    QList<Location> back = m_backStack;
    back.append(m_location);
    setBackStack(std::move(back));
    // A fresh move drops the forward branch. After A, B, C and one step back, back is [A] and
    // forward is [C]; going to D then leaves back as [A, B] and forward empty.
    setForwardStack({});
    show(std::move(location));
}

void AppModel::goBack()
{
    QList<Location> back = m_backStack;
    std::optional<Location> taken;
    if (!back.isEmpty())
        taken = back.takeLast();
    setBackStack(std::move(back));
    if (!taken)
        return;
    // The place being left must be recorded before show() overwrites m_location.
    QList<Location> forward = m_forwardStack;
    forward.append(m_location);
    setForwardStack(std::move(forward));
    show(std::move(*taken));
}

void AppModel::goForward()
{
    QList<Location> forward = m_forwardStack;
    std::optional<Location> taken;
    if (!forward.isEmpty())
        taken = forward.takeLast();
    setForwardStack(std::move(forward));
    if (!taken)
        return;
    QList<Location> back = m_backStack;
    back.append(m_location);
    setBackStack(std::move(back));
    show(std::move(*taken));
}

void AppModel::reload()
{
    // Only a connected phone can be read again; in other phases the call does nothing.
    if (!m_device || m_phase.kind != Phase::Kind::connected)
        return;
    const bool iPhone = std::dynamic_pointer_cast<apple::IOSBackend>(m_device) != nullptr;
    // Runs beside the folder load, which doesn't wait for the storages.
    keepTask(runtime::spawn(refreshStorages(m_device, iPhone)));
    // The whole cache goes, not just this folder's entry, since later visits load without force
    // and would otherwise show old listings.
    m_listings.clear();
    m_thumbnails->clear();
    // loadFolder ignores force for the media view, so the reset has to happen here.
    if (m_location.isMedia)
        resetMedia();
    loadFolder(true);
}

// Fills the items from one of three origins: the media list, nothing when no storage is chosen, or
// a folder from the cache or the phone. With force the cache is skipped.
void AppModel::loadFolder(bool force)
{
    // A listing still under way for an earlier request is stopped; listFolder ends silently on
    // cancellation.
    if (m_loadTask)
        m_loadTask->cancel();
    setLoadError(std::nullopt);
    if (m_location.isMedia) {
        // Cleared here because a cancelled listFolder returns without touching the loading flag.
        setIsLoading(false);
        setItems(m_media);
        // An unfinished scan may already be running, and a second one must not start beside it.
        if (!m_mediaComplete && !m_mediaTask)
            startMediaScan();
        showMediaProblem();
        return;
    }
    if (!m_location.storageID) {
        setItems({});
        setIsLoading(false);
        return;
    }
    const FolderKey key{*m_location.storageID, m_location.folderID()};
    if (!force) {
        const auto cached = m_listings.constFind(key);
        if (cached != m_listings.constEnd()) {
            setItems(*cached);
            setIsLoading(false);
            return;
        }
    }
    // The previous folder's items are removed before the wait, so they can't be taken for this
    // folder's.
    setItems({});
    setIsLoading(true);
    m_loadTask = runtime::spawn(listFolder(m_location, key));
}

// The arguments are taken by value because the coroutine outlives the call that spawned it.
runtime::Task<void> AppModel::listFolder(Location captured, FolderKey key)
{
    std::exception_ptr error;
    try {
        // Forced, as loadFolder has already decided about the cache.
        QList<RemoteItem> list = co_await listing(key.storage, key.folder, true);
        // If the user has moved on, the result stays in the cache but isn't shown.
        if (m_location == captured) {
            setItems(std::move(list));
            setIsLoading(false);
        }
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // A newer load may own the loading flag and the error by now, so both are left alone.
    if (isRuntimeCancellation(error) || m_location != captured)
        co_return;
    setIsLoading(false);
    if (device::isDisconnection(error))
        handleDisconnect();
    else
        setLoadError(DeviceError::userMessage(error, folderRefused));
}

runtime::Task<QList<RemoteItem>> AppModel::listing(quint32 storage, quint32 folder, bool force)
{
    const FolderKey key{storage, folder};
    if (!force) {
        const auto cached = m_listings.constFind(key);
        if (cached != m_listings.constEnd())
            co_return *cached;
    }
    // The held pointer keeps the backend alive across the wait and later shows whether the phone
    // was changed.
    const DevicePtr backend = m_device;
    if (!backend)
        throw DeviceError::disconnected();
    // A listing of a phone that is no longer the open one, answered or failed, must reach
    // neither the cache nor the caller: ids and locations of two phones may be equal.
    QList<RemoteItem> list;
    try {
        list = co_await backend->list(storage, folder);
    } catch (...) {
        // The old phone's error is replaced too; otherwise listFolder could take its disconnection
        // for that of the phone now open.
        if (m_device != backend)
            throw runtime::CancellationError();
        throw;
    }
    if (m_device != backend)
        throw runtime::CancellationError();
    // Forced listings are stored as well, so a reload renews the cache.
    m_listings.insert(key, list);
    co_return list;
}

// Both steps swallow their errors: a failure to forget the apps doesn't prevent the storage query,
// and a failed query leaves the known storages in place.
runtime::Task<void> AppModel::refreshStorages(DevicePtr backend, bool forgetApps)
{
    if (forgetApps) {
        if (auto iPhone = std::dynamic_pointer_cast<apple::IOSBackend>(backend)) {
            try {
                auto job = [iPhone] { iPhone->forgetApps(); };
                co_await iPhone->worker().run(device::Priority::urgent, std::move(job));
            } catch (...) {
            }
        }
    }
    try {
        QList<StorageInfo> list = co_await backend->storages();
        // An empty answer doesn't wipe the known storages, and an answer from a replaced phone is
        // dropped.
        if (m_device == backend && !list.isEmpty())
            setStorages(std::move(list));
    } catch (...) {
    }
}

// From DCIM/Camera this gives DCIM, then the storage's top folder. Above that lies the root,
// offered only if there are at least two storages to choose from.
std::optional<Location> AppModel::parentLocation() const
{
    if (m_location.isMedia || !m_location.storageID)
        return std::nullopt;
    if (!m_location.path.isEmpty()) {
        Location parent = m_location;
        parent.path.removeLast();
        return parent;
    }
    if (m_storages.size() > 1)
        return Location::root();
    return std::nullopt;
}

QString AppModel::title() const
{
    if (m_phase.kind != Phase::Kind::connected)
        return QStringLiteral("Tovarindo");
    if (m_location.isMedia)
        return QStringLiteral("Photos & Videos");
    if (!m_location.path.isEmpty())
        return m_location.path.last().name;
    if (m_location.storageID)
        return m_location.storageName;
    return m_deviceName;
}

// The media view has no storage of its own to look up, so it takes the camera roll's access, or
// full on Android. Whatever can't be matched to a storage gets copyOnly.
StorageInfo::Access AppModel::currentAccess() const
{
    if (m_location.isMedia) {
        if (m_deviceKind == device::DeviceKind::android)
            return StorageInfo::Access::full;
        for (const StorageInfo &storage : m_storages)
            if (storage.role == StorageInfo::Role::cameraRoll)
                return storage.access;
        return StorageInfo::Access::copyOnly;
    }
    if (!m_location.storageID)
        return StorageInfo::Access::copyOnly;
    for (const StorageInfo &storage : m_storages)
        if (storage.id == *m_location.storageID)
            return storage.access;
    return StorageInfo::Access::copyOnly;
}

bool AppModel::canModify() const
{
    // A storage must be chosen as well, so full access in the media view is not enough by itself.
    return m_phase.kind == Phase::Kind::connected && m_location.storageID &&
           currentAccess() == StorageInfo::Access::full;
}

QList<StorageInfo> AppModel::mainStorages() const
{
    QList<StorageInfo> list;
    for (const StorageInfo &storage : m_storages)
        if (storage.role != StorageInfo::Role::app)
            list.append(storage);
    return list;
}

QList<StorageInfo> AppModel::appStorages() const
{
    QList<StorageInfo> list;
    for (const StorageInfo &storage : m_storages)
        if (storage.role == StorageInfo::Role::app)
            list.append(storage);
    return list;
}

// The first storage that isn't removable wins, whatever its position; with removable ones only,
// the first of them is used.
std::optional<StorageInfo> AppModel::primaryStorage() const
{
    for (const StorageInfo &storage : m_storages)
        if (!storage.isRemovable)
            return storage;
    if (!m_storages.isEmpty())
        return m_storages.first();
    return std::nullopt;
}

void AppModel::keepTask(runtime::TaskHandle<void> task)
{
    // Finished tasks are dropped at each addition, so the list doesn't grow with every reload.
    std::erase_if(m_chores, [](const runtime::TaskHandle<void> &t) { return t.isDone(); });
    m_chores.push_back(std::move(task));
}

bool AppModel::choresDone() const
{
    // A task that was never started counts as done, and so does an invalid shutdown handle below.
    const auto done = [](const std::optional<runtime::TaskHandle<void>> &t) { return !t || t->isDone(); };
    return done(m_loadTask) && done(m_mediaTask) && done(m_sourceTask) &&
           (!m_shutdownDone.isValid() || m_shutdownDone.isDone()) &&
           std::all_of(m_chores.begin(), m_chores.end(), [](const auto &t) { return t.isDone(); });
}

} // namespace model
