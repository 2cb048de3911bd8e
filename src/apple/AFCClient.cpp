#include "AFCClient.h"

#include "AFCChannel.h"
#include "device/DeviceError.h"
#include "device/FileError.h"
#include "device/FileNames.h"
#include "runtime/FullWrite.h"

#include <QFile>
#include <QHash>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <libimobiledevice/afc.h>
#include <limits>
#include <unistd.h>
#include <vector>

using device::DeviceError;

namespace apple {

namespace {

constexpr uint32_t chunkSize = 524288; // one request per chunk, one progress call per chunk

// AFC's request operations, and the open modes used.
constexpr quint64 readFolderOperation = 3;
constexpr quint64 removeOperation = 8;
constexpr quint64 makeFolderOperation = 9;
constexpr quint64 fileInfoOperation = 10;
constexpr quint64 deviceInfoOperation = 11;
constexpr quint64 openOperation = 13;
constexpr quint64 readOperation = 15;
constexpr quint64 writeOperation = 16;
constexpr quint64 closeOperation = 20;
constexpr quint64 renameOperation = 24;
constexpr quint64 readOnly = 1;  // "r"
constexpr quint64 writeOnly = 3; // "w": created or emptied

// The most a status or a file handle answer may hold, a file or device information answer (a few
// hundred bytes from a real device) and a listing.
constexpr quint64 smallAnswer = 4096;
constexpr quint64 largestInformation = 64u << 10;
constexpr quint64 largestListing = 32u << 20;

// A number as AFC sends it: eight bytes, little-endian.
QByteArray number(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian<quint64>(value, bytes.data());
    return bytes;
}

// The NUL-ended texts of an answer; what follows the last NUL is no whole text.
QList<QByteArray> texts(const QByteArray &data)
{
    QList<QByteArray> texts = data.split('\0');
    texts.removeLast();
    return texts;
}

// The code of a status answer; an answer too short to hold one is an unknown error.
qint64 statusOf(const AFCChannel::Answer &answer)
{
    if (answer.data.size() < 8)
        return -1;
    const quint64 code = qFromLittleEndian<quint64>(answer.data.constData());
    return code > quint64(std::numeric_limits<qint64>::max()) ? -1 : qint64(code);
}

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
    if (const int error = runtime::writeAll(fd, data, length))
        throw device::FileError(QStringLiteral("write"), path, error);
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

AFCClient::AFCClient(service_client_private *connection, QString noun)
    : m_channel(std::make_unique<AFCChannel>(connection, noun)), m_noun(std::move(noun))
{}

AFCClient::~AFCClient() = default;

bool AFCClient::isOpen() const
{
    return m_channel->isOpen();
}

bool AFCClient::isLost() const
{
    return m_channel->isLost();
}

void AFCClient::release()
{
    m_channel->release();
}

QByteArray AFCClient::ask(quint64 operation, const QByteArray &data, quint64 largestAnswer, quint64 expected,
                          const char *payload, quint32 payloadLength) const
{
    return dataOf(m_channel->exchange(operation, data, payload, payloadLength, largestAnswer), expected);
}

QByteArray AFCClient::dataOf(AFCChannel::Answer answer, quint64 expected) const
{
    checkKind(answer, expected);
    return expected == AFCChannel::statusAnswer ? QByteArray() : std::move(answer.data);
}

void AFCClient::checkKind(const AFCChannel::Answer &answer, quint64 expected) const
{
    m_lastStatus = answer.operation == AFCChannel::statusAnswer ? statusOf(answer) : 0;
    if (answer.operation == AFCChannel::statusAnswer) {
        check(m_lastStatus);
        if (expected == AFCChannel::statusAnswer)
            return;
    }
    if (answer.operation != expected)
        throw DeviceError::failed(QStringLiteral("The %1 couldn't do this.").arg(m_noun));
}

const QByteArray &AFCClient::readInto(AFCChannel::Answer &answer, quint64 file, quint64 length) const
{
    m_channel->exchange(answer, readOperation, number(file) + number(length), nullptr, 0, length);
    checkKind(answer, AFCChannel::dataAnswer);
    return answer.data;
}

QList<QByteArray> AFCClient::information(quint64 operation, const QByteArray &data) const
{
    return texts(ask(operation, data, largestInformation, AFCChannel::dataAnswer));
}

quint64 AFCClient::openFile(const QByteArray &path, quint64 mode) const
{
    const QByteArray answer =
        ask(openOperation, number(mode) + path + '\0', smallAnswer, AFCChannel::handleAnswer);
    if (answer.size() < 8)
        throw DeviceError::failed(QStringLiteral("The %1 couldn't do this.").arg(m_noun));
    return qFromLittleEndian<quint64>(answer.constData());
}

void AFCClient::closeFile(quint64 file) const
{
    ask(closeOperation, number(file), smallAnswer, AFCChannel::statusAnswer);
}

void AFCClient::abandon(quint64 file, const QByteArray &path) const noexcept
{
    try {
        closeFile(file);
        if (!path.isEmpty())
            ask(removeOperation, path + '\0', smallAnswer, AFCChannel::statusAnswer);
    } catch (...) {
        // The copy's own failure is what the caller reports.
    }
}

void AFCClient::makeFolder(const QString &path) const
{
    ask(makeFolderOperation, device::encodedFileName(path) + '\0', smallAnswer, AFCChannel::statusAnswer);
}

void AFCClient::rename(const QString &from, const QString &to) const
{
    ask(renameOperation, device::encodedFileName(from) + '\0' + device::encodedFileName(to) + '\0',
        smallAnswer, AFCChannel::statusAnswer);
}

void AFCClient::remove(const QString &path) const
{
    const AFCChannel::Answer answer =
        m_channel->exchange(removeOperation, device::encodedFileName(path) + '\0', nullptr, 0, smallAnswer);
    // A device answers an unknown error for a folder that still holds something.
    if (answer.operation == AFCChannel::statusAnswer && statusOf(answer) == AFC_E_UNKNOWN_ERROR) {
        m_lastStatus = AFC_E_DIR_NOT_EMPTY;
        check(AFC_E_DIR_NOT_EMPTY);
    }
    dataOf(answer, AFCChannel::statusAnswer);
}

QStringList AFCClient::names(const QString &folder) const
{
    const QByteArray listing = ask(readFolderOperation, device::encodedFileName(folder) + '\0',
                                   largestListing, AFCChannel::dataAnswer);
    // Counted before any is read: 32 MiB of NULs name 33 million texts. A listing cut short would
    // hide items without a word, so one too long is refused whole.
    const QString tooMany =
        QStringLiteral("This folder on the %1 holds more than 200,000 items, more than can be listed.")
            .arg(m_noun);
    if (listing.count('\0') > largestFolder + 2)
        throw DeviceError::failed(tooMany);
    QStringList children;
    for (const QByteArray &name : texts(listing)) {
        const QString text = device::decodedFileName(name);
        if (text != QLatin1String(".") && text != QLatin1String(".."))
            children << text;
    }
    if (children.size() > largestFolder)
        throw DeviceError::failed(tooMany);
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
    AFCChannel::Answer answer = m_channel->exchange(fileInfoOperation, device::encodedFileName(path) + '\0',
                                                    nullptr, 0, largestInformation);
    if (answer.operation == AFCChannel::statusAnswer && statusOf(answer) == AFC_E_OBJECT_NOT_FOUND) {
        m_lastStatus = AFC_E_OBJECT_NOT_FOUND;
        return std::nullopt;
    }
    const QList<QByteArray> pairs = texts(dataOf(std::move(answer), AFCChannel::dataAnswer));
    QHash<QByteArray, QByteArray> fields;
    for (qsizetype i = 0; i + 1 < pairs.size(); i += 2)
        fields.insert(pairs[i], pairs[i + 1]);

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
    const quint64 file = openFile(device::encodedFileName(path), readOnly);
    // A fresh part file is expected here; a link planted in its place is never followed.
    const int fd = ::open(QFile::encodeName(to).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        abandon(file);
        throw DeviceError::failed(
            QStringLiteral("Couldn't save “%1” on this computer.").arg(localFileName(to)));
    }
    try {
        receive(file, device::WritableFile{fd, to}, size, progress);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void AFCClient::download(const QString &path, const device::WritableFile &to, quint64 size,
                         const device::ProgressFunction &progress) const
{
    receive(openFile(device::encodedFileName(path), readOnly), to, size, progress);
}

void AFCClient::receive(quint64 file, const device::WritableFile &to, quint64 size,
                        const device::ProgressFunction &progress) const
{
    try {
        // Every chunk of the copy lands in this one answer. A fresh buffer per chunk is a fresh
        // mapping each time: a chunk's buffer grows past 1 MiB, and blocks that large get pages of
        // their own (runtime::mapLargeAllocations), each page then faulted in as it is written.
        AFCChannel::Answer answer;
        answer.data.reserve(qsizetype(std::min<quint64>(size, chunkSize)));
        quint64 done = 0;
        for (;;) {
            const QByteArray &got = readInto(answer, file, chunkSize);
            if (got.isEmpty())
                break;
            // A device that sends past the listed size is not trusted with the rest: nothing
            // beyond the size is written.
            if (quint64(got.size()) > size - done)
                throw DeviceError::failed(
                    QStringLiteral("The %1 sent more data than the file holds.").arg(m_noun));
            writeAll(to.descriptor, got.constData(), size_t(got.size()), to.path);
            done += quint64(got.size());
            if (progress && !progress(done, size))
                throw DeviceError::cancelled();
        }
        // Ending early is a broken copy, not a smaller file.
        if (done < size)
            throw DeviceError::failed(QStringLiteral("The %1 stopped sending data.").arg(m_noun));
    } catch (...) {
        abandon(file);
        throw;
    }
    closeFile(file);
}

void AFCClient::upload(const QString &from, const QString &to, quint64 size,
                       const device::ProgressFunction &progress) const
{
    const int fd = ::open(device::encodedFileName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw DeviceError::failed(
            QStringLiteral("Couldn't read “%1” on this computer.").arg(localFileName(from)));

    const QByteArray target = device::encodedFileName(to);
    quint64 file = 0;
    try {
        file = openFile(target, writeOnly);
    } catch (...) {
        ::close(fd);
        throw;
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
            ask(writeOperation, number(file), smallAnswer, AFCChannel::statusAnswer, buffer.data(),
                quint32(n));
            done += quint64(n);
            if (progress && !progress(done, size))
                throw DeviceError::cancelled();
        }
    } catch (...) {
        abandon(file, target);
        ::close(fd);
        throw;
    }
    ::close(fd);
    closeFile(file);
}

QByteArray AFCClient::read(const QString &path, qint64 limit) const
{
    const quint64 file = openFile(device::encodedFileName(path), readOnly);
    QByteArray data;
    try {
        AFCChannel::Answer answer; // one buffer for every chunk, as in a copy
        while (data.size() < limit) {
            const quint64 wanted = quint64(std::min<qint64>(limit - data.size(), chunkSize));
            const QByteArray &got = readInto(answer, file, wanted);
            if (got.isEmpty())
                break;
            data.append(QByteArrayView(got)); // a copy: sharing the answer's buffer would end its reuse
        }
    } catch (...) {
        abandon(file);
        throw;
    }
    closeFile(file);
    return data;
}

quint64 AFCClient::deviceInfo(const QString &key) const
{
    if (!isOpen())
        return 0;
    try {
        const QList<QByteArray> pairs = information(deviceInfoOperation, {});
        const QByteArray wanted = key.toUtf8();
        for (qsizetype i = 0; i + 1 < pairs.size(); i += 2) {
            if (pairs[i] == wanted)
                return parseUnsigned(pairs[i + 1]).value_or(0);
        }
    } catch (const DeviceError &) {
    }
    return 0;
}

bool AFCClient::answers() const
{
    try {
        information(fileInfoOperation, QByteArrayLiteral("/\0"));
    } catch (const DeviceError &) {
    }
    return m_channel->isSound();
}

void AFCClient::check(qint64 code) const
{
    switch (code) {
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
