/*
 * Converts media sources to their texts and back; the way back tries the text of each listed
 * source, so the texts are written once.
 */
#include "MediaSource.h"

namespace device {

QString rawValue(MediaSource source)
{
    switch (source) {
    case MediaSource::all:
        return QStringLiteral("All sources");
    case MediaSource::camera:
        return QStringLiteral("Camera");
    case MediaSource::screenshots:
        return QStringLiteral("Screenshots");
    case MediaSource::saved:
        return QStringLiteral("Saved");
    }
    // Reached only by a value outside the enum.
    return {};
}

std::optional<MediaSource> mediaSourceFromRawValue(const QString &text)
{
    for (MediaSource source : allMediaSources()) {
        if (rawValue(source) == text)
            return source;
    }
    return std::nullopt;
}

const QList<MediaSource> &allMediaSources()
{
    // A source left out here could not be found from its text.
    static const QList<MediaSource> all{MediaSource::all, MediaSource::camera, MediaSource::screenshots,
                                        MediaSource::saved};
    return all;
}

} // namespace device
