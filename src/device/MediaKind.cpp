#include "MediaKind.h"

#include <QSet>

namespace device {

std::optional<MediaKind> mediaKindForExtension(const QString &extension)
{
    static const QSet<QString> photos{"jpg", "jpeg", "png", "heic", "heif", "webp",
                                      "gif", "dng",  "bmp", "tif",  "tiff"};
    static const QSet<QString> videos{"mp4",  "mov", "m4v", "3gp",  "3g2", "mkv",
                                      "webm", "avi", "mts", "m2ts", "wmv"};
    const QString lower = extension.toLower();
    if (photos.contains(lower))
        return MediaKind::photo;
    if (videos.contains(lower))
        return MediaKind::video;
    return std::nullopt;
}

} // namespace device
