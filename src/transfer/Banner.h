#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

namespace transfer {

// The sentence about the last finished job, shown under the browser. `reveal` holds the
// absolute paths of the top-level items written on this computer ("Show in File Manager"),
// empty for jobs that wrote nothing here. Identified by `id`, new for every banner.
struct Banner
{
    QUuid id;
    QString text;
    QStringList reveal;

    bool operator==(const Banner &other) const { return id == other.id; }
};

} // namespace transfer
