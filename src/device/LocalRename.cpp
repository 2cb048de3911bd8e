/*
 * Lets the kernel refuse an existing target, and looks for the target itself only where that is
 * not supported. The call to use is an atomic pointer, read once for each rename.
 */
#include "LocalRename.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace device {

namespace {

std::atomic<RenameCall> renameCall{nullptr};

} // namespace

void setRenameCall(RenameCall call)
{
    renameCall.store(call);
}

int renameWithoutReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    const RenameCall call = renameCall.load();
    const int rc =
        call ? call(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE)
             : ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    if (rc == 0)
        return 0;
    // EINVAL can mean that the flag is refused, ENOSYS that the kernel lacks the call. Anything
    // else, EEXIST included, is the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat info
    {};
    if (::lstat(target.constData(), &info) == 0)
        return EEXIST;
    // Only ENOENT shows that the name is free.
    if (errno != ENOENT)
        return errno;
    return ::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
}

} // namespace device
