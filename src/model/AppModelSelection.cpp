// Selection by clicks and in bulk, opening items, and showing a photo in its folder.
#include "AppModel.h"
#include "transfer/TransferManager.h"

namespace model {

using device::RemoteItem;

void AppModel::click(const RemoteItem &item, int clickCount, Qt::KeyboardModifiers modifiers)
{
    // A double click opens just the clicked item, whatever the modifiers or the selection.
    if (clickCount == 2) {
        open({item.id});
        return;
    }
    // Ctrl is tested before Shift, so Ctrl+Shift toggles.
    if (modifiers & Qt::ControlModifier) {
        QSet<quint32> selection = m_selection;
        if (!selection.remove(item.id))
            selection.insert(item.id);
        setSelection(std::move(selection));
        // The anchor moves even when the item was just deselected, so a following Shift click
        // counts from here.
        m_selectionAnchor = item.id;
        return;
    }
    if ((modifiers & Qt::ShiftModifier) && m_selectionAnchor) {
        const QList<RemoteItem> &shown = displayedItems();
        const auto position = [&shown](quint32 id) -> qsizetype {
            for (qsizetype i = 0; i < shown.size(); ++i)
                if (shown[i].id == id)
                    return i;
            return -1;
        };
        // With the anchor at row 5, Shift on row 2 selects rows 2 to 5. The anchor stays, so Shift
        // on row 7 then selects 5 to 7. If either item isn't displayed, the click counts as a
        // plain one.
        const qsizetype a = position(*m_selectionAnchor);
        const qsizetype b = a < 0 ? -1 : position(item.id);
        if (a >= 0 && b >= 0) {
            QSet<quint32> range;
            for (qsizetype i = std::min(a, b); i <= std::max(a, b); ++i)
                range.insert(shown[i].id);
            setSelection(std::move(range));
            return;
        }
    }
    setSelection({item.id});
    m_selectionAnchor = item.id;
}

void AppModel::toggleSelection(const QList<RemoteItem> &items)
{
    QSet<quint32> ids;
    for (const RemoteItem &item : items)
        ids.insert(item.id);
    QSet<quint32> selection = m_selection;
    // A partly selected group is completed first and cleared only once it is whole: with 1
    // selected, toggling {1, 2} selects both, and toggling again removes both.
    if (selection.contains(ids))
        selection.subtract(ids);
    else
        selection.unite(ids);
    setSelection(std::move(selection));
}

bool AppModel::allSelected() const
{
    // Counts are compared, not ids, which relies on the selection holding displayed items only. An
    // empty list never counts as all selected.
    return m_displayedCount > 0 && m_selection.size() == m_displayedCount;
}

void AppModel::toggleSelectAll()
{
    if (allSelected()) {
        setSelection({});
        return;
    }
    QSet<quint32> all;
    for (const RemoteItem &item : displayedItems())
        all.insert(item.id);
    setSelection(std::move(all));
}

// A single folder is entered. With several items chosen, folders are left out and only the files
// are opened.
void AppModel::open(const QSet<quint32> &ids)
{
    const QList<RemoteItem> chosen = itemsWithIDs(displayedItems(), ids);
    if (chosen.size() == 1 && chosen.first().isFolder) {
        Location inside = m_location;
        inside.path.append(Crumb{chosen.first().id, chosen.first().name});
        navigate(std::move(inside));
        return;
    }
    QList<RemoteItem> files;
    for (const RemoteItem &item : chosen)
        if (!item.isFolder)
            files.append(item);
    if (!files.isEmpty() && m_device)
        m_transfers->open(std::move(files), m_device);
}

void AppModel::showInFolder(quint32 id)
{
    const Location *folder = m_mediaFolders.find(id);
    if (!folder)
        return;
    // Must come before the selection, because show() clears it. If the folder is already open,
    // navigate does nothing and the item is still selected.
    navigate(*folder);
    setSelection({id});
}

QList<RemoteItem> AppModel::itemsWithIDs(const QList<RemoteItem> &list, const QSet<quint32> &ids)
{
    // The result follows the order of the list, and ids not in it are passed over.
    QList<RemoteItem> found;
    for (const RemoteItem &item : list)
        if (ids.contains(item.id))
            found.append(item);
    return found;
}

} // namespace model
