/*
 * Looks up Qt MIME types by name or by extension, and keeps the folder and generic data types
 * after their first lookup.
 */
#include "MimeTypes.h"

#include <QMimeDatabase>

namespace device {

QMimeType MimeTypes::folder()
{
    static const QMimeType type = named(QStringLiteral("inode/directory"));
    return type;
}

QMimeType MimeTypes::data()
{
    static const QMimeType type = named(QStringLiteral("application/octet-stream"));
    return type;
}

std::optional<QMimeType> MimeTypes::forExtension(const QString &extension)
{
    if (extension.isEmpty())
        return std::nullopt;
    QMimeDatabase db;
    // Matches the name alone, opening no file: "jpg" is asked as "x.jpg". With several matches the
    // first is taken.
    const QList<QMimeType> found = db.mimeTypesForFileName(QStringLiteral("x.") + extension);
    if (found.isEmpty() || found.first().isDefault())
        return std::nullopt;
    return found.first();
}

QMimeType MimeTypes::named(const QString &name)
{
    QMimeDatabase db;
    return db.mimeTypeForName(name);
}

} // namespace device
