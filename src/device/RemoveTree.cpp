/*
 * Deletes a path depth first: anything but a folder is unlinked at once, while a folder is listed,
 * its children are removed by recursion, and then the emptied folder itself goes. The first
 * failure throws and ends the whole removal, so what was deleted before it stays deleted.
 */
#include "RemoveTree.h"

#include "FileError.h"

#include <QFile>
#include <QStringList>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace device {

namespace {

[[noreturn]] void fail(const QString &path, int error)
{
    throw FileError(QStringLiteral("remove"), path, error);
}

} // namespace

void removeTree(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info
    {};
    // lstat describes a link itself, so a link to a folder takes the unlink branch below.
    if (::lstat(name.constData(), &info) != 0)
        fail(path, errno);
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(name.constData()) != 0)
            fail(path, errno);
        return;
    }
    // O_NOFOLLOW and O_DIRECTORY: a folder swapped for a link meanwhile is not entered.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(path, errno);
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        fail(path, error);
    }
    // The names are gathered and the folder closed before recursing, so a deep tree does not hold
    // one descriptor open per level.
    QStringList children;
    while (dirent *entry = ::readdir(dir)) {
        if (::strcmp(entry->d_name, ".") != 0 && ::strcmp(entry->d_name, "..") != 0)
            children << QFile::decodeName(entry->d_name);
    }
    ::closedir(dir);
    for (const QString &child : std::as_const(children))
        removeTree(path + QLatin1Char('/') + child);
    if (::rmdir(name.constData()) != 0)
        fail(path, errno);
}

} // namespace device
