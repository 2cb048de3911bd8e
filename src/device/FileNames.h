#pragma once

#include <QString>

namespace device {

// Whether `name` can be one path component on this computer: not empty, not "." or "..",
// and without "/" or NUL. Names from a phone or a package must pass before they are joined
// to a local path.
bool isSafeFileName(const QString &name);

// Refuses a name given for a new item or a rename on a phone that is not one path component:
// throws DeviceError::failed "The name “NAME” can't be used." or, with `deviceClass` ("iPhone"),
// "... can't be used on the iPhone.", before anything is sent.
void requireSafeFileName(const QString &name, const QString &deviceClass = {});

} // namespace device
