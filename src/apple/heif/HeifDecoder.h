#pragma once

#include <QByteArray>
#include <QImage>

namespace apple {

// libheif's reading of a HEIF file, for a thumbnail. It runs only in the helper process
// (tovarindo-heif), under the memory, time and processor ceilings the application sets on it: a
// file of a few hundred bytes can make libheif decode gigabytes or abort the process.
class HeifDecoder
{
public:
    // The primary picture, with its rotation and mirroring applied, at most `maxSide` on its longer
    // side; a null image when there is none to be had within the limits. The file's own thumbnail
    // serves where it has one (the smallest that is large enough, else the largest), and only then
    // the whole picture.
    static QImage thumbnail(const QByteArray &bytes, int maxSide);

    // No phone takes pictures wider or taller than this; a file that says more is refused unread.
    static constexpr int largestSide = 16384;
    // A picture decoded for a thumbnail declares at most this many pixels (a 48-megapixel photo
    // passes): a few hundred bytes of HEIC can name 190 megapixels.
    static constexpr qint64 largestPixels = 64'000'000;
    // How much larger than declared a decoded picture may come out: rounding to coding blocks.
    static constexpr int codingMargin = 64;
};

} // namespace apple
