#include "SmallFile.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace device {

std::optional<QByteArray> readSmallFile(const QString &path, qsizetype limit)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> result;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // One byte more than the limit tells an oversized file apart. Some files (sysfs
        // attributes) claim a size that is not theirs, so the size comes from reading.
        QByteArray bytes(limit + 1, Qt::Uninitialized);
        qsizetype length = 0;
        bool failed = false;
        while (length < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + length, size_t(bytes.size() - length));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                failed = true;
            if (n <= 0)
                break;
            length += n;
        }
        if (!failed && length <= limit)
            result = bytes.left(length);
    }
    ::close(fd);
    return result;
}

} // namespace device
