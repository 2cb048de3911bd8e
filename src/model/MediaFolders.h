#pragma once

#include "Location.h"

#include <QHash>
#include <QList>

namespace model {

// The folder each scanned item was found in. Each folder is kept once and each item by the
// folder's place: a phone's 100,000 photos lie in a few hundred folders, and a table holding a
// location per item takes many times the memory and as much longer to grow.
class MediaFolders
{
public:
    // Files `item` under `folder`. Items come folder by folder, so the last folder added is the
    // only one looked for.
    void insert(quint32 item, const Location &folder);
    void remove(quint32 item);
    void clear();
    bool contains(quint32 item) const { return m_folderOf.contains(item); }
    // The folder of `item`, or null when it has none.
    const Location *find(quint32 item) const;
    // The folder of `item`, or an empty location.
    Location value(quint32 item) const;
    qsizetype size() const { return m_folderOf.size(); }

private:
    QList<Location> m_folders;
    QHash<quint32, quint32> m_folderOf; // item → position in m_folders
};

} // namespace model
