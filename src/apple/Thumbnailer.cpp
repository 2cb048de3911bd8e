/*
 * Makes small JPEGs from image bytes, choosing between three ways of decoding: a helper process
 * for whole HEIF pictures, Qt's readers for other whole pictures, and the thumbnail inside the
 * Exif data when only that is wanted. The same test picks the way in both the blocking and the
 * awaitable call, so they agree on what runs where. What is decoded in this process ends in
 * thumbnailJPEG(), while a helper hands back a finished JPEG.
 */
#include "Thumbnailer.h"

#include "ExifReader.h"
#include "HeifChildren.h"
#include "ThumbnailJPEG.h"
#include "runtime/Continuation.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QThreadPool>
#include <algorithm>
#include <memory>

namespace apple {

namespace {

// Twelve bytes are needed: a four-byte box size, the type ftyp and the major brand. Only the major
// brand is compared.
bool looksLikeHeif(const QByteArray &bytes)
{
    if (bytes.size() < 12 || bytes.mid(4, 4) != "ftyp")
        return false;
    const QByteArray brand = bytes.mid(8, 4);
    return brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "hevc" ||
           brand == "heim" || brand == "heis" || brand == "avif";
}

// The cases are Exif orientation values; 1 and anything out of range leave the picture as it is.
// In 5 and 7 the order of turning and mirroring matters: for 5 the pixel at (x, y) ends at (y, x).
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

// A picture that is not HEIF, through Qt's readers.
QImage decodeWhole(const QByteArray &bytes, int maxSide)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    if (reader.canRead()) {
        const QSize size = reader.size();
        // Scales down only: for a limit of 360, a 4032 × 3024 picture is read at 360 × 270. When
        // the reader can't tell the size, the picture is read at full size.
        if (size.isValid() && std::max(size.width(), size.height()) > maxSide)
            reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
        return reader.read();
    }
    return {};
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
    // The orientation comes from the file's Exif data, not from the embedded picture.
    return applyOrientation(image, exif.orientation());
}

// HEIF pictures are decoded by a helper process, never here: not by libheif, and not by a Qt
// plugin for HEIF that a desktop may have installed.
bool forHelper(const QByteArray &bytes, bool embeddedOnly)
{
    return !embeddedOnly && looksLikeHeif(bytes);
}

} // namespace

std::optional<QByteArray> Thumbnailer::jpeg(const QByteArray &bytes, bool embeddedOnly, int maxSide)
{
    if (forHelper(bytes, embeddedOnly)) {
        const std::shared_ptr<HeifChildren> children = HeifChildren::shared();
        return children ? children->decodeAndWait(bytes, maxSide).jpeg : std::nullopt;
    }
    return thumbnailJPEG(embeddedOnly ? decodeEmbedded(bytes) : decodeWhole(bytes, maxSide), maxSide);
}

runtime::Task<std::optional<QByteArray>> Thumbnailer::jpegElsewhere(QByteArray bytes, bool embeddedOnly,
                                                                    int maxSide)
{
    using Continuation = runtime::Continuation<std::optional<QByteArray>>;
    // Each path resumes the continuation once; a path that forgot to would leave the awaiting
    // coroutine suspended for good.
    auto start = [bytes, embeddedOnly, maxSide](Continuation continuation) {
        if (forHelper(bytes, embeddedOnly)) {
            const std::shared_ptr<HeifChildren> children = HeifChildren::shared();
            if (!children) {
                continuation.resume(std::nullopt);
                return;
            }
            children->decode(bytes, maxSide, [continuation](HeifChildren::Result result) {
                continuation.resume(result.jpeg);
            });
            return;
        }
        QThreadPool::globalInstance()->start([bytes, embeddedOnly, maxSide, continuation] {
            // forHelper() was false for these same arguments, so jpeg() decodes on this pool
            // thread and doesn't block it waiting for a helper.
            continuation.resume(jpeg(bytes, embeddedOnly, maxSide));
        });
    };
    co_return co_await runtime::withContinuation<std::optional<QByteArray>>(std::move(start));
}

} // namespace apple
