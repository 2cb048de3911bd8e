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
    // What the job came to; the status bar's mark follows it.
    enum class Kind
    {
        done,        // something was done, nothing failed
        nothingDone, // every item was skipped
        stopped,     // cancelled on the way
        failures     // some items failed (the user closed their list)
    };

    QUuid id;
    QString text;
    QStringList reveal;
    Kind kind = Kind::done;

    bool operator==(const Banner &other) const { return id == other.id; }
};

} // namespace transfer
