#pragma once

#include <QString>
#include <optional>

namespace device {

enum class MediaKind
{
    photo,
    video
};

// What a file extension says, from one table: the media kind it stands for (none outside the
// photo and video sets) and the libmtp file type (LIBMTP_filetype_t) a phone is told when a file
// of it is sent (LIBMTP_FILETYPE_UNKNOWN when the table has none). Matched without regard to case.
struct ExtensionFacts
{
    std::optional<MediaKind> mediaKind;
    int mtpFileType;
};
ExtensionFacts extensionFacts(const QString &extension);

inline std::optional<MediaKind> mediaKindForExtension(const QString &extension)
{
    return extensionFacts(extension).mediaKind;
}

} // namespace device
