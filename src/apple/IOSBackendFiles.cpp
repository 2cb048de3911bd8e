// The iPhone backend's file operations: listing, copies both ways, folders, rename, delete, close.
#include "IOSBackend.h"
#include "camera/AppleBackend.h"
#include "device/DeviceError.h"
#include "device/ErrorText.h"
#include "device/FileNames.h"
#include "device/Log.h"
#include "device/PartName.h"
#include "device/Printable.h"
#include "device/ThumbnailHelpers.h"

#include <QSet>
#include <algorithm>
#include <libimobiledevice/afc.h>

namespace apple {

using device::DeviceError;
using device::RemoteItem;

namespace {

// The folder of a device path: "/Documents/a.txt" gives "/Documents", "/a.txt" gives "/".
QString parentPath(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The last component of a device path.
QString lastComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QString IOSBackend::partialStorage(quint32 storage) const
{
    if (storage == mediaStorageID)
        return PartialUploads::mediaStorage;
    if (const auto app = m_apps.find(storage); app != m_apps.end())
        return PartialUploads::appStorage(app->second.bundleID);
    return {};
}

void IOSBackend::forgetPartialIfGone(const AFCClient &afc, const PartialUploads::Entry &partial)
{
    try {
        if (!afc.entry(partial.path))
            m_partials.remove(partial);
    } catch (...) {
        // A device that can't say keeps the record: the next opening looks again.
    }
}

void IOSBackend::forgetPartial(quint32 storage, const QString &path)
{
    // Only a partial name can be recorded: the record is read for no other.
    if (PartialUploads::isPartName(lastComponent(path)))
        m_partials.remove(PartialUploads::Entry{partialStorage(storage), path});
}

QList<PartialUploads::Entry> IOSBackend::leftoverPartials()
{
    QList<PartialUploads::Entry> partials = m_partials.entries();
    const bool namesApps =
        std::any_of(partials.cbegin(), partials.cend(),
                    [](const PartialUploads::Entry &e) { return e.storage != PartialUploads::mediaStorage; });
    if (!namesApps || m_connection->isLost())
        return partials;
    if (!m_appsAreCurrent)
        refreshApps();
    // A list that could not be read tells nothing: then every entry is tried.
    if (!m_appsAreCurrent)
        return partials;
    QSet<QString> installed;
    for (const auto &[id, app] : m_apps)
        installed.insert(app.bundleID);
    // An app that is gone took its documents along; asking for them would only wait for refusals.
    const auto gone = [&installed](const PartialUploads::Entry &e) {
        return e.storage != PartialUploads::mediaStorage &&
               !installed.contains(PartialUploads::bundleID(e.storage));
    };
    for (const PartialUploads::Entry &entry : std::as_const(partials)) {
        if (gone(entry))
            m_partials.remove(entry);
    }
    partials.removeIf(gone);
    return partials;
}

void IOSBackend::removeLeftovers(QList<PartialUploads::Entry> remaining,
                                 std::shared_ptr<std::promise<void>> done)
{
    if (remaining.isEmpty() || m_connection->isLost()) {
        m_partials.save();
        done->set_value();
        return;
    }
    const PartialUploads::Entry partial = remaining.takeFirst();
    try {
        removeLeftover(partial);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        device::log(QStringLiteral("Couldn't remove the partial upload ") + device::printable(partial.path) +
                    QStringLiteral(": ") + device::printable(device::localizedDescription(error)));
        if (device::isDisconnection(error)) {
            m_partials.save();
            done->set_value();
            return;
        }
    }
    // One removal per job, so that the window's own requests never wait behind many.
    const std::weak_ptr<IOSBackend> weak = weak_from_this();
    m_worker.enqueue(device::Priority::background, [weak, remaining, done] {
        if (const std::shared_ptr<IOSBackend> self = weak.lock())
            self->removeLeftovers(remaining, done);
        else
            done->set_value();
    });
}

void IOSBackend::removeLeftover(const PartialUploads::Entry &partial)
{
    std::shared_ptr<AFCClient> afc;
    if (partial.storage == PartialUploads::mediaStorage) {
        afc = m_connection->media();
    } else {
        const QString bundleID = PartialUploads::bundleID(partial.storage);
        afc = m_connection->documentsClient(bundleID, bundleID);
    }
    // Only the file the upload made: a folder or link of that name since is someone else's.
    const std::optional<AFCClient::Entry> found = afc->entry(partial.path);
    if (found && !found->isFolder && !found->isLink) {
        afc->remove(partial.path);
        device::log(QStringLiteral("Removed the partial upload ") + device::printable(partial.path));
    }
    m_partials.remove(partial);
}

void IOSBackend::refuseCameraRoll(quint32 storage) const
{
    if (storage == cameraRollStorageID)
        throw DeviceError::failed(
            QStringLiteral("Photos can't be added to the %1's camera roll from a computer. "
                           "Copy them into an app or %1 Storage instead.")
                .arg(m_deviceClass));
}

runtime::Task<QList<RemoteItem>> IOSBackend::list(quint32 storage, quint32 parent)
{
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    if (storage == cameraRollStorageID && m_imageCapture)
        co_return co_await m_imageCapture->list(storage, parent);
    auto job = [self, storage, parent] { return self->listNow(storage, parent); };
    co_return co_await m_worker.run(device::Priority::urgent, std::move(job));
}

QList<RemoteItem> IOSBackend::listNow(quint32 storage, quint32 parent)
{
    const auto [afc, path] = folder(storage, parent);
    const bool mediaRoot = storage == mediaStorageID && parent == device::rootFolderID;
    QList<AFCClient::Entry> entries;
    try {
        entries = afc->list(path);
    } catch (const DeviceError &) {
        // An iPhone closes its camera roll while it is locked, and says so with a refusal.
        if (storage == cameraRollStorageID && afc->lastStatus() == AFC_E_PERM_DENIED)
            throw DeviceError::failed(
                QStringLiteral("The %1 is locked. Unlock it and try again.").arg(m_deviceClass));
        // A phone that never took a photo has no camera roll folder: an empty roll.
        if (storage == cameraRollStorageID && parent == device::rootFolderID &&
            afc->lastStatus() == AFC_E_OBJECT_NOT_FOUND)
            return {};
        throw;
    }
    QList<RemoteItem> items;
    for (const AFCClient::Entry &entry : entries) {
        if (entry.isLink)
            continue;
        // A name from the device that is no single path component would name another item.
        if (!device::isSafeFileName(entry.name))
            continue;
        if (mediaRoot &&
            (hiddenRootNames().contains(entry.name) || entry.name.startsWith(QLatin1String("com.apple."))))
            continue;
        items << remoteItem(entry, joinPath(path, entry.name), storage, parent);
    }
    return items;
}

runtime::Task<void> IOSBackend::download(RemoteItem item, QString to, device::ProgressFunction progress)
{
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    if (item.storageID == cameraRollStorageID && m_imageCapture) {
        co_await m_imageCapture->download(item, to, progress);
        co_return;
    }
    auto job = [self, item, to, progress] {
        const auto [afc, path] = self->locate(item);
        afc->download(path, to, item.size, progress);
    };
    co_await m_worker.run(device::Priority::urgent, std::move(job));
}

bool IOSBackend::writesIntoFiles(const RemoteItem &item) const
{
    return !(item.storageID == cameraRollStorageID && m_imageCapture);
}

runtime::Task<void> IOSBackend::download(RemoteItem item, device::WritableFile file,
                                         device::ProgressFunction progress)
{
    if (!writesIntoFiles(item)) {
        co_await DeviceBackend::download(std::move(item), std::move(file), std::move(progress));
        co_return;
    }
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    auto job = [self, item, file, progress] {
        const auto [afc, path] = self->locate(item);
        afc->download(path, file, item.size, progress);
    };
    co_await m_worker.run(device::Priority::urgent, std::move(job));
}

runtime::Task<void> IOSBackend::downloadBatch(QList<device::DownloadRequest> files,
                                              device::BatchProgress progress, device::BatchOutcome outcome)
{
    const bool intoFiles =
        std::all_of(files.cbegin(), files.cend(),
                    [this](const device::DownloadRequest &r) { return writesIntoFiles(r.item); });
    if (!intoFiles) {
        co_await DeviceBackend::downloadBatch(std::move(files), std::move(progress), std::move(outcome));
        co_return;
    }
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    auto job = [self, files, progress, outcome] {
        const auto write = [&self](const device::DownloadRequest &request,
                                   const device::ProgressFunction &fileProgress) {
            const auto [afc, path] = self->locate(request.item);
            afc->download(path, request.file, request.item.size, fileProgress);
        };
        device::downloadEach(files, progress, outcome, write);
    };
    co_await m_worker.run(device::Priority::urgent, std::move(job));
}

runtime::Task<RemoteItem> IOSBackend::upload(QString source, QString name, quint64 size, quint32 storage,
                                             quint32 parent, device::ProgressFunction progress)
{
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    auto job = [self, source, name, size, storage, parent, progress] {
        return self->uploadNow(source, name, size, storage, parent, progress);
    };
    co_return co_await m_worker.run(device::Priority::urgent, std::move(job));
}

void IOSBackend::uploadThroughPartial(AFCClient &afc, const QString &storageKey, const QString &source,
                                      const QString &path, quint64 size,
                                      const device::ProgressFunction &progress)
{
    // Written under a hidden name and renamed once whole, so that a copy cut short (an unplug)
    // never stands under the item's name looking complete. The name is recorded before the file is
    // made, so that whatever a cut leaves is removed at the next opening.
    const QString temporary = joinPath(parentPath(path), device::partName(lastComponent(path)));
    const PartialUploads::Entry partial{storageKey, temporary};
    m_partials.add(partial);
    try {
        afc.upload(source, temporary, size, progress);
    } catch (...) {
        // The client removes what a failed copy wrote, as long as the device still answers.
        forgetPartialIfGone(afc, partial);
        throw;
    }
    try {
        afc.rename(temporary, path);
    } catch (const DeviceError &error) {
        if (error.code() != DeviceError::Code::disconnected) {
            try {
                afc.remove(temporary);
                m_partials.remove(partial);
            } catch (const DeviceError &) {
            }
        }
        throw;
    }
    m_partials.remove(partial);
}

RemoteItem IOSBackend::uploadNow(const QString &source, const QString &name, quint64 size, quint32 storage,
                                 quint32 parent, const device::ProgressFunction &progress)
{
    refuseCameraRoll(storage);
    device::requireSafeFileName(name, m_deviceClass);
    const auto [afc, folderPath] = folder(storage, parent);
    const QString path = joinPath(folderPath, name);
    uploadThroughPartial(*afc, partialStorage(storage), source, path, size, progress);
    std::optional<AFCClient::Entry> entry = afc->entry(path);
    if (!entry)
        entry = AFCClient::Entry{name, false, false, size, QDateTime::currentDateTimeUtc()};
    return remoteItem(*entry, path, storage, parent);
}

runtime::Task<RemoteItem> IOSBackend::createFolder(QString name, quint32 storage, quint32 parent)
{
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    auto job = [self, name, storage, parent] { return self->createFolderNow(name, storage, parent); };
    co_return co_await m_worker.run(device::Priority::urgent, std::move(job));
}

RemoteItem IOSBackend::createFolderNow(const QString &name, quint32 storage, quint32 parent)
{
    refuseCameraRoll(storage);
    device::requireSafeFileName(name, m_deviceClass);
    const auto [afc, folderPath] = folder(storage, parent);
    const QString path = joinPath(folderPath, name);
    afc->makeFolder(path);
    return remoteItem(AFCClient::Entry{name, true, false, 0, QDateTime::currentDateTimeUtc()}, path, storage,
                      parent);
}

runtime::Task<void> IOSBackend::rename(RemoteItem item, QString to)
{
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    auto job = [self, item, to] { self->renameNow(item, to); };
    co_await m_worker.run(device::Priority::urgent, std::move(job));
}

void IOSBackend::renameNow(const RemoteItem &item, const QString &to)
{
    refuseCameraRoll(item.storageID);
    device::requireSafeFileName(to, m_deviceClass);
    const auto [afc, oldPath] = locate(item);
    const QString folderPath = parentPath(oldPath);
    const QString newPath = joinPath(folderPath, to);
    // AFC renames over an existing item; another item of that name is refused instead. A name
    // that differs from the old one in case only may be the item itself on a device that
    // ignores case, so there only an exact match counts.
    if (newPath != oldPath && afc->entry(newPath)) {
        const bool sameItem =
            newPath.compare(oldPath, Qt::CaseInsensitive) == 0 && !afc->names(folderPath).contains(to);
        if (!sameItem)
            afc->check(AFC_E_OBJECT_EXISTS);
    }
    afc->rename(oldPath, newPath);
    forgetPartial(item.storageID, oldPath);

    const Node oldNode{item.storageID, oldPath};
    const Node newNode{item.storageID, newPath};
    // Whatever the new path named before is gone now: one path never has two ids.
    if (const auto displaced = m_ids.constFind(newNode); displaced != m_ids.cend() && *displaced != item.id)
        m_nodes.remove(*displaced);
    m_ids.remove(oldNode);
    m_ids.insert(newNode, item.id);
    m_nodes.insert(item.id, newNode);
}

runtime::Task<void> IOSBackend::delete_(RemoteItem item)
{
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    if (item.storageID == cameraRollStorageID) {
        if (!m_imageCapture)
            throw DeviceError::failed(
                QStringLiteral("This %1 doesn't let a computer delete from its camera roll. "
                               "Delete them in the Photos app on the %1.")
                    .arg(m_deviceClass));
        co_await m_imageCapture->delete_(item);
        co_return;
    }
    auto job = [self, item] { self->deleteNow(item); };
    co_await m_worker.run(device::Priority::urgent, std::move(job));
}

void IOSBackend::deleteNow(const RemoteItem &item)
{
    const auto [afc, path] = locate(item);
    afc->remove(path);
    forgetPartial(item.storageID, path);
    m_ids.remove(Node{item.storageID, path});
    m_nodes.remove(item.id);
}

void IOSBackend::close()
{
    device::ThumbnailHelpers::cancel(*m_open);
    if (m_imageCapture)
        m_imageCapture->close(); // returns at once; the camera is let go on the main thread
    // The job may run after this call gave up waiting: it holds the connection itself.
    std::shared_ptr<IOSConnection> connection = m_connection;
    m_worker.runAndWait(closeTimeout, [connection] { connection->close(); });
}

} // namespace apple
