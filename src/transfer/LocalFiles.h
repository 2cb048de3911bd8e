#pragma once

#include "device/RemoveTree.h"

#include <QDateTime>
#include <QString>
#include <optional>

// File operations on this computer for the copy engines. None of them follows a symbolic link
// to delete or replace: a link in the way is itself removed or replaced, never its target.
// Failures throw device::FileError with the system's reason.
namespace transfer::local {

// Whether anything (even a dangling link) stands at `path`.
bool exists(const QString &path);

// Whether a real folder (not a link to one) stands at `path`.
bool isFolder(const QString &path);

// Creates `path` and its missing parents with `mode`; an existing folder (or a link to one,
// as the user may have chosen) is fine.
void makeFolders(const QString &path, unsigned mode = 0777);

// Creates one folder whose parent exists. Something that is not a real folder in the way is
// removed first; an existing folder stays.
void makeFolderReplacing(const QString &path);

// Removes a file, a link or a folder with everything in it, never following links.
using device::removeTree;

// Removes what stands at `path`, ignoring every failure.
void removeQuietly(const QString &path);

// Moves the finished `part` file to `target` in one step, atomically replacing a file or link
// there. Only a folder in the way is removed first.
void moveIntoPlace(const QString &part, const QString &target);

// Permissions 0644 and, when given, `modified` as the modification time. Failures are ignored.
void setCopyAttributes(const QString &path, const std::optional<QDateTime> &modified);

} // namespace transfer::local
