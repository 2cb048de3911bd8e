#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace device {

// sysfs attributes are small text files; anything larger is not one.
inline constexpr qsizetype sysfsAttributeLimit = 4096;

// The bytes of the regular file at `path`, or nothing when it is missing, not a regular file
// (a FIFO or a folder), a symbolic link, unreadable or larger than sysfsAttributeLimit. Never
// blocks on the file.
std::optional<QByteArray> readSysfsAttribute(const QString &path);

// A hexadecimal number as sysfs writes it ("18d1\n"): 1 to `maxDigits` hex digits and at most
// one trailing line feed, nothing else; nothing when the text is anything else. `maxDigits`
// is at most 7.
std::optional<int> parseSysfsHex(const QByteArray &text, int maxDigits);

// A text attribute as the user may see it: UTF-8, without the kernel's trailing line feed and
// without control characters, which a device could use to forge lines in the log.
QString sysfsText(const QByteArray &text);

} // namespace device
