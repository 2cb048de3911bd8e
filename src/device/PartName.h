#pragma once

#include <QString>

namespace device {

// A hidden name of a copy's own beside the item `name`, on this computer or on a phone:
// "." + name + "." + 8 random letters + ".part", `name` shortened by whole characters so that
// the whole fits the 255 bytes of UTF-8 that file systems allow. No item holds such a name by
// chance.
QString partName(const QString &name);

} // namespace device
