#pragma once

#include <QMimeType>
#include <QString>
#include <optional>

namespace device {

// The one type database of the process (QMimeDatabase is cheap to make but every instance
// shares one global cache; a single accessor keeps lookups in one place).
class MimeTypes
{
public:
    static QMimeType folder();
    static QMimeType data();
    // The type registered for a file name extension; none when Qt knows the extension only
    // as generic data.
    static std::optional<QMimeType> forExtension(const QString &extension);
    static QMimeType named(const QString &name);
};

} // namespace device
