#pragma once

#include <QByteArray>
#include <optional>

namespace thumbnailer {

// What a JPEG file declares before a decoder allocates anything for it, read from its markers:
// the frame's size and components, and how many scans its entropy-coded data comes in. The
// markers are walked once, each within the bytes: outside input.
struct JpegHeader
{
    int width = 0;
    int height = 0;
    int components = 0;
    // A progressive frame, or several scans: the decoder keeps every coefficient of the picture
    // until the last scan, whatever the scale it decodes at.
    bool buffered = false;
    int scans = 0;
    // The bytes of those coefficients (two for each of 64 per block of 8 × 8 samples, each
    // component at its own sampling); 0 when the frame is decoded a row of blocks at a time.
    qint64 coefficientBytes = 0;

    // None for bytes that are no JPEG frame: no start of image, no frame header before the first
    // scan, a frame of no pixels or of more components than a JPEG has.
    static std::optional<JpegHeader> read(const QByteArray &bytes);
};

} // namespace thumbnailer
