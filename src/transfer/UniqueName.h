#pragma once

#include <QSet>
#include <QString>
#include <functional>

namespace transfer {

// The "keep both" and new-folder name for a `name` that is already taken: the base, " (n)",
// then "." and the extension, for the first n = 1, 2, ... that `isTaken` refuses. A folder, a
// name without a period, a name whose only period comes first (".profile") and a name ending
// in a period keep their whole name as base. `name` itself is never returned; callers compare
// names ignoring case in `isTaken`.
QString uniqueName(const QString &name, bool isFolder, const std::function<bool(const QString &)> &isTaken);

// The same against a set of lower-cased names; the returned name is not added to the set.
QString uniqueName(const QString &name, bool isFolder, const QSet<QString> &takenLowerCase);

} // namespace transfer
