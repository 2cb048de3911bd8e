/*
 * Turns an item's thumbnail bytes into a small QImage and keeps it in memory. A request tries the
 * cache, then the backend; bytes not made on this computer go through a helper, whose JPEG answer
 * readMadeHere() decodes. The store or the phone may be gone when a wait ends, so a resumed
 * request checks m_alive, then m_generation, before it records anything.
 */
#include "ThumbnailStore.h"

#include <QBuffer>
#include <QImageReader>
#include <QMimeType>

namespace model {

namespace {

bool conformsTo(const QMimeType &type, QLatin1String family)
{
    if (!type.isValid())
        return false;
    if (type.name().startsWith(family))
        return true;
    // A type named outside the family still counts when it inherits from one inside it.
    const QStringList ancestors = type.allAncestors();
    return std::any_of(ancestors.cbegin(), ancestors.cend(),
                       [&](const QString &name) { return name.startsWith(family); });
}

// Pictures made on this computer are thumbnails of a few hundred pixels.
constexpr qint64 pixelLimit = qint64(4096) * 4096;

} // namespace

ThumbnailStore::ThumbnailStore(int side, qsizetype budgetBytes,
                               std::shared_ptr<device::ThumbnailHelpers> helpers)
    : m_side(side), m_helpers(std::move(helpers)), m_cache(budgetBytes)
{}

ThumbnailStore::~ThumbnailStore()
{
    dropWaiting();
}

void ThumbnailStore::dropWaiting()
{
    if (m_helpers) {
        m_phone->cancel();
        m_helpers->dropGone();
    } else {
        device::ThumbnailHelpers::cancel(*m_phone);
    }
}

bool ThumbnailStore::canHavePicture(const device::RemoteItem &item)
{
    if (item.mediaKind)
        return true;
    return !item.isFolder &&
           (conformsTo(item.type, QLatin1String("image/")) || conformsTo(item.type, QLatin1String("video/")));
}

std::optional<QImage> ThumbnailStore::readMadeHere(const QByteArray &jpeg, int side)
{
    if (jpeg.isEmpty())
        return std::nullopt;
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    // The size is asked for before the pixels are decoded, so a picture that is too large is
    // refused early: 5000 x 4000 is 20,000,000 pixels, over the limit of 16,777,216. With `side`
    // 160, a 640 x 480 picture is read as 160 x 120.
    const QSize size = reader.size();
    if (size.isValid()) {
        if (qint64(size.width()) * size.height() > pixelLimit)
            return std::nullopt;
        if (size.width() > side || size.height() > side)
            reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    if (image.width() > side || image.height() > side)
        image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

runtime::Task<std::optional<QImage>> ThumbnailStore::thumbnail(device::RemoteItem item,
                                                               std::shared_ptr<device::DeviceBackend> backend)
{
    if (const QImage *image = m_cache.object(item.id))
        co_return *image;
    if (!canHavePicture(item) || m_missing.contains(item.id) || !backend)
        co_return std::nullopt;

    // Copied while the store still exists: after a co_await `this` may dangle, so only locals may
    // be used until `alive` has been checked.
    const quint64 generation = m_generation;
    const std::weak_ptr<const bool> alive = m_alive;
    const int side = m_side;
    const std::shared_ptr<const device::CancelToken> phone = m_phone;
    std::optional<QByteArray> data;
    try {
        data = co_await backend->thumbnail(item);
        // The phone's own bytes: decoded by a helper process, never here.
        if (data && !backend->makesThumbnailsHere()) {
            // m_helpers is a member, so the store must be known to live before it is read.
            if (alive.expired())
                co_return std::nullopt;
            std::shared_ptr<device::ThumbnailHelpers> helpers =
                m_helpers ? m_helpers : device::ThumbnailHelpers::shared();
            device::ThumbnailRequest request{std::move(*data), side, side, false, item.name};
            data = co_await device::ThumbnailHelpers::jpeg(std::move(helpers), std::move(request), phone);
        }
    } catch (...) {
        // Not remembered as missing: a later request asks again.
        co_return std::nullopt;
    }
    if (alive.expired())
        co_return std::nullopt; // the store that asked is gone
    std::optional<QImage> image = data ? readMadeHere(*data, side) : std::nullopt;
    // Must precede both inserts, or an answer from before clear() would put its old id into the
    // emptied cache or missing set.
    if (generation != m_generation)
        co_return std::nullopt; // asked of a phone, or a listing, that is gone
    if (!image) {
        m_missing.insert(item.id);
        co_return std::nullopt;
    }
    // The cache owns this copy and deletes it at once if it costs more than the whole budget, so
    // the local image is returned instead. The cost is in bytes: 160 x 120 at 4 bytes a pixel is
    // 76,800.
    m_cache.insert(item.id, new QImage(*image), qMax<qsizetype>(1, image->sizeInBytes()));
    co_return image;
}

std::optional<QImage> ThumbnailStore::cached(quint32 id) const
{
    if (const QImage *image = m_cache.object(id))
        return *image;
    return std::nullopt;
}

void ThumbnailStore::phoneOpened()
{
    if (m_helpers)
        m_helpers->prepare();
    else
        device::ThumbnailHelpers::prepareShared();
}

void ThumbnailStore::phoneClosed()
{
    if (m_helpers)
        m_helpers->release();
    else
        device::ThumbnailHelpers::releaseShared();
}

void ThumbnailStore::clear()
{
    // Requests under way hold the old token, so it is cancelled before a fresh one replaces it for
    // later requests.
    dropWaiting();
    m_phone = std::make_shared<device::CancelToken>();
    m_cache.clear();
    m_missing.clear();
    ++m_generation;
}

} // namespace model
