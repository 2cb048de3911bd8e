#pragma once

#include <QHashFunctions>
#include <QString>

namespace model {

// What the sidebar's list has selected.
struct SidebarItem
{
    enum class Kind
    {
        phone,   // the storages list
        media,   // Photos & Videos
        storage, // the root of the storage `storage`
        place    // the quick place whose id is `place`
    };

    Kind kind = Kind::phone;
    quint32 storage = 0; // for Kind::storage only
    QString place;       // for Kind::place only

    static SidebarItem phone() { return {Kind::phone, 0, {}}; }
    static SidebarItem media() { return {Kind::media, 0, {}}; }
    static SidebarItem storageRoot(quint32 id) { return {Kind::storage, id, {}}; }
    static SidebarItem quickPlace(const QString &id) { return {Kind::place, 0, id}; }

    bool operator==(const SidebarItem &) const = default;
};

inline size_t qHash(const SidebarItem &item, size_t seed = 0)
{
    return qHashMulti(seed, int(item.kind), item.storage, item.place);
}

} // namespace model
