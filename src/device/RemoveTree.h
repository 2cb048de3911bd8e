#pragma once

#include <QString>

namespace device {

// Removes a file, a link or a folder with everything in it, never following a link: a link is
// removed itself, and a folder swapped for a link while it is emptied is not entered. Throws
// FileError with the system's reason.
void removeTree(const QString &path);

} // namespace device
