#pragma once

#include "runtime/Task.h"

#include <QByteArray>
#include <optional>

namespace apple {

// Turns image bytes read from a phone into a small JPEG: the longer side at most `maxSide`
// pixels, the image's orientation applied, quality 80. HEIF pictures go to a helper process
// (HeifChildren), two at a time, and Qt decodes the rest. Never throws: bytes that make no image
// give none, and so does a helper that fails in any way.
class Thumbnailer
{
public:
    // With `embeddedOnly`, only a thumbnail the file embeds is used (for a file read in part);
    // otherwise the whole image is decoded and scaled.
    static std::optional<QByteArray> jpeg(const QByteArray &bytes, bool embeddedOnly, int maxSide = 360);

    // jpeg() elsewhere: on a thread of the shared pool, or of the HEIF helpers' owner. Decoding a
    // picture never holds a device worker, so copies and listings do not wait behind it.
    static runtime::Task<std::optional<QByteArray>> jpegElsewhere(QByteArray bytes, bool embeddedOnly,
                                                                  int maxSide);
};

} // namespace apple
