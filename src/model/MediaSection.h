#pragma once

#include "device/RemoteItem.h"

#include <QList>

namespace model {

// One month group of the media view; identified by `id`.
struct MediaSection
{
    QString id;
    QString title;
    QList<device::RemoteItem> items; // newest first

    bool operator==(const MediaSection &other) const { return id == other.id; }
};

} // namespace model
