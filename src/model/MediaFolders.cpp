/*
 * Maps item ids to positions in a folder list that only grows until it is cleared, so stored
 * positions stay right.
 */
#include "MediaFolders.h"

namespace model {

void MediaFolders::insert(quint32 item, const Location &folder)
{
    if (m_folders.isEmpty() || !(m_folders.constLast() == folder))
        m_folders.append(folder);
    m_folderOf.insert(item, quint32(m_folders.size() - 1));
}

// The folder stays listed even without items: taking it out would shift the positions other items
// hold.
void MediaFolders::remove(quint32 item)
{
    m_folderOf.remove(item);
}

void MediaFolders::clear()
{
    m_folders.clear();
    m_folderOf.clear();
}

const Location *MediaFolders::find(quint32 item) const
{
    const auto found = m_folderOf.constFind(item);
    return found == m_folderOf.constEnd() ? nullptr : &m_folders.at(*found);
}

Location MediaFolders::value(quint32 item) const
{
    const Location *folder = find(item);
    return folder ? *folder : Location{};
}

} // namespace model
