#pragma once

#include "Crumb.h"

#include <QList>
#include <optional>

namespace model {

// Where the browser stands: the storages list, the media view, a storage's root or a folder.
struct Location
{
    std::optional<quint32> storageID; // absent for the storages list and the media view
    QString storageName;              // empty when storageID is absent
    QList<Crumb> path;                // root to the folder shown; empty at a storage's root
    bool isMedia = false;

    bool operator==(const Location &) const = default;

    // The storages list; also where the browser stands while no phone is open.
    static const Location &root();
    // The Photos & Videos view.
    static const Location &media();

    // The folder listed here: the last crumb, or the storage's root.
    quint32 folderID() const;
};

size_t qHash(const Location &location, size_t seed = 0);

} // namespace model
