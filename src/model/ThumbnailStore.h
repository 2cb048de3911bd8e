#pragma once

#include "device/DeviceBackend.h"
#include "device/RemoteItem.h"
#include "runtime/Task.h"

#include <QCache>
#include <QImage>
#include <QSet>
#include <memory>
#include <optional>

namespace model {

// Decoded thumbnails of the open phone's items, keyed by item id, and the ids that have none.
// Shared by every tile; lives on the main thread.
//
// Pictures are kept at the size the tiles draw them (the longer side at most `side` pixels),
// within a budget of bytes; the least recently used go first when it is full. A request that
// was waiting when the store was emptied (the phone changed) or destroyed drops its result.
class ThumbnailStore
{
public:
    // Icon and media tiles are at most 150 points wide; 160 pixels keep thousands of them in
    // the budget.
    static constexpr int defaultSide = 160;
    static constexpr qsizetype defaultBudget = qsizetype(128) * 1024 * 1024;

    explicit ThumbnailStore(int side = defaultSide, qsizetype budgetBytes = defaultBudget);
    ~ThumbnailStore();
    ThumbnailStore(const ThumbnailStore &) = delete;
    ThumbnailStore &operator=(const ThumbnailStore &) = delete;

    // The picture of `item`, fetched from `backend` once; none when it has none. Never fails.
    runtime::Task<std::optional<QImage>> thumbnail(device::RemoteItem item,
                                                   std::shared_ptr<device::DeviceBackend> backend);
    // A picture already in the cache, for showing it at once.
    std::optional<QImage> cached(quint32 id) const;
    // Whether the phone gave no usable picture for this id since the store was last emptied.
    bool isMissing(quint32 id) const { return m_missing.contains(id); }
    // Forgets every picture and every missing id (a phone change, Refresh).
    void clear();

    // Whether an item can have a picture at all: a photo or video, or a file whose type is an
    // image or a movie. Others never reach the phone.
    static bool canHavePicture(const device::RemoteItem &item);
    // Decodes `data` and scales it so that its longer side is at most `side`; none when it does
    // not decode.
    static std::optional<QImage> decode(const QByteArray &data, int side);

private:
    int m_side;
    QCache<quint32, QImage> m_cache;
    QSet<quint32> m_missing;
    // Advanced by clear(); a request that began under an older value stores nothing.
    quint64 m_generation = 0;
    // Gone with the store: a phone's answer can come after the store that asked was destroyed.
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};

} // namespace model
