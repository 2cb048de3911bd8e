#pragma once

#include "runtime/Task.h"

#include <QByteArray>
#include <optional>

namespace apple {

// Turns image bytes read from a phone into a small JPEG: the longer side at most `maxSide`
// pixels, the image's orientation applied, quality 80. Qt decodes what it can; HEIC goes
// through libheif. Never throws: bytes that make no image give none.
class Thumbnailer
{
public:
    // With `embeddedOnly`, only a thumbnail the file embeds is used (for a file read in part);
    // otherwise the whole image is decoded and scaled.
    static std::optional<QByteArray> jpeg(const QByteArray &bytes, bool embeddedOnly, int maxSide = 360);

    // jpeg() on a thread of the shared pool: decoding a picture never holds a device worker, so
    // copies and listings do not wait behind it.
    static runtime::Task<std::optional<QByteArray>> jpegElsewhere(QByteArray bytes, bool embeddedOnly,
                                                                  int maxSide);
};

} // namespace apple
