/*
 * Keeps a folder tree in maps and serves it through the device backend interface, so that a test
 * decides what a listing returns and when it ends. Folders and files go through one private helper
 * that hands out the ids and records the parent, and listings read the same maps. Holds and errors
 * are public fields that a listing consults while it runs, so a test can change them between calls
 * or while a listing waits. Downloads and uploads end in an error.
 */
#pragma once

#include "device/DeviceBackend.h"
#include "device/DeviceError.h"
#include "runtime/Continuation.h"

#include <QDateTime>
#include <QMap>
#include <QStringList>
#include <map>
#include <vector>

namespace testing_support {

// A phone in memory with any number of storages, for what the model must do when listings
// fail, hang or come back late. Works inline on the main thread and counts its listings.
class MemoryPhone final : public device::DeviceBackend
{
public:
    explicit MemoryPhone(device::DeviceKind kind = device::DeviceKind::android) : m_kind(kind) {}

    quint32 addStorage(const QString &name, bool removable = false,
                       device::StorageInfo::Role role = device::StorageInfo::Role::drive,
                       device::StorageInfo::Access access = device::StorageInfo::Access::full)
    {
        device::StorageInfo storage;
        // Ids depend only on the order of the calls: 0x10001 for the first storage, 0x20001 for
        // the second. Two phones built alike therefore have equal storage ids.
        storage.id = 0x10001 + quint32(m_storages.size()) * 0x10000;
        storage.name = name;
        storage.isRemovable = removable;
        storage.role = role;
        storage.access = access;
        m_storages.append(storage);
        return storage.id;
    }
    const QList<device::StorageInfo> &storageList() const { return m_storages; }

    // Adds the folders of `path` ("DCIM/Camera") that are missing; gives the id of the last.
    quint32 folder(quint32 storage, const QString &path)
    {
        quint32 parent = device::rootFolderID;
        // Empty parts are skipped, so an empty path gives the root folder and "A//B" the same
        // folder as "A/B".
        for (const QString &name : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            // Zero means not found, which works because item ids start at 100.
            quint32 found = 0;
            for (quint32 id : m_children.value({storage, parent}))
                if (m_items.at(id).isFolder && m_items.at(id).name == name)
                    found = id;
            parent = found ? found : add(storage, parent, name, true, std::nullopt);
        }
        return parent;
    }
    // A file in the folder at `path` (made when missing).
    quint32 file(quint32 storage, const QString &path, std::optional<QDateTime> modified = std::nullopt)
    {
        // For "A/B/photo.jpg" the last slash is at 3, which gives the folder "A/B" and the name
        // "photo.jpg". An existing name is not looked up, so the same path given twice makes two
        // entries.
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const quint32 parent = slash < 0 ? device::rootFolderID : folder(storage, path.left(slash));
        return add(storage, parent, path.mid(slash + 1), false,
                   modified ? modified : QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    }
    // An entry of the folder `parent` that names an existing folder again (a loop on the phone).
    void link(quint32 storage, quint32 parent, quint32 folderID)
    {
        // Only the list of children grows. The item keeps the parentID it was made with, even when
        // it is listed from here.
        m_children[{storage, parent}].append(folderID);
    }
    device::RemoteItem item(quint32 id) const { return m_items.at(id); }

    int listCalls = 0;
    // Written in hexadecimal, so folder 100 appears as "64".
    QStringList listed;                                       // folder ids listed, in order
    // The storage is not part of the key, so an error set for the root folder hits the root of
    // every storage.
    QMap<quint32, std::exception_ptr> failList;               // folder id -> error of every listing
    // Read when a listing starts. Clearing it lets later listings through but leaves the waiting
    // ones held.
    bool holdLists = false;                                   // each listing waits for release()
    std::optional<QList<device::StorageInfo>> storagesAnswer; // replaces the storages when set
    int storagesCalls = 0;

    void release()
    {
        Q_ASSERT(!m_held.empty());
        auto continuation = m_held.front();
        // Taken out before it resumes, so that a listing started or released by the resumed code
        // finds the queue already up to date.
        m_held.erase(m_held.begin());
        continuation.resume();
    }
    std::size_t heldLists() const { return m_held.size(); }

    QString name() const override { return QStringLiteral("Memory Phone"); }
    int vendorID() const override { return 0; }
    int productID() const override { return 0; }
    device::DeviceKind kind() const override { return m_kind; }

    runtime::Task<QList<device::StorageInfo>> storages() override
    {
        ++storagesCalls;
        co_return storagesAnswer ? *storagesAnswer : m_storages;
    }

    runtime::Task<QList<device::RemoteItem>> list(quint32 storage, quint32 parent) override
    {
        // Counted and recorded before the wait, so a held listing already shows in both.
        ++listCalls;
        listed << QString::number(parent, 16);
        if (holdLists) {
            auto start = [this](runtime::Continuation<void> continuation) { m_held.push_back(continuation); };
            co_await runtime::withContinuation<void>(std::move(start));
        }
        // Looked up after the wait, as are the children below, so changes made while a listing is
        // held still count. A folder without children gives an empty list, not an error.
        if (failList.contains(parent))
            std::rethrow_exception(failList.value(parent));
        QList<device::RemoteItem> items;
        for (quint32 id : m_children.value({storage, parent}))
            items << m_items.at(id);
        co_return items;
    }

    runtime::Task<void> download(device::RemoteItem, QString, device::ProgressFunction) override
    {
        co_await refuse();
    }
    runtime::Task<device::RemoteItem> upload(QString, QString, quint64, quint32, quint32,
                                             device::ProgressFunction) override
    {
        co_await refuse();
        co_return device::RemoteItem(0, 0, 0, {}, 0, std::nullopt, false);
    }
    runtime::Task<device::RemoteItem> createFolder(QString name, quint32 storage, quint32 parent) override
    {
        co_return m_items.at(add(storage, parent, name, true, std::nullopt));
    }
    QStringList renames;
    runtime::Task<void> rename(device::RemoteItem item, QString to) override
    {
        renames << item.name + QStringLiteral(" -> ") + to;
        const device::RemoteItem old = m_items.at(item.id);
        // The id stays the same, so the lists of children need no change.
        m_items.insert_or_assign(item.id, device::RemoteItem(old.id, old.storageID, old.parentID, to,
                                                             old.size, old.modified, old.isFolder));
        co_return;
    }
    runtime::Task<void> delete_(device::RemoteItem) override { co_return; }
    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem) override
    {
        co_return std::nullopt;
    }
    void close() override {}

private:
    static runtime::Task<void> refuse()
    {
        // The co_return after the throw makes this a coroutine, so the error travels in the task
        // to whoever awaits it.
        throw device::DeviceError::failed(QStringLiteral("Not here."));
        co_return;
    }

    quint32 add(quint32 storage, quint32 parent, const QString &name, bool isFolder,
                std::optional<QDateTime> modified)
    {
        // One counter serves files and folders of all storages, so the first entry made on a phone
        // has id 100.
        const quint32 id = m_nextID++;
        m_items.emplace(
            id, device::RemoteItem(id, storage, parent, name, isFolder ? 0 : 100, modified, isFolder));
        m_children[{storage, parent}].append(id);
        return id;
    }

    device::DeviceKind m_kind;
    QList<device::StorageInfo> m_storages;
    std::map<quint32, device::RemoteItem> m_items;
    // Storage and folder id to the ids of the entries, in the order they were added, which is also
    // the order of a listing.
    QMap<std::pair<quint32, quint32>, QList<quint32>> m_children;
    quint32 m_nextID = 100;
    std::vector<runtime::Continuation<void>> m_held;
};

} // namespace testing_support
