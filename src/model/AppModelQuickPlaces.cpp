// Quick places: which well-known folders the phone has, opening one, and the sidebar's selection.
#include "AppModel.h"

#include <QSet>

namespace model {

using device::RemoteItem;
using device::StorageInfo;

// Judges presence by the first component of each path alone, which takes a single listing of the
// primary storage's top folder. A place with the path DCIM/Camera is therefore offered as soon as
// a DCIM folder exists; openQuickPlaceFrom finds out whether the rest does.
runtime::Task<void> AppModel::loadQuickPlaces()
{
    const std::optional<StorageInfo> primary = primaryStorage();
    if (!primary)
        co_return;
    const DevicePtr backend = m_device;
    QList<RemoteItem> root;
    try {
        root = co_await listing(primary->id, device::rootFolderID, false);
    } catch (...) {
        // On failure the quick places already set remain.
        co_return;
    }
    // The phone may have been replaced during the wait, and the folders found would then describe
    // the wrong one.
    if (m_device != backend)
        co_return;
    QSet<QString> folders;
    // Names are lowered here and in the lookup below, so "dcim" and "DCIM" match. Files with such
    // a name don't count.
    for (const RemoteItem &item : std::as_const(root))
        if (item.isFolder)
            folders.insert(item.name.toLower());
    QList<QuickPlace> places;
    for (const QuickPlace &place : QuickPlace::all()) {
        const bool present =
            std::any_of(place.paths.begin(), place.paths.end(), [&](const QStringList &path) {
                return !path.isEmpty() && folders.contains(path.first().toLower());
            });
        if (present)
            places.append(place);
    }
    setQuickPlaces(std::move(places));
}

runtime::Task<void> AppModel::openQuickPlace(QuickPlace place, StorageInfo storage)
{
    co_await openQuickPlaceFrom(std::move(place), std::move(storage), m_location, m_device);
}

runtime::Task<void> AppModel::openQuickPlaceFrom(QuickPlace place, StorageInfo storage, Location from,
                                                 DevicePtr backend)
{
    // The walk's answer belongs to the place and phone the user asked from: once they have
    // gone elsewhere, it neither moves them nor tells them anything.
    const auto stillWanted = [this, &from, &backend] { return m_location == from && m_device == backend; };
    // The paths are alternatives in order of preference: the first that resolves is opened and the
    // rest are not tried.
    for (const QStringList &path : std::as_const(place.paths)) {
        std::optional<Location> found = co_await resolve(path, storage);
        // Checked after each wait, before moving, trying the next path or giving notice.
        if (!stillWanted())
            co_return;
        if (found) {
            navigate(std::move(*found));
            co_return;
        }
    }
    setNotice(QStringLiteral("This phone doesn't have a ") + place.title + QStringLiteral(" folder."));
}

// Walks down from the top folder with one listing per component, since a folder's id is known only
// from its parent's listing. For DCIM/Camera it lists the top folder to find DCIM, then lists DCIM
// by its id to find Camera, and returns two crumbs. An empty path gives the storage's top folder.
runtime::Task<std::optional<Location>> AppModel::resolve(QStringList path, StorageInfo storage)
{
    QList<Crumb> crumbs;
    quint32 folder = device::rootFolderID;
    for (const QString &component : std::as_const(path)) {
        QList<RemoteItem> list;
        try {
            // Cached listings will do, so paths with a common beginning don't ask the phone twice
            // for it.
            list = co_await listing(storage.id, folder, false);
        } catch (...) {
            // A folder that can't be listed is treated like one that doesn't exist, and the caller
            // goes on to its next path.
            co_return std::nullopt;
        }
        const auto match = std::find_if(list.cbegin(), list.cend(), [&component](const RemoteItem &item) {
            return item.isFolder && item.name.compare(component, Qt::CaseInsensitive) == 0;
        });
        if (match == list.cend())
            co_return std::nullopt;
        // The crumb takes the phone's own spelling of the name, not the one searched for.
        crumbs.append(Crumb{match->id, match->name});
        folder = match->id;
    }
    co_return Location{storage.id, storage.name, std::move(crumbs), false};
}

std::optional<SidebarItem> AppModel::sidebarSelection() const
{
    if (m_phase.kind != Phase::Kind::connected)
        return std::nullopt;
    if (m_location.isMedia)
        return SidebarItem::media();
    if (!m_location.storageID)
        return SidebarItem::phone();
    if (m_location.path.isEmpty())
        return SidebarItem::storageRoot(*m_location.storageID);
    // Quick places are opened on the primary storage only, so the same path on another storage
    // marks nothing.
    const std::optional<StorageInfo> primary = primaryStorage();
    if (!primary || primary->id != *m_location.storageID)
        return std::nullopt;
    QStringList names;
    for (const Crumb &crumb : m_location.path)
        names.append(crumb.name.toLower());
    for (const QuickPlace &place : m_quickPlaces) {
        for (const QStringList &path : place.paths) {
            // The whole path must match, not just its beginning: inside a subfolder of
            // DCIM/Camera, the place for DCIM/Camera is not marked.
            if (path.size() != names.size())
                continue;
            bool same = true;
            for (qsizetype i = 0; i < path.size() && same; ++i)
                same = path[i].toLower() == names[i];
            if (same)
                return SidebarItem::quickPlace(place.id);
        }
    }
    // An ordinary folder has no entry in the sidebar, so nothing is selected.
    return std::nullopt;
}

// Each kind of entry leads to navigate, which ignores the place already shown. An empty selection
// changes nothing.
void AppModel::select(std::optional<SidebarItem> item)
{
    if (!item)
        return;
    switch (item->kind) {
    case SidebarItem::Kind::phone:
        navigate(Location::root());
        return;
    case SidebarItem::Kind::media:
        navigate(Location::media());
        return;
    case SidebarItem::Kind::storage:
        for (const StorageInfo &storage : std::as_const(m_storages)) {
            if (storage.id == item->storage) {
                navigate(Location{storage.id, storage.name, {}, false});
                return;
            }
        }
        // The entry may name a storage that has since gone from the list; the view then stays
        // where it is.
        return;
    case SidebarItem::Kind::place: {
        const auto place = std::find_if(m_quickPlaces.cbegin(), m_quickPlaces.cend(),
                                        [&item](const QuickPlace &p) { return p.id == item->place; });
        const std::optional<StorageInfo> primary = primaryStorage();
        if (place == m_quickPlaces.cend() || !primary)
            return;
        // The location and phone are read at the moment of choosing, before the walk starts, so
        // that openQuickPlaceFrom can tell whether the user has moved since. The place and storage
        // are passed as copies because the task outlives this call.
        keepTask(runtime::spawn(openQuickPlaceFrom(*place, *primary, m_location, m_device)));
        return;
    }
    }
}

} // namespace model
