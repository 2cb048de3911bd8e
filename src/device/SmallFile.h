#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace device {

// The bytes of the regular file at `path`, or nothing when it is missing, not a regular file
// (a FIFO or a folder), a symbolic link, unreadable or larger than `limit` bytes. Never blocks on
// the file, and reads no more than `limit` + 1 bytes, whatever size the file claims.
std::optional<QByteArray> readSmallFile(const QString &path, qsizetype limit);

} // namespace device
