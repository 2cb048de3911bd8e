#pragma once

#include "device/DeviceBackend.h"
#include "runtime/Task.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <memory>
#include <optional>

namespace transfer {

// What one copy to the phone knows about the folders under its destination: relative folder
// paths resolved to phone folder ids (reusing a folder of that name, else creating it), and
// the contents of the phone folders it has seen. One owner, on the main thread; lives for one
// upload. A folder with known contents is taken to be fully known: the seed, a listing the
// tree took, or a folder the tree made (empty, never listed).
class PhoneFolderTree
{
public:
    // `destination` (the storage root marker allowed) with its current contents.
    PhoneFolderTree(std::shared_ptr<device::DeviceBackend> device, quint32 storage, quint32 destination,
                    QList<device::RemoteItem> contents);

    // The first known child of `folder` named `name` ignoring case, file or folder; none when
    // the folder's contents are not known. Never calls the phone; costs the same in a folder of
    // any size.
    std::optional<device::RemoteItem> child(const QString &name, quint32 folder) const;

    // The folder id for `path` (folder names below the destination; empty is the destination).
    // Reuses the first same-named child when it is a folder, else asks the phone to create one.
    // Lists each folder at most once; remembers each answer. Backend errors pass out unchanged
    // and nothing is remembered for the failed path.
    runtime::Task<quint32> folderID(QStringList path);

    // Makes sure the contents of `folder` are known, listing it once if need be, so that
    // same-name tests in a reused folder see what is there.
    runtime::Task<void> learn(quint32 folder);

    // Appends to the known contents of `folder`; nothing when they are not known.
    void add(const device::RemoteItem &item, quint32 folder);
    // Forgets a known child with the id of `item` (after it was deleted on the phone).
    void remove(const device::RemoteItem &item, quint32 folder);

    // The form in which two names count as the same: case-folded.
    static QString folded(const QString &name) { return name.toCaseFolded(); }

private:
    // A known folder's children by case-folded name, each name's items in the order learnt.
    using Children = QHash<QString, QList<device::RemoteItem>>;
    void insert(quint32 folder, const QList<device::RemoteItem> &contents);

    std::shared_ptr<device::DeviceBackend> m_device;
    quint32 m_storage;
    QHash<quint32, Children> m_children;
    QHash<QStringList, quint32> m_folders;
};

} // namespace transfer
