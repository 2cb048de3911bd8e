/*
 * Maps MTP object handles to files and folders of this computer. An object holds its parent's
 * handle and its own name, and paths are built from these on demand, so one rename moves a whole
 * subtree. Listing a folder reads the disk and gives each new name a handle, while names already
 * known keep theirs. The two maps, objects by handle and handles by storage, parent and name, must
 * change together. Nothing here locks, so callers have to serialize their calls.
 */
#include "ObjectStore.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace sim {

namespace {

std::uint64_t sizeOf(const fs::path &path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

} // namespace

// Links count nothing: the status calls don't follow them, and the recursive walk doesn't enter
// linked folders.
std::uint64_t storedBytes(const fs::path &path)
{
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (fs::is_regular_file(status))
        return sizeOf(path);
    if (!fs::is_directory(status))
        return 0;
    std::uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            total += sizeOf(it->path());
    }
    return total;
}

std::uint32_t ObjectStore::addStorage(Storage storage)
{
    // The upper half numbers the storage from 1 and the lower half is 1: the first gets
    // 0x00010001, the second 0x00020001.
    storage.id = static_cast<std::uint32_t>(storages_.size() + 1) << 16 | 1;
    storages_.push_back(std::move(storage));
    return storages_.back().id;
}

// The pointer leads into a vector, so a later addStorage can invalidate it.
Storage *ObjectStore::storage(std::uint32_t id)
{
    for (auto &s : storages_)
        if (s.id == id)
            return &s;
    return nullptr;
}

fs::path ObjectStore::pathOf(const Object &object) const
{
    // Climbs from the object to the root, then joins the names in reverse. Each parent must still
    // be in objects_, or at() throws; forget keeps this true by dropping descendants with their
    // folder.
    std::vector<const Object *> chain{&object};
    while (chain.back()->parent != 0)
        chain.push_back(&objects_.at(chain.back()->parent));
    fs::path path;
    for (const auto &s : storages_)
        if (s.id == object.storageId)
            path = s.folder;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path /= (*it)->name;
    return path;
}

bool ObjectStore::isFolder(const Object &object) const
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(pathOf(object), ec));
}

// A file that vanished from the disk loses its handle here, and so does everything known below it.
const Object *ObjectStore::find(std::uint32_t handle)
{
    auto it = objects_.find(handle);
    if (it == objects_.end())
        return nullptr;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(pathOf(it->second), ec))) {
        forget(handle);
        return nullptr;
    }
    return &it->second;
}

std::uint32_t ObjectStore::add(std::uint32_t storageId, std::uint32_t parent, const std::string &name)
{
    auto key = std::make_tuple(storageId, parent, name);
    if (auto it = byName_.find(key); it != byName_.end())
        return it->second;
    auto handle = next_++;
    objects_[handle] = Object{handle, storageId, parent, name};
    byName_[key] = handle;
    return handle;
}

std::vector<std::uint32_t> ObjectStore::children(std::uint32_t storageId, std::uint32_t parent)
{
    if (parent == 0xFFFFFFFF)
        parent = 0;
    auto *s = storage(storageId);
    if (!s)
        return {};
    fs::path folder = s->folder;
    if (parent != 0) {
        auto *p = find(parent);
        if (!p || p->storageId != storageId)
            return {};
        folder = pathOf(*p);
    }
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        auto st = entry.symlink_status(ec);
        if (fs::is_regular_file(st) || fs::is_directory(st))
            names.push_back(entry.path().filename().string());
    }
    // The order of a directory_iterator is unspecified; sorting makes new handles follow the
    // names.
    std::sort(names.begin(), names.end());
    std::vector<std::uint32_t> handles;
    for (const auto &name : names)
        handles.push_back(add(storageId, parent, name));
    return handles;
}

std::vector<std::uint32_t> ObjectStore::all(std::uint32_t storageId)
{
    std::vector<std::uint32_t> result;
    // Folders still to be listed, starting with the root. A folder's handle enters the result
    // before those of its contents.
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
        auto parent = pending.back();
        pending.pop_back();
        for (auto h : children(storageId, parent)) {
            result.push_back(h);
            if (isFolder(objects_.at(h)))
                pending.push_back(h);
        }
    }
    return result;
}

void ObjectStore::forget(std::uint32_t handle)
{
    auto it = objects_.find(handle);
    if (it == objects_.end())
        return;
    // The children are collected first, because erasing inside the loop over objects_ would break
    // its iteration.
    std::vector<std::uint32_t> kids;
    for (const auto &[h, o] : objects_)
        if (o.parent == handle)
            kids.push_back(h);
    for (auto k : kids)
        forget(k);
    it = objects_.find(handle);
    byName_.erase(std::make_tuple(it->second.storageId, it->second.parent, it->second.name));
    objects_.erase(it);
}

// Changes the records only; the caller renames the file. Children stay valid, as they refer to the
// handle and not to the name.
void ObjectStore::rename(std::uint32_t handle, const std::string &name)
{
    auto &o = objects_.at(handle);
    byName_.erase(std::make_tuple(o.storageId, o.parent, o.name));
    o.name = name;
    byName_[std::make_tuple(o.storageId, o.parent, o.name)] = handle;
}

// next_ runs on, so handles from before the call aren't given out again.
void ObjectStore::clear()
{
    storages_.clear();
    objects_.clear();
    byName_.clear();
}

} // namespace sim
