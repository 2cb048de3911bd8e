#pragma once

#include <QString>
#include <QUuid>

namespace transfer {

// One line of a job's failure list: the item as the user knows it and the sentence why.
// Identified by `id`, which is new for every failure.
struct TransferFailure
{
    QUuid id;
    QString name;
    QString reason;

    bool operator==(const TransferFailure &other) const { return id == other.id; }
};

} // namespace transfer
