#pragma once

#include <QString>

namespace device {

// `text` from a device with every control character (line breaks included) replaced by U+FFFD,
// so that a name chosen by the device's owner cannot forge or split lines of the log.
QString printable(const QString &text);

} // namespace device
