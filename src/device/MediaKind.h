#pragma once

#include <QString>
#include <optional>

namespace device {

enum class MediaKind
{
    photo,
    video
};

// The media kind a file extension stands for, matched without regard to case; none for
// every extension outside the photo and video sets.
std::optional<MediaKind> mediaKindForExtension(const QString &extension);

} // namespace device
