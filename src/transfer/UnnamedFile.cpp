/*
 * Writes a copy into a file that has no name until it is complete. open() makes it, the caller
 * fills it through its descriptor, and link() names it through /proc, either under a free name or
 * by a rename over the target. When link() gives none, intoPartFile() copies the bytes into a
 * named part file instead. The object owns the descriptor, and close() is the step that reports a
 * late write error, which the destructor ignores.
 */
#include "UnnamedFile.h"

#include "LocalFiles.h"
#include "device/FileError.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace transfer::local {

namespace {

std::atomic<UnnamedFile::Refusal> refusal{UnnamedFile::Refusal::none};

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // "/a.txt" has its slash at 0 and gives "/", not an empty path.
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

[[noreturn]] void fail(const QString &action, const QString &path, int errnum)
{
    throw device::FileError(action, path, errnum);
}

} // namespace

void UnnamedFile::setRefusalForTests(Refusal value)
{
    refusal = value;
}

std::optional<UnnamedFile> UnnamedFile::open(const QString &target)
{
    if (refusal == Refusal::open)
        return std::nullopt;
    // Without O_EXCL, which would forbid linking the file later. The mode stays private until
    // setAttributes().
    const int fd =
        ::open(QFile::encodeName(parentOf(target)).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    return UnnamedFile(fd);
}

UnnamedFile::UnnamedFile(UnnamedFile &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

UnnamedFile &UnnamedFile::operator=(UnnamedFile &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UnnamedFile::~UnnamedFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void UnnamedFile::setAttributes(const std::optional<QDateTime> &modified) const
{
    ::fchmod(m_fd, 0644);
    if (!modified)
        return;
    ::futimens(m_fd, modificationTimes(*modified).data());
}

std::optional<QString> UnnamedFile::link(const QString &target, bool replacing)
{
    if (refusal == Refusal::link)
        return std::nullopt;
    // AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the descriptor's link in /proc does not.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
    // Gives 0, or the error; a refusal of the way of naming (not of the name) is -1.
    const auto linkAs = [&self](const QString &name) {
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(name).constData(),
                     AT_SYMLINK_FOLLOW) == 0)
            return 0;
        const int error = errno;
        // ENOENT can mean a missing target folder or a missing /proc entry; only the latter,
        // checked here, is a refusal.
        return error == ENOENT && ::access(self.constData(), F_OK) != 0 ? -1 : error;
    };
    if (replacing) {
        // Linked under a hidden name of its own, then renamed over what stands there: replacing
        // is one atomic step, never an unlink and then a link.
        for (int attempt = 0;; ++attempt) {
            const QString part = makePartFile(target);
            // makePartFile leaves a file under that name, and linkat never replaces one, so it has
            // to go first.
            removeQuietly(part);
            const int error = linkAs(part);
            if (error == -1)
                return std::nullopt;
            // Something else took the name between the removal and the link: try another, up to
            // 100 times.
            if (error == EEXIST && attempt < 100)
                continue;
            if (error != 0)
                fail(QStringLiteral("write"), target, error);
            try {
                return moveIntoPlace(part, target, true);
            } catch (...) {
                removeQuietly(part);
                throw;
            }
        }
    }
    return placeUnderFreeName(target, linkAs);
}

QString UnnamedFile::intoPartFile(const QString &target) const
{
    const QString part = makePartFile(target);
    const int out = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    int error = out < 0 ? errno : 0;
    off_t offset = 0;
    // The explicit offset makes the copy start at byte 0, wherever writing left the descriptor's
    // own position.
    while (error == 0) {
        const ssize_t n = ::sendfile(out, m_fd, &offset, 1 << 20);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
    }
    // A failed close counts as a failed write, but an earlier error is kept.
    if (out >= 0 && ::close(out) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        removeQuietly(part);
        fail(QStringLiteral("write"), target, error);
    }
    return part;
}

void UnnamedFile::close(const QString &target)
{
    // Given up before closing, so the destructor can't close the same number again, even when this
    // throws.
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        fail(QStringLiteral("write"), target, errno);
}

} // namespace transfer::local
