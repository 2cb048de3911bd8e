/*
 * Converts the media filter and the view mode to their raw texts and back; text that matches no
 * value exactly, case included, gives none.
 */
#include "MediaFilter.h"
#include "ViewMode.h"

namespace model {

QString rawValue(MediaFilter filter)
{
    switch (filter) {
    case MediaFilter::all:
        return QStringLiteral("All");
    case MediaFilter::photos:
        return QStringLiteral("Photos");
    case MediaFilter::videos:
        return QStringLiteral("Videos");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

std::optional<MediaFilter> mediaFilterFromRawValue(const QString &text)
{
    // Inverts rawValue() by trying each listed filter, so a filter left out of allMediaFilters()
    // would never be read back from its text.
    for (MediaFilter filter : allMediaFilters())
        if (rawValue(filter) == text)
            return filter;
    return std::nullopt;
}

const QList<MediaFilter> &allMediaFilters()
{
    static const QList<MediaFilter> filters{MediaFilter::all, MediaFilter::photos, MediaFilter::videos};
    return filters;
}

QString rawValue(ViewMode mode)
{
    return mode == ViewMode::details ? QStringLiteral("details") : QStringLiteral("icons");
}

std::optional<ViewMode> viewModeFromRawValue(const QString &text)
{
    if (text == QLatin1String("details"))
        return ViewMode::details;
    if (text == QLatin1String("icons"))
        return ViewMode::icons;
    return std::nullopt;
}

} // namespace model
