#include "LocalFiles.h"

#include "device/FileError.h"

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace transfer::local {

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

[[noreturn]] void fail(const QString &action, const QString &path, int errnum = errno)
{
    throw device::FileError(action, path, errnum);
}

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

bool exists(const QString &path)
{
    struct stat info
    {};
    return ::lstat(encoded(path).constData(), &info) == 0;
}

bool isFolder(const QString &path)
{
    struct stat info
    {};
    return ::lstat(encoded(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeFolders(const QString &path, unsigned mode)
{
    struct stat info
    {};
    if (::stat(encoded(path).constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return;
        fail(QStringLiteral("create"), path, ENOTDIR);
    }
    const QString parent = parentOf(path);
    if (parent != path)
        makeFolders(parent, mode);
    if (::mkdir(encoded(path).constData(), mode) != 0 && !(errno == EEXIST && isFolder(path)))
        fail(QStringLiteral("create"), path);
}

void makeFolderReplacing(const QString &path)
{
    if (exists(path) && !isFolder(path))
        removeTree(path);
    if (::mkdir(encoded(path).constData(), 0777) != 0 && !(errno == EEXIST && isFolder(path)))
        fail(QStringLiteral("create"), path);
}

void removeQuietly(const QString &path)
{
    try {
        if (exists(path))
            removeTree(path);
    } catch (const device::FileError &) {
    }
}

void moveIntoPlace(const QString &part, const QString &target)
{
    if (isFolder(target))
        removeTree(target);
    if (::rename(encoded(part).constData(), encoded(target).constData()) != 0)
        fail(QStringLiteral("move"), target);
}

void setCopyAttributes(const QString &path, const std::optional<QDateTime> &modified)
{
    const QByteArray name = encoded(path);
    ::fchmodat(AT_FDCWD, name.constData(), 0644, 0);
    if (!modified)
        return;
    const qint64 ms = modified->toMSecsSinceEpoch();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    times[1].tv_nsec = long((ms - qint64(times[1].tv_sec) * 1000) * 1000000);
    ::utimensat(AT_FDCWD, name.constData(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace transfer::local
