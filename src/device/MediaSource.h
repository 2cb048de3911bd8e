#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace device {

// Where a photo or video came from. `all` only ever serves as the filter that admits every
// source; classifications give one of the other three.
enum class MediaSource
{
    all,
    camera,
    screenshots,
    saved
};

// The text value, which is also the title shown for the source.
QString rawValue(MediaSource source);

// The source whose text value is exactly `text` (same letters, same case), else none.
std::optional<MediaSource> mediaSourceFromRawValue(const QString &text);

const QList<MediaSource> &allMediaSources();

} // namespace device
