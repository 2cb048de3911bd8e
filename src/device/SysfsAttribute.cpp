#include "SysfsAttribute.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace device {

std::optional<QByteArray> readSysfsAttribute(const QString &path)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> result;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // One byte more than the limit tells an oversized file apart. sysfs reports a size of
        // 4096 for every attribute, so the size must come from reading.
        QByteArray bytes(sysfsAttributeLimit + 1, Qt::Uninitialized);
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
        if (!failed && length <= sysfsAttributeLimit)
            result = bytes.left(length);
    }
    ::close(fd);
    return result;
}

std::optional<int> parseSysfsHex(const QByteArray &text, int maxDigits)
{
    Q_ASSERT(maxDigits <= 7); // the value fits an int
    QByteArrayView digits(text);
    if (digits.endsWith('\n'))
        digits.chop(1);
    if (digits.isEmpty() || digits.size() > maxDigits)
        return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

QString sysfsText(const QByteArray &text)
{
    QByteArrayView bytes(text);
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    QString result = QString::fromUtf8(bytes);
    result.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    return result;
}

} // namespace device
