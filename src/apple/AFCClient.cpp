#include "AFCClient.h"

#include "DeviceHandles.h"
#include "device/DeviceError.h"
#include "device/FileError.h"
#include "device/FileNames.h"

#include <QFile>
#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using device::DeviceError;

namespace apple {

namespace {

constexpr uint32_t chunkSize = 524288; // one buffer per transfer, one progress call per chunk

// An unsigned decimal number made of digits only; none for anything else.
std::optional<quint64> parseUnsigned(const QByteArray &text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    bool ok = false;
    const quint64 value = text.toULongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// The last component of a device path, trailing slashes aside.
QString lastComponent(const QString &path)
{
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    const QString trimmed = path.left(end);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    return (slash < 0 || trimmed.size() == 1) ? trimmed : trimmed.mid(slash + 1);
}

QString localFileName(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

void writeAll(int fd, const char *data, size_t length, const QString &path)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw device::FileError(QStringLiteral("write"), path, n < 0 ? errno : EIO);
        data += n;
        length -= size_t(n);
    }
}

ssize_t readSome(int fd, char *data, size_t length)
{
    for (;;) {
        const ssize_t n = ::read(fd, data, length);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

} // namespace

AFCClient::AFCClient(afc_client_private *client, service_client_private *houseArrest, QString noun)
    : m_client(client), m_houseArrest(houseArrest), m_noun(std::move(noun))
{}

AFCClient::~AFCClient()
{
    release();
}

void AFCClient::Release::operator()(afc_client_private *client) const
{
    afc_client_free(client);
}

void AFCClient::Release::operator()(service_client_private *client) const
{
    service_client_free(client);
}

afc_client_t AFCClient::handle() const
{
    if (!m_client)
        throw DeviceError::disconnected();
    return m_client.get();
}

void AFCClient::release()
{
    // AFC first: it speaks over the house_arrest connection.
    m_client.reset();
    m_houseArrest.reset();
}

void AFCClient::makeFolder(const QString &path) const
{
    check(afc_make_directory(handle(), device::encodedFileName(path).constData()));
}

void AFCClient::rename(const QString &from, const QString &to) const
{
    check(afc_rename_path(handle(), device::encodedFileName(from).constData(),
                          device::encodedFileName(to).constData()));
}

void AFCClient::remove(const QString &path) const
{
    check(afc_remove_path(handle(), device::encodedFileName(path).constData()));
}

QStringList AFCClient::names(const QString &folder) const
{
    AFCDictionaryHandle names;
    check(afc_read_directory(handle(), device::encodedFileName(folder).constData(), out(names)));
    QStringList children;
    for (char **name = names.get(); name && *name; ++name) {
        const QString text = device::decodedFileName(*name);
        if (text != QLatin1String(".") && text != QLatin1String(".."))
            children << text;
    }
    return children;
}

QList<AFCClient::Entry> AFCClient::list(const QString &folder) const
{
    const QStringList children = names(folder);
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QList<Entry> entries;
    for (const QString &name : children) {
        // A name that is no single component would name another item: it is kept as the device
        // sent it, unqueried, for the caller to refuse.
        if (!device::isSafeFileName(name)) {
            entries << Entry{name, false, false, 0, std::nullopt};
            continue;
        }
        if (std::optional<Entry> child = entry(prefix + name))
            entries << *child;
    }
    return entries;
}

std::optional<AFCClient::Entry> AFCClient::entry(const QString &path) const
{
    AFCDictionaryHandle info;
    const afc_error_t code =
        afc_get_file_info(handle(), device::encodedFileName(path).constData(), out(info));
    if (code == AFC_E_OBJECT_NOT_FOUND)
        return std::nullopt;
    check(code);
    QHash<QByteArray, QByteArray> fields;
    for (char **pair = info.get(); pair && pair[0] && pair[1]; pair += 2)
        fields.insert(QByteArray(pair[0]), QByteArray(pair[1]));

    Entry entry;
    entry.name = lastComponent(path);
    const QByteArray format = fields.value("st_ifmt");
    entry.isFolder = format == "S_IFDIR";
    entry.isLink = format == "S_IFLNK";
    entry.size = parseUnsigned(fields.value("st_size")).value_or(0);
    // Nanoseconds since 1970; QDateTime keeps milliseconds.
    if (const std::optional<quint64> nanoseconds = parseUnsigned(fields.value("st_mtime")))
        entry.modified = QDateTime::fromMSecsSinceEpoch(qint64(*nanoseconds / 1000000), Qt::UTC);
    return entry;
}

void AFCClient::download(const QString &path, const QString &to, quint64 size,
                         const device::ProgressFunction &progress) const
{
    afc_client_t client = handle();
    uint64_t file = 0;
    check(afc_file_open(client, device::encodedFileName(path).constData(), AFC_FOPEN_RDONLY, &file));

    // A fresh part file is expected here; a link planted in its place is never followed.
    const int fd = ::open(QFile::encodeName(to).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        afc_file_close(client, file);
        throw DeviceError::failed(
            QStringLiteral("Couldn't save “%1” on this computer.").arg(localFileName(to)));
    }

    try {
        std::vector<char> buffer(chunkSize);
        quint64 done = 0;
        for (;;) {
            uint32_t got = 0;
            const afc_error_t code = afc_file_read(client, file, buffer.data(), chunkSize, &got);
            if (code == AFC_E_END_OF_DATA || (code == AFC_E_SUCCESS && got == 0))
                break;
            check(code);
            got = std::min(got, chunkSize);
            // A device that sends past the listed size is not trusted with the rest: nothing
            // beyond the size is written.
            if (got > size - done)
                throw DeviceError::failed(
                    QStringLiteral("The %1 sent more data than the file holds.").arg(m_noun));
            writeAll(fd, buffer.data(), got, to);
            done += got;
            if (progress && !progress(done, size))
                throw DeviceError::cancelled();
        }
        // Ending early is a broken copy, not a smaller file.
        if (done < size)
            throw DeviceError::failed(QStringLiteral("The %1 stopped sending data.").arg(m_noun));
    } catch (...) {
        ::close(fd);
        afc_file_close(client, file);
        throw;
    }
    ::close(fd);
    afc_file_close(client, file);
}

void AFCClient::upload(const QString &from, const QString &to, quint64 size,
                       const device::ProgressFunction &progress) const
{
    afc_client_t client = handle();
    const int fd = ::open(device::encodedFileName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw DeviceError::failed(
            QStringLiteral("Couldn't read “%1” on this computer.").arg(localFileName(from)));

    const QByteArray target = device::encodedFileName(to);
    uint64_t file = 0;
    const afc_error_t opened = afc_file_open(client, target.constData(), AFC_FOPEN_WRONLY, &file);
    if (opened != AFC_E_SUCCESS) {
        ::close(fd);
        check(opened);
    }

    try {
        std::vector<char> buffer(chunkSize);
        quint64 done = 0;
        for (;;) {
            const ssize_t n = readSome(fd, buffer.data(), chunkSize);
            if (n < 0)
                throw device::FileError(QStringLiteral("read"), from, errno);
            if (n == 0)
                break;
            const uint32_t length = uint32_t(n);
            uint32_t offset = 0;
            while (offset < length) {
                uint32_t written = 0;
                check(afc_file_write(client, file, buffer.data() + offset, length - offset, &written));
                if (written == 0)
                    throw DeviceError::failed(QStringLiteral("The %1 stopped accepting data.").arg(m_noun));
                // The library may count more than it was given; never step past the chunk.
                offset += std::min(written, length - offset);
            }
            done += length;
            if (progress && !progress(done, size))
                throw DeviceError::cancelled();
        }
    } catch (...) {
        afc_file_close(client, file);
        afc_remove_path(client, target.constData());
        ::close(fd);
        throw;
    }
    afc_file_close(client, file);
    ::close(fd);
}

QByteArray AFCClient::read(const QString &path, qint64 limit) const
{
    afc_client_t client = handle();
    uint64_t file = 0;
    check(afc_file_open(client, device::encodedFileName(path).constData(), AFC_FOPEN_RDONLY, &file));

    QByteArray data;
    const uint32_t bufferSize = uint32_t(std::clamp<qint64>(limit, 1, chunkSize));
    std::vector<char> buffer(bufferSize);
    while (data.size() < limit) {
        const uint32_t wanted = uint32_t(std::min<qint64>(limit - data.size(), bufferSize));
        uint32_t got = 0;
        const afc_error_t code = afc_file_read(client, file, buffer.data(), wanted, &got);
        if (code == AFC_E_END_OF_DATA || (code == AFC_E_SUCCESS && got == 0))
            break;
        if (code != AFC_E_SUCCESS) {
            afc_file_close(client, file);
            check(code);
        }
        data.append(buffer.data(), std::min(got, wanted));
    }
    afc_file_close(client, file);
    return data;
}

quint64 AFCClient::deviceInfo(const QString &key) const
{
    if (!m_client)
        return 0;
    CText value;
    const afc_error_t code = afc_get_device_info_key(m_client.get(), key.toUtf8().constData(), out(value));
    if (code != AFC_E_SUCCESS || !value)
        return 0;
    return parseUnsigned(QByteArray(value.get())).value_or(0);
}

void AFCClient::check(int code) const
{
    switch (afc_error_t(code)) {
    case AFC_E_SUCCESS:
        return;
    case AFC_E_OBJECT_NOT_FOUND:
        throw DeviceError::failed(QStringLiteral("It's no longer on the %1.").arg(m_noun));
    case AFC_E_PERM_DENIED:
        throw DeviceError::failed(QStringLiteral("The %1 didn't allow this.").arg(m_noun));
    case AFC_E_SERVICE_NOT_CONNECTED:
    case AFC_E_MUX_ERROR:
        throw DeviceError::disconnected();
    case AFC_E_OBJECT_EXISTS:
        throw DeviceError::failed(QStringLiteral("Something with that name is already there."));
    case AFC_E_NO_SPACE_LEFT:
        throw DeviceError::failed(
            QStringLiteral("The %1 is full. Free up some space on it and try again.").arg(m_noun));
    case AFC_E_DIR_NOT_EMPTY:
        throw DeviceError::failed(QStringLiteral("The folder isn't empty."));
    default:
        throw DeviceError::failed(
            QStringLiteral("The %1 couldn't do this (error %2).").arg(m_noun).arg(qint32(code)));
    }
}

} // namespace apple
