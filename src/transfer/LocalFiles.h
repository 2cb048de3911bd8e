#pragma once

#include "device/RemoveTree.h"

#include <QDateTime>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <sys/stat.h>

// File operations on this computer for the copy engines. None of them follows a symbolic link
// to delete or replace: a link in the way is itself removed or replaced, never its target.
// Failures throw device::FileError with the system's reason.
namespace transfer::local {

// What texts call the folder `path`: its last component, "/" for the root, which has no name.
QString folderName(const QString &path);

// Whether anything (even a dangling link) stands at `path`.
bool exists(const QString &path);

// Whether a real folder (not a link to one) stands at `path`.
bool isFolder(const QString &path);

// Whether a folder, or a link to one, stands at `path`: where a copy merges, as a file manager
// would. Nothing is ever deleted through such a link.
bool isFolderToMergeInto(const QString &path);

// Creates `path` and its missing parents with `mode`; an existing folder (or a link to one,
// as the user may have chosen) is fine.
void makeFolders(const QString &path, unsigned mode = 0777);

// Creates one folder whose parent exists. Something that is not a folder or a link to one in
// the way is removed first; an existing folder, or a link to one, stays.
void makeFolderReplacing(const QString &path);

// Creates a fresh hidden part file beside `target` with O_EXCL, named "." + the target's name +
// "." + random letters + ".part", the name shortened so that the whole fits the file system's
// 255 bytes. No phone item or user file holds such a name by chance. Gives its path.
QString makePartFile(const QString &target);

// Removes a file, a link or a folder with everything in it, never following links.
using device::removeTree;

// Removes what stands at `path`, ignoring every failure.
void removeQuietly(const QString &path);

// Removes the folder `path` only if it is empty, ignoring every failure.
void removeEmptyFolder(const QString &path);

// Makes a fresh private folder beside `path`, ".NAME.xxxxxxxx.part", for a copy that is to take
// the place of what stands at `path` once it has succeeded. Gives its path.
QString makeStagingFolder(const QString &path);

// Puts the finished folder `staging` in the place of the file or link at `path`: the two swap in
// one step, then what stood there is removed (never through a link). Where the file system can't
// swap, what stood there is removed first.
void replaceWithFolder(const QString &staging, const QString &path);

// Names a finished file at `target`, keeping both where the name is taken: `place` puts it at
// the path given and answers 0, EEXIST for a taken name (the next free "NAME (n).ext" is tried
// then), -1 where this way of naming is refused (none is given then) or another errno (a FileError
// naming `target`). Gives the path written.
std::optional<QString> placeUnderFreeName(const QString &target,
                                          const std::function<int(const QString &)> &place);

// Moves the finished `part` file to `target` in one step. With `replacing` (the user answered
// Replace), a file or link there is replaced atomically and only a real folder in the way is
// removed first. Without it nothing is replaced, not even what another program made meanwhile:
// a taken name keeps both, the copy getting the first free "NAME (n).ext". Gives the path written.
QString moveIntoPlace(const QString &part, const QString &target, bool replacing);

// Permissions 0644 and, when given, `modified` as the modification time. Failures are ignored.
// The times for utimensat/futimens: access time left alone, modification time as given.
std::array<struct timespec, 2> modificationTimes(const QDateTime &modified);
void setCopyAttributes(const QString &path, const std::optional<QDateTime> &modified);

} // namespace transfer::local
