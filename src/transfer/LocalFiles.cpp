/*
 * Puts finished copies on the local disk with POSIX calls. A copy starts under a hidden name in
 * its target's own folder, from makePartFile or makeStagingFolder; once the caller has filled it,
 * moveIntoPlace or replaceWithFolder gives it the real name. Staying in one folder lets that last
 * step be a rename rather than a second copy. Between calls the only state is the disk, which
 * other programs may change, so creation and naming rely on the system call's own result.
 */
#include "LocalFiles.h"

#include "UniqueName.h"
#include "device/FileError.h"
#include "device/LocalRename.h"
#include "device/PartName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// The default argument reads errno at the moment of the call, so call this before anything else
// can overwrite errno.
[[noreturn]] void fail(const QString &action, const QString &path, int errnum = errno)
{
    throw device::FileError(action, path, errnum);
}

// "/a/b" gives "/a" and "/a" gives "/"; a path without a slash also gives "/", so callers pass
// absolute paths.
QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

QString folderName(const QString &path)
{
    const QString name = QFileInfo(QDir::cleanPath(QDir(path).absolutePath())).fileName();
    return name.isEmpty() ? QStringLiteral("/") : name;
}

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

bool isFolderToMergeInto(const QString &path)
{
    struct stat info
    {};
    return ::stat(encoded(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeFolders(const QString &path, unsigned mode)
{
    struct stat info
    {};
    if (::stat(encoded(path).constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return;
        // stat succeeded here, so errno says nothing useful and the reason is passed explicitly.
        fail(QStringLiteral("create"), path, ENOTDIR);
    }
    // The recursion climbs until stat finds an existing folder, then creates the missing ones from
    // the top down.
    const QString parent = parentOf(path);
    if (parent != path)
        makeFolders(parent, mode);
    // Another program may create the folder after the stat above; EEXIST with a real folder there
    // counts as success.
    if (::mkdir(encoded(path).constData(), mode) != 0 && !(errno == EEXIST && isFolder(path)))
        fail(QStringLiteral("create"), path);
}

void makeFolderReplacing(const QString &path)
{
    // A dangling link exists for lstat but is no folder for stat, so it is removed; a link to a
    // folder passes both tests and stays.
    if (exists(path) && !isFolderToMergeInto(path))
        removeTree(path);
    if (::mkdir(encoded(path).constData(), 0777) != 0 && !(errno == EEXIST && isFolderToMergeInto(path)))
        fail(QStringLiteral("create"), path);
}

namespace {

// A hidden sibling of `target` of this job's own.
QString hiddenSibling(const QString &target)
{
    return parentOf(target) + QLatin1Char('/') +
           device::partName(target.mid(target.lastIndexOf(QLatin1Char('/')) + 1));
}

} // namespace

QString makePartFile(const QString &target)
{
    // A taken name is retried with a new one, up to 101 tries; another error fails at once, naming
    // the target the user knows.
    for (int attempt = 0;; ++attempt) {
        const QString part = hiddenSibling(target);
        const int fd =
            ::open(encoded(part).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only the name is claimed here; the empty file stays on disk, with mode 0600 until
        // setCopyAttributes widens it.
        if (fd >= 0) {
            ::close(fd);
            return part;
        }
        if (errno != EEXIST || attempt >= 100)
            fail(QStringLiteral("write"), target);
    }
}

QString makeStagingFolder(const QString &path)
{
    for (int attempt = 0;; ++attempt) {
        const QString staging = hiddenSibling(path);
        if (::mkdir(encoded(staging).constData(), 0777) == 0)
            return staging;
        if (errno != EEXIST || attempt >= 100)
            fail(QStringLiteral("create"), path);
    }
}

void replaceWithFolder(const QString &staging, const QString &path)
{
    if (::renameat2(AT_FDCWD, encoded(staging).constData(), AT_FDCWD, encoded(path).constData(),
                    RENAME_EXCHANGE) == 0) {
        removeQuietly(staging); // now what stood at `path`
        return;
    }
    // These two codes mean the swap is unsupported here; any other error leaves both paths as they
    // were.
    if (errno != EINVAL && errno != ENOSYS)
        fail(QStringLiteral("move"), path);
    // A plain rename can't put a folder over a file or link, so the old entry goes first.
    removeTree(path);
    if (::rename(encoded(staging).constData(), encoded(path).constData()) != 0)
        fail(QStringLiteral("move"), path);
}

void removeQuietly(const QString &path)
{
    try {
        if (exists(path))
            removeTree(path);
    } catch (const device::FileError &) {
    }
}

// rmdir itself refuses a folder with content, so no check is needed beforehand.
void removeEmptyFolder(const QString &path)
{
    ::rmdir(encoded(path).constData());
}

QString moveIntoPlace(const QString &part, const QString &target, bool replacing)
{
    if (replacing) {
        // rename can't put a file over a folder. A link to a folder doesn't count as one here, so
        // rename replaces the link itself.
        if (isFolder(target))
            removeTree(target);
        if (::rename(encoded(part).constData(), encoded(target).constData()) != 0)
            fail(QStringLiteral("move"), target);
        return target;
    }
    return *placeUnderFreeName(target, [&part](const QString &destination) {
        return device::renameWithoutReplacing(part, destination);
    });
}

std::optional<QString> placeUnderFreeName(const QString &target,
                                          const std::function<int(const QString &)> &place)
{
    const QString folder = parentOf(target);
    const QString name = target.mid(target.lastIndexOf(QLatin1Char('/')) + 1);
    const auto isTaken = [&folder](const QString &candidate) {
        return exists(folder + QLatin1Char('/') + candidate);
    };
    QString destination = target;
    // The target is tried as it stands first. isTaken only proposes a name, which may be taken
    // before `place` runs, so EEXIST leads to another round.
    for (;;) {
        const int error = place(destination);
        if (error == 0)
            return destination;
        if (error == -1)
            return std::nullopt;
        if (error != EEXIST)
            fail(QStringLiteral("move"), target, error);
        // Built from the original name, not the last candidate, so that numbers don't pile up.
        destination = folder + QLatin1Char('/') + uniqueName(name, false, isTaken);
    }
}

std::array<struct timespec, 2> modificationTimes(const QDateTime &modified)
{
    const qint64 ms = modified.toMSecsSinceEpoch();
    std::array<struct timespec, 2> times{};
    times[0].tv_nsec = UTIME_OMIT;
    // Rounds down, also before 1970, because tv_nsec must not be negative: -1500 ms gives -2 s and
    // 500000000 ns, where plain division would give -1 s and -500000000 ns.
    times[1].tv_sec = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    times[1].tv_nsec = long((ms - qint64(times[1].tv_sec) * 1000) * 1000000);
    return times;
}

void setCopyAttributes(const QString &path, const std::optional<QDateTime> &modified)
{
    const QByteArray name = encoded(path);
    ::fchmodat(AT_FDCWD, name.constData(), 0644, 0);
    if (!modified)
        return;
    const auto times = modificationTimes(*modified);
    ::utimensat(AT_FDCWD, name.constData(), times.data(), AT_SYMLINK_NOFOLLOW);
}

} // namespace transfer::local
