#pragma once

#include <QString>

namespace device {

// The most characters of one text from a device that the log shows; a longer text is cut there
// and says how long it was. A refusal can carry megabytes.
inline constexpr qsizetype printableLength = 4096;

// `text` from a device with every control character (line breaks included) and every direction
// override, embedding and isolate replaced by U+FFFD, so that a name chosen by the device's owner
// cannot forge, split or reorder lines of the log, and cut to printableLength characters.
QString printable(const QString &text);

} // namespace device
