#pragma once

#include <QList>

namespace model {

// One key of the file table's sort order: a field of RemoteItem, its comparison, a direction.
// Names and kinds compare in the file manager's order, dates by time, sizes as numbers.
struct SortKey
{
    enum class Field
    {
        name,
        modified,
        kind,
        size
    };

    Field field = Field::name;
    bool ascending = true;

    bool operator==(const SortKey &) const = default;
};

// Most significant key first.
using SortOrder = QList<SortKey>;

} // namespace model
