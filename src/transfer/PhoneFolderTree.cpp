/*
 * Resolves relative folder paths to phone folder ids, with two caches: ids by path and children by
 * folder id. folderID works down from the destination, calling itself for the parent, learn for
 * the parent's contents and child for a name match before it asks the device to create a folder. A
 * key in m_children marks a folder as known even when its entry is empty, and child, add and
 * remove rely on that instead of listing.
 */
#include "PhoneFolderTree.h"

namespace transfer {

using device::RemoteItem;

PhoneFolderTree::PhoneFolderTree(std::shared_ptr<device::DeviceBackend> device, quint32 storage,
                                 quint32 destination, QList<RemoteItem> contents)
    : m_device(std::move(device)), m_storage(storage)
{
    // The empty path is the end of folderID's recursion, so it must be present before the first
    // call.
    m_folders.insert(QStringList(), destination);
    insert(destination, contents);
}

void PhoneFolderTree::insert(quint32 folder, const QList<RemoteItem> &contents)
{
    // The subscript creates the entry even when contents is empty, which is what marks an empty
    // folder as known.
    Children &children = m_children[folder];
    children.reserve(contents.size());
    for (const RemoteItem &item : contents)
        children[folded(item.name)].append(item);
}

std::optional<RemoteItem> PhoneFolderTree::child(const QString &name, quint32 folder) const
{
    auto it = m_children.constFind(folder);
    if (it == m_children.constEnd())
        return std::nullopt;
    auto named = it->constFind(folded(name));
    if (named == it->constEnd() || named->isEmpty())
        return std::nullopt;
    return named->first();
}

runtime::Task<quint32> PhoneFolderTree::folderID(QStringList path)
{
    if (auto known = m_folders.constFind(path); known != m_folders.constEnd())
        co_return *known;
    // The path cannot be empty here, because the empty path was found in m_folders above.
    const QString name = path.takeLast();
    const QStringList full = path + QStringList{name};
    // For "A", "B" this first resolves "A", which in turn resolves the empty path, and then looks
    // for "B" inside it.
    const quint32 parent = co_await folderID(path);
    co_await learn(parent);
    const std::optional<RemoteItem> existing = child(name, parent);
    // A file of that name does not serve, so a folder is still requested from the phone in that
    // case.
    if (existing && existing->isFolder) {
        m_folders.insert(full, existing->id);
        co_return existing->id;
    }
    const RemoteItem made = co_await m_device->createFolder(name, m_storage, parent);
    add(made, parent);
    // The new folder is entered as known and empty, so learn never lists it.
    m_children.insert(made.id, Children());
    m_folders.insert(full, made.id);
    co_return made.id;
}

runtime::Task<void> PhoneFolderTree::learn(quint32 folder)
{
    if (m_children.contains(folder))
        co_return;
    const QList<RemoteItem> contents = co_await m_device->list(m_storage, folder);
    insert(folder, contents);
}

void PhoneFolderTree::add(const RemoteItem &item, quint32 folder)
{
    auto it = m_children.find(folder);
    if (it != m_children.end())
        (*it)[folded(item.name)].append(item);
}

void PhoneFolderTree::remove(const RemoteItem &item, quint32 folder)
{
    auto it = m_children.find(folder);
    if (it == m_children.end())
        return;
    const auto sameID = [&item](const RemoteItem &known) { return known.id == item.id; };
    // Where its name says, else (a name the phone changed) wherever it is.
    auto named = it->find(folded(item.name));
    if (named != it->end() && named->removeIf(sameID) > 0) {
        if (named->isEmpty())
            it->erase(named);
        return;
    }
    // Erasing returns the next entry, so the iterator moves on exactly once per round whether or
    // not the name's list became empty.
    for (auto each = it->begin(); each != it->end();) {
        each->removeIf(sameID);
        each = each->isEmpty() ? it->erase(each) : std::next(each);
    }
}

} // namespace transfer
