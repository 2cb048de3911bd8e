#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

// One storage of the simulated phone: a folder of this computer.
struct Storage
{
    std::uint32_t id = 0;
    std::filesystem::path folder;
    std::string description;
    std::string volumeId;
    std::uint16_t type = 3; // 3 fixed RAM, 4 removable RAM
    std::uint64_t capacity = 64ull << 30;
    std::uint64_t freeBytes = 32ull << 30;
    // The largest file the storage's file system holds (FAT: 4 GiB - 1); larger ones answer
    // Object_Too_Large.
    std::uint64_t largestFile = UINT64_MAX;
};

// What the files at path (a file, or a folder and everything below it) count against free space:
// their sizes, holes included, as a phone counts what it stored.
std::uint64_t storedBytes(const std::filesystem::path &path);

// One file or folder served by the phone. Parent 0 is the storage root.
struct Object
{
    std::uint32_t handle = 0;
    std::uint32_t storageId = 0;
    std::uint32_t parent = 0;
    std::string name;
};

// Hands out MTP object handles for the files under each storage folder. Handles are assigned when
// a folder is first listed (in name order) and stay stable for the life of the store.
class ObjectStore
{
public:
    std::uint32_t addStorage(Storage storage);
    const std::vector<Storage> &storages() const { return storages_; }
    Storage *storage(std::uint32_t id);

    // Direct children of parent (0 or 0xFFFFFFFF: the root), read from the disk.
    std::vector<std::uint32_t> children(std::uint32_t storageId, std::uint32_t parent);
    // Every object below the storage root.
    std::vector<std::uint32_t> all(std::uint32_t storageId);

    // The object, when its file still exists.
    const Object *find(std::uint32_t handle);
    // The object as last seen, without looking at the disk.
    const Object *get(std::uint32_t handle) const
    {
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : &it->second;
    }
    std::filesystem::path pathOf(const Object &object) const;
    bool isFolder(const Object &object) const;

    std::uint32_t add(std::uint32_t storageId, std::uint32_t parent, const std::string &name);
    void forget(std::uint32_t handle);
    void rename(std::uint32_t handle, const std::string &name);
    void clear();

private:
    std::vector<Storage> storages_;
    std::map<std::uint32_t, Object> objects_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::string>, std::uint32_t> byName_;
    std::uint32_t next_ = 1;
};

} // namespace sim
