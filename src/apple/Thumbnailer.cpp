#include "Thumbnailer.h"

#include "ExifReader.h"
#include "HeifItemTable.h"
#include "runtime/Continuation.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSemaphore>
#include <QThreadPool>
#include <algorithm>
#include <libheif/heif.h>
#include <memory>
#include <vector>

namespace apple {

namespace {

bool looksLikeHeif(const QByteArray &bytes)
{
    if (bytes.size() < 12 || bytes.mid(4, 4) != "ftyp")
        return false;
    const QByteArray brand = bytes.mid(8, 4);
    return brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "hevc" ||
           brand == "heim" || brand == "heis" || brand == "avif";
}

QImage applyOrientation(const QImage &image, int orientation)
{
    QImage out = image;
    switch (orientation) {
    case 2:
        return out.mirrored(true, false);
    case 3:
        return out.transformed(QTransform().rotate(180));
    case 4:
        return out.mirrored(false, true);
    case 5:
        return out.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6:
        return out.transformed(QTransform().rotate(90));
    case 7:
        return out.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8:
        return out.transformed(QTransform().rotate(-90));
    default:
        return out;
    }
}

// No phone takes pictures wider or taller than this; a file that says more is refused unread.
constexpr int largestHeifSide = 16384;
// A picture decoded for a thumbnail has at most this many pixels (a 48-megapixel photo passes):
// decoding costs several bytes a pixel, and a few hundred bytes of HEIC can name 190 megapixels.
constexpr qint64 largestHeifPixels = 64'000'000;
// HEIC pictures decoded at once: each can take hundreds of megabytes while it is decoded, and
// the shared pool runs as many jobs as there are processors.
QSemaphore heifDecodes(2);

// The primary image of a HEIF file, with its rotation and mirroring applied by libheif, at most
// `maxSide` on its longer side. The file's own thumbnail serves where it has one (the smallest
// that is large enough, else the largest), and only then the whole picture, up to
// largestHeifPixels. A picture that would decode far larger than the size the file declares is
// refused before it is decoded: libheif 1.15 decodes what the coded stream or a grid's or
// overlay's header says, whatever the file declared.
QImage decodeHeif(const QByteArray &bytes, int maxSide)
{
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    if (!context)
        return {};
    heif_context_set_maximum_image_size_limit(context.get(), largestHeifSide);
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()),
                                                   nullptr)
            .code != heif_error_Ok)
        return {};
    using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;
    heif_image_handle *rawHandle = nullptr;
    heif_item_id id = 0;
    if (heif_context_get_primary_image_ID(context.get(), &id).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return {};
    Handle handle(rawHandle, heif_image_handle_release);
    const auto longer = [](const heif_image_handle *h) {
        return std::max(heif_image_handle_get_width(h), heif_image_handle_get_height(h));
    };
    // An embedded thumbnail as large as needed costs a fraction of the whole picture.
    const int thumbnails = std::clamp(heif_image_handle_get_number_of_thumbnails(handle.get()), 0, 8);
    std::vector<heif_item_id> ids(size_t(thumbnails) + 1);
    const int listed = heif_image_handle_get_list_of_thumbnail_IDs(handle.get(), ids.data(), thumbnails);
    Handle chosen(nullptr, heif_image_handle_release);
    heif_item_id chosenId = 0;
    // A primary picture no larger than asked is decoded itself: it costs no more than a thumbnail.
    const int wanted = longer(handle.get()) > maxSide ? std::min(listed, thumbnails) : 0;
    for (int i = 0; i < wanted; ++i) {
        heif_image_handle *rawThumbnail = nullptr;
        if (heif_image_handle_get_thumbnail(handle.get(), ids[size_t(i)], &rawThumbnail).code !=
            heif_error_Ok)
            continue;
        Handle thumbnail(rawThumbnail, heif_image_handle_release);
        const int side = longer(thumbnail.get());
        if (side <= 0 || side >= longer(handle.get()))
            continue;
        const int best = chosen ? longer(chosen.get()) : 0;
        const bool serves = side >= maxSide, bestServes = best >= maxSide;
        if (!chosen || (serves && (!bestServes || side < best)) || (!serves && !bestServes && side > best)) {
            chosen = std::move(thumbnail);
            chosenId = ids[size_t(i)];
        }
    }
    if (chosen) {
        handle = std::move(chosen);
        id = chosenId;
    }
    const int declared = longer(handle.get());
    if (declared <= 0 || declared > largestHeifSide ||
        qint64(heif_image_handle_get_width(handle.get())) * heif_image_handle_get_height(handle.get()) >
            largestHeifPixels)
        return {};
    // Rounding to coding blocks adds a little; anything more is a file that lies about its size.
    // Set only now, the limit on a side bounds what this decode makes of the chosen picture (a
    // coded stream, a grid or overlay and its inputs); set before reading, it would refuse the
    // file's larger pictures too, the ones not decoded. Being a square, it is joined by a check of
    // the area a grid's or overlay's header gives, and the picture must be made of pictures only:
    // libheif 1.15 aborts the process on any other input.
    const int largestSide = declared + 64;
    heif_context_set_maximum_image_size_limit(context.get(), largestSide);
    if (!HeifItemTable(bytes).decodableWithin(id, largestSide, largestHeifPixels))
        return {};

    // Held until the decoded picture is scaled and released.
    heifDecodes.acquire();
    const QSemaphoreReleaser release(heifDecodes);
    heif_image *rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
            .code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    // What libheif checked; a build without its check of a coded stream's size refuses here.
    if (!plane || width <= 0 || height <= 0 || width > largestSide || height > largestSide)
        return {};
    // Scaled from the library's plane: the decoded picture is never copied whole.
    const QImage view(plane, width, height, stride, QImage::Format_RGBA8888);
    if (std::max(width, height) > maxSide)
        return view.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return view.copy();
}

QImage decodeWhole(const QByteArray &bytes, int maxSide)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    if (reader.canRead()) {
        const QSize size = reader.size();
        if (size.isValid() && std::max(size.width(), size.height()) > maxSide)
            reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
        QImage image = reader.read();
        if (!image.isNull())
            return image;
    }
    return looksLikeHeif(bytes) ? decodeHeif(bytes, maxSide) : QImage();
}

QImage decodeEmbedded(const QByteArray &bytes)
{
    const ExifReader exif(bytes);
    const std::optional<QByteArray> thumbnail = exif.thumbnail();
    if (!thumbnail)
        return {};
    const QImage image = QImage::fromData(*thumbnail);
    if (image.isNull())
        return {};
    return applyOrientation(image, exif.orientation());
}

} // namespace

std::optional<QByteArray> Thumbnailer::jpeg(const QByteArray &bytes, bool embeddedOnly, int maxSide)
{
    QImage image = embeddedOnly ? decodeEmbedded(bytes) : decodeWhole(bytes, maxSide);
    if (image.isNull())
        return std::nullopt;
    if (std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (image.hasAlphaChannel())
        image = image.convertToFormat(QImage::Format_RGB32);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(80);
    if (!writer.write(image))
        return std::nullopt;
    return data;
}

runtime::Task<std::optional<QByteArray>> Thumbnailer::jpegElsewhere(QByteArray bytes, bool embeddedOnly,
                                                                    int maxSide)
{
    auto start = [bytes, embeddedOnly,
                  maxSide](runtime::Continuation<std::optional<QByteArray>> continuation) {
        QThreadPool::globalInstance()->start([bytes, embeddedOnly, maxSide, continuation] {
            continuation.resume(jpeg(bytes, embeddedOnly, maxSide));
        });
    };
    co_return co_await runtime::withContinuation<std::optional<QByteArray>>(std::move(start));
}

} // namespace apple
