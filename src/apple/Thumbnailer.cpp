#include "Thumbnailer.h"

#include "ExifReader.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <libheif/heif.h>
#include <memory>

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

// The primary image of a HEIF file, with its rotation and mirroring applied by libheif.
QImage decodeHeif(const QByteArray &bytes)
{
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    if (!context)
        return {};
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()),
                                                   nullptr)
            .code != heif_error_Ok)
        return {};
    heif_image_handle *rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
        rawHandle, heif_image_handle_release);
    heif_image *rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
            .code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0)
        return {};
    return QImage(plane, width, height, stride, QImage::Format_RGBA8888).copy();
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
    return looksLikeHeif(bytes) ? decodeHeif(bytes) : QImage();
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

} // namespace apple
