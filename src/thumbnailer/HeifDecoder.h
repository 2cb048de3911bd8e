#pragma once

#include "PictureDecoder.h"

#include <QByteArray>
#include <QImage>

namespace thumbnailer {

// libheif's reading of a HEIF file, for a thumbnail. It runs only in the helper process
// (tovarindo-thumbnailer), under the memory, time and processor ceilings the application sets on
// it: a file of a few hundred bytes can make libheif decode gigabytes or abort the process.
class HeifDecoder
{
public:
    // The primary picture, with its rotation and mirroring applied, at most `request.maxSide` on its
    // longer side; a null image when there is none to be had within the limits. A thumbnail the
    // file holds serves where it loses nothing: the smallest at least `maxSide`, else the largest at
    // least `shownSide`; the whole picture otherwise. `allow` hears what the chosen picture may take.
    static QImage thumbnail(const QByteArray &bytes, const PictureRequest &request,
                            const PictureDecoder::Allowance &allow = {});

    // No phone takes pictures wider or taller than this; a file that says more is refused unread.
    static constexpr int largestSide = 16384;
    // How much larger than declared a decoded picture may come out: rounding to coding blocks.
    static constexpr int codingMargin = 64;
};

} // namespace thumbnailer
