#pragma once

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
// transparent one and fills the first two columns; colour 1, black too, the third. Qt writes no
// GIF: its codes are written here 3 bits wide, a clear code after every two pixels.
inline QByteArray transparentGif()
{
    constexpr int width = 300, height = 100;
    QByteArray out("GIF89a");
    const auto u16 = [&out](int v) {
        out += char(v & 0xFF);
        out += char((v >> 8) & 0xFF);
    };
    u16(width);
    u16(height);
    out += QByteArray("\x80\x00\x00", 3);                     // a table of two colours
    out += QByteArray(6, '\0');                               // both black
    out += QByteArray("\x21\xF9\x04\x01\x00\x00\x00\x00", 8); // colour 0 is transparent
    out += char(0x2C);
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    out += char(0);
    out += char(2); // the least code size: codes start at 3 bits
    QByteArray codes;
    quint32 bits = 0;
    int count = 0;
    const auto put = [&](int code) {
        bits |= quint32(code) << count;
        count += 3;
        while (count >= 8) {
            codes += char(bits & 0xFF);
            bits >>= 8;
            count -= 8;
        }
    };
    constexpr int clear = 4, end = 5;
    int sinceClear = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (sinceClear++ % 2 == 0)
                put(clear);
            put(x < 200 ? 0 : 1);
        }
    }
    put(end);
    if (count > 0)
        codes += char(bits & 0xFF);
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const QByteArray block = codes.mid(at, 255);
        out += char(block.size());
        out += block;
    }
    out += char(0);
    out += char(0x3B);
    return out;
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
