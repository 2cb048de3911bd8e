#pragma once

#include <QImage>

namespace device {

// `image` as it shows on a white page, for a JPEG thumbnail, which keeps no transparency: what
// is transparent becomes white, what is partly so is blended with white. Dropping the alpha
// channel instead shows the colour a transparent pixel happens to hold, black for most drawings.
// Header-only: the thumbnail helper, which links no device code, writes its thumbnails so too.
inline QImage onWhite(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return image;
    // Premultiplied, each channel is at most its alpha: white's share is what the alpha leaves.
    QImage opaque = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < opaque.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(opaque.scanLine(y));
        for (int x = 0; x < opaque.width(); ++x) {
            const QRgb pixel = line[x];
            const int clear = 255 - qAlpha(pixel);
            line[x] = qRgb(qRed(pixel) + clear, qGreen(pixel) + clear, qBlue(pixel) + clear);
        }
    }
    // The same layout, every alpha now opaque.
    opaque.reinterpretAsFormat(QImage::Format_RGB32);
    return opaque;
}

} // namespace device
