#pragma once

#include <QSet>

namespace transfer {

// What a finished job changed on the phone, for the model to refresh what it shows.
// `ids` is used by `deleted` only.
struct PhoneChange
{
    enum class Kind
    {
        deleted,   // these items are no longer on the phone
        added,     // items were added to the phone
        outOfDate, // the phone differs from what was last listed
        apps,      // the installed apps changed
    };

    Kind kind;
    QSet<quint32> ids;
};

} // namespace transfer
