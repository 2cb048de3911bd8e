/*
 * Shrinks a picture only when it is too large, lays it on white and encodes it into memory.
 */
#include "ThumbnailJPEG.h"

#include "device/OnWhite.h"

#include <QBuffer>
#include <QImageWriter>
#include <algorithm>

namespace thumbnailer {

std::optional<QByteArray> thumbnailJPEG(QImage image, int maxSide)
{
    if (image.isNull())
        return std::nullopt;
    // 4000 x 3000 with a `maxSide` of 360 becomes 360 x 270; smaller pictures are never enlarged.
    if (std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // JPEG has no alpha channel.
    image = device::onWhite(image);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(80);
    if (!writer.write(image))
        return std::nullopt;
    return data;
}

} // namespace thumbnailer
