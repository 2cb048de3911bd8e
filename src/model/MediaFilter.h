#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace model {

// The media view's kind filter.
enum class MediaFilter
{
    all,
    photos,
    videos
};

// "All", "Photos", "Videos".
QString rawValue(MediaFilter filter);
// Exact, case-sensitive match of the raw value; anything else gives none.
std::optional<MediaFilter> mediaFilterFromRawValue(const QString &text);
const QList<MediaFilter> &allMediaFilters();

} // namespace model
