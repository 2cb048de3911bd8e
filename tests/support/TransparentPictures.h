#pragma once

#include "PhotoFixtures.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <string>

namespace testing_support {

// A black drawing on transparency, as pictures saved from the web and stickers are, in three
// columns of 100 × 100: transparent, black at half opacity, black.
inline QImage blackOnTransparency()
{
    QImage image(300, 100, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(0, 0, 0, x < 100 ? 0 : x < 200 ? 128 : 255));
    return image;
}

// `image` as Qt writes it in `format` (WebP at quality 100: lossless, alpha kept exactly).
inline QByteArray writtenWithAlpha(const QImage &image, const char *format)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(100);
    writer.write(image);
    return data;
}

// The same drawing as a GIF, which knows only whole transparency: its colour 0, black, is the
// transparent one and fills the first two columns; colour 1, black too, the third.
inline QByteArray transparentGif()
{
    return photo_fixtures::gifOf(300, 100, QByteArray(6, '\0'), 0,
                                 [](int x, int) { return x < 200 ? 0 : 1; });
}

// What a thumbnail of that drawing shows in the middle of each column: "white", "grey" (half
// black on white), "black", or the colour itself; none for no picture.
inline std::string columns(const QByteArray &jpeg)
{
    const QImage image = QImage::fromData(jpeg, "JPEG");
    if (image.isNull())
        return "none";
    QStringList seen;
    for (const int column : {0, 1, 2}) {
        const QRgb pixel = image.pixel(image.width() * (2 * column + 1) / 6, image.height() / 2);
        const int least = std::min({qRed(pixel), qGreen(pixel), qBlue(pixel)});
        const int most = std::max({qRed(pixel), qGreen(pixel), qBlue(pixel)});
        if (least >= 235)
            seen << QStringLiteral("white");
        else if (most <= 20)
            seen << QStringLiteral("black");
        else if (least >= 112 && most <= 144)
            seen << QStringLiteral("grey");
        else
            seen << QColor(pixel).name();
    }
    return seen.join(QStringLiteral(", ")).toStdString();
}

} // namespace testing_support
