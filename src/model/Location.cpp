/*
 * Supplies the two fixed places, the id of the folder a location lists, and a hash over the same
 * fields that equality compares.
 */
#include "Location.h"

#include "device/RemoteItem.h"

namespace model {

const Location &Location::root()
{
    static const Location value{std::nullopt, QString(), {}, false};
    return value;
}

const Location &Location::media()
{
    static const Location value{std::nullopt, QString(), {}, true};
    return value;
}

quint32 Location::folderID() const
{
    return path.isEmpty() ? device::rootFolderID : path.last().id;
}

size_t qHash(const Location &location, size_t seed)
{
    // Equal locations must hash alike, so a field that operator== ignores must not go in here.
    QtPrivate::QHashCombine combine;
    seed = combine(seed, location.storageID ? 1u : 0u);
    if (location.storageID)
        seed = combine(seed, *location.storageID);
    seed = combine(seed, location.storageName);
    // An empty path adds no crumbs and still mixes in its length, 0.
    seed = combine(seed, location.path.size());
    for (const Crumb &crumb : location.path) {
        seed = combine(seed, crumb.id);
        seed = combine(seed, crumb.name);
    }
    return combine(seed, location.isMedia);
}

} // namespace model
