#pragma once

#include <QString>

namespace device {

// Renames `from` to `to` in one step unless something (even a dangling link) already stands at
// `to`; then fails with EEXIST. Uses renameat2's RENAME_NOREPLACE. File systems that do not
// support the flag (NFS and FUSE mounts answer EINVAL) get a check followed by a plain rename,
// which leaves a short window for a new item at `to` to be replaced.
// Returns 0, or the errno of the failure.
int renameWithoutReplacing(const QString &from, const QString &to);

// The system call tried first, renameat2 unless a test stands in a file system without the
// flag; nullptr restores renameat2. Any thread.
using RenameCall = int (*)(int fromFolder, const char *from, int toFolder, const char *to, unsigned flags);
void setRenameCall(RenameCall call);

} // namespace device
