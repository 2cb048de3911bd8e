#pragma once

#include <QString>

namespace device {

// Whether `name` can be one path component on this computer: not empty, not "." or "..",
// and without "/" or NUL. Names from a phone or a package must pass before they are joined
// to a local path.
bool isSafeFileName(const QString &name);

} // namespace device
