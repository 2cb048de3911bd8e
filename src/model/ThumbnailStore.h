#pragma once

#include "device/DeviceBackend.h"
#include "device/RemoteItem.h"
#include "runtime/Task.h"

#include <QImage>
#include <memory>
#include <optional>

namespace model {

// Decoded thumbnails of the open phone's items, keyed by item id, and the ids that have none.
// Shared by every tile; lives on the main thread.
class ThumbnailStore
{
public:
    ThumbnailStore();
    ~ThumbnailStore();

    // The picture of `item`, fetched from `backend` once; none when it has none. Never fails.
    runtime::Task<std::optional<QImage>> thumbnail(device::RemoteItem item,
                                                   std::shared_ptr<device::DeviceBackend> backend);
    // A picture already in the cache, for showing it at once.
    std::optional<QImage> cached(quint32 id) const;
    // Forgets every picture and every missing id (a phone change, Refresh).
    void clear();
};

} // namespace model
