#pragma once

#include "device/CancelToken.h"
#include "device/DeviceBackend.h"
#include "device/RemoteItem.h"
#include "device/ThumbnailHelpers.h"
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
//
// A phone's own bytes (an Android phone's thumbnails) are decoded only by the thumbnail helpers;
// the store itself reads only JPEG pictures made on this computer: the helpers' answers, and
// what backends that make their thumbnails here give.
//
// Only a picture the phone gave none of, or none usable of, is remembered as missing. A failure
// (the phone's error, a helper that could not start or was killed from outside) says nothing of
// the picture: nothing is remembered, and a later request asks again. Tiles ask when they are
// shown, not on each repaint, so a failing phone is not asked in a loop.
class ThumbnailStore
{
public:
    // Icon and media tiles are at most 150 points wide; 160 pixels keep thousands of them in
    // the budget.
    static constexpr int defaultSide = device::shownSide;
    static constexpr qsizetype defaultBudget = qsizetype(128) * 1024 * 1024;

    // Phones' bytes go to `helpers`; the application's when none are given.
    explicit ThumbnailStore(int side = defaultSide, qsizetype budgetBytes = defaultBudget,
                            std::shared_ptr<device::ThumbnailHelpers> helpers = {});
    ~ThumbnailStore();
    ThumbnailStore(const ThumbnailStore &) = delete;
    ThumbnailStore &operator=(const ThumbnailStore &) = delete;

    // The picture of `item`, fetched from `backend` once; none when it has none. Never fails; a
    // request dropped unmade (its task cancelled, the store emptied) or failed is not remembered as
    // missing: a later request asks again.
    runtime::Task<std::optional<QImage>> thumbnail(device::RemoteItem item,
                                                   std::shared_ptr<device::DeviceBackend> backend);
    // A picture already in the cache, for showing it at once.
    std::optional<QImage> cached(quint32 id) const;
    // Whether the phone gave no usable picture for this id since the store was last emptied.
    bool isMissing(quint32 id) const { return m_missing.contains(id); }
    // A phone whose pictures the helpers decode opened: they get ready for its first screen.
    void phoneOpened();
    // The phone closed: its pictures under way stop (clear() or the backend cancelled them), and
    // the helpers end.
    void phoneClosed();
    // Advanced each time the store is emptied: what was learnt of an id before is gone.
    quint64 generation() const { return m_generation; }
    // Forgets every picture and every missing id (a phone change, Refresh), and drops the phone's
    // pictures that wait for a thumbnail helper.
    void clear();

    // Whether an item can have a picture at all: a photo or video, or a file whose type is an
    // image or a movie. Others never reach the phone.
    static bool canHavePicture(const device::RemoteItem &item);
    // Reads a JPEG made on this computer and scales it so that its longer side is at most
    // `side`; none for anything else.
    static std::optional<QImage> readMadeHere(const QByteArray &jpeg, int side);

private:
    void dropWaiting();

    int m_side;
    std::shared_ptr<device::ThumbnailHelpers> m_helpers;
    // Cancelled when the store is emptied: the phone's pictures waiting for a helper are dropped.
    std::shared_ptr<device::CancelToken> m_phone = std::make_shared<device::CancelToken>();
    QCache<quint32, QImage> m_cache;
    QSet<quint32> m_missing;
    // Advanced by clear(); a request that began under an older value stores nothing.
    quint64 m_generation = 0;
    // Gone with the store: a phone's answer can come after the store that asked was destroyed.
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};

} // namespace model
