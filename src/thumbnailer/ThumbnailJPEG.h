#pragma once

#include <QByteArray>
#include <QImage>
#include <optional>

namespace thumbnailer {

// A thumbnail as phones' pictures are shown: the longer side at most `maxSide` pixels, as JPEG of
// quality 80. None for a null image or a failed encoding.
std::optional<QByteArray> thumbnailJPEG(QImage image, int maxSide);

} // namespace thumbnailer
