#include "PartialUploads.h"

#include "device/FileNames.h"
#include "device/Log.h"
#include "device/Printable.h"
#include "device/SmallFile.h"
#include "device/StateFolder.h"
#include "runtime/FullWrite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace apple {

namespace {

const QString listKey = QStringLiteral("partials");
const QString storageKey = QStringLiteral("storage");
const QString pathKey = QStringLiteral("path");

// The UDID as a file name: as usbmux gives it when it looks like one, else a digest of it, so a
// device can never name another file.
QString fileNameOf(const QString &udid)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    const QString stem =
        plain.match(udid).hasMatch()
            ? udid
            : QString::fromLatin1(
                  QCryptographicHash::hash(udid.toUtf8(), QCryptographicHash::Sha256).toHex());
    return stem + QStringLiteral(".json");
}

} // namespace

PartialUploads::OwnFile::OwnFile(OwnFile &&other) noexcept
    : fd(std::exchange(other.fd, -1)), device(other.device), inode(other.inode)
{}

PartialUploads::OwnFile &PartialUploads::OwnFile::operator=(OwnFile &&other) noexcept
{
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, -1);
        device = other.device;
        inode = other.inode;
    }
    return *this;
}

PartialUploads::OwnFile::~OwnFile()
{
    close();
}

bool PartialUploads::OwnFile::adopt(int descriptor)
{
    close();
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0) {
        ::close(descriptor);
        return false;
    }
    fd = descriptor;
    device = status.st_dev;
    inode = status.st_ino;
    return true;
}

void PartialUploads::OwnFile::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool PartialUploads::OwnFile::is(const struct stat &status) const
{
    return status.st_dev == device && status.st_ino == inode;
}

bool PartialUploads::OwnFile::fill(const QByteArray &bytes)
{
    // Blanks over what a longer record left past the end (JSON allows them): one write, so that the
    // file holds a whole record at every moment. A file far longer than the record is cut instead.
    // Its length is asked anew: someone may have written to it since.
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return false;
    const bool pad = status.st_size <= 2 * bytes.size() + 4096;
    QByteArray padded = bytes;
    if (pad && status.st_size > bytes.size())
        padded.append(qsizetype(status.st_size - bytes.size()), ' ');
    if (runtime::writeAllAt(fd, padded.constData(), size_t(padded.size()), 0) != 0)
        return false;
    return pad || ::ftruncate(fd, off_t(bytes.size())) == 0;
}

PartialUploads::~PartialUploads() = default;

QString PartialUploads::defaultFolder()
{
    return device::stateFolder() + QStringLiteral("/partial-uploads");
}

PartialUploads::PartialUploads(const QString &udid, const QString &folder)
    : m_path(folder.isEmpty() ? QString() : folder + QLatin1Char('/') + fileNameOf(udid))
{}

QString PartialUploads::bundleID(const QString &storage)
{
    return storage == mediaStorage ? QString() : storage.mid(storage.indexOf(QLatin1Char(':')) + 1);
}

bool PartialUploads::isPartName(const QString &name)
{
    static const QRegularExpression shape(QStringLiteral("^\\..+\\.[a-z0-9]{8}\\.part$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    return device::isSafeFileName(name) && shape.match(name).hasMatch();
}

bool PartialUploads::isWellFormed(const Entry &entry)
{
    static const QRegularExpression bundleShape(QStringLiteral("^app:[A-Za-z0-9._-]{1,255}$"));
    const bool inApp = entry.storage != mediaStorage;
    if (inApp &&
        (!bundleShape.match(entry.storage).hasMatch() || entry.storage == appStorage(QStringLiteral(".")) ||
         entry.storage == appStorage(QStringLiteral(".."))))
        return false;
    // A name that isn't valid UTF-8 would not come back from the file as it went in.
    if (entry.path.size() > longestPath || QString::fromUtf8(entry.path.toUtf8()) != entry.path)
        return false;
    if (!entry.path.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = entry.path.mid(1).split(QLatin1Char('/'));
    if (parts.size() < (inApp ? 2 : 1) || (inApp && parts.first() != QLatin1String("Documents")))
        return false;
    for (const QString &part : parts) {
        if (!device::isSafeFileName(part))
            return false;
    }
    return isPartName(parts.last());
}

QList<PartialUploads::Entry> PartialUploads::entries()
{
    load();
    return m_entries;
}

void PartialUploads::add(const Entry &entry)
{
    if (!isWellFormed(entry))
        return;
    load();
    if (!m_entries.contains(entry)) {
        m_entries << entry;
        if (m_entries.size() > mostEntries)
            m_entries.remove(0, m_entries.size() - mostEntries);
        m_unsaved = true;
    }
    // Written before the partial file is made: a record that lags behind would not know of it.
    save();
}

void PartialUploads::remove(const Entry &entry)
{
    load();
    if (m_entries.removeAll(entry) > 0)
        m_unsaved = true;
}

void PartialUploads::save()
{
    if (!m_unsaved)
        return;
    if (write()) {
        m_unsaved = false;
    } else if (!std::exchange(m_complained, true)) {
        device::log(QStringLiteral("Couldn't record the partial uploads in ") + device::printable(m_path));
    }
}

void PartialUploads::load()
{
    if (std::exchange(m_loaded, true))
        return;
    m_entries = read();
}

QList<PartialUploads::Entry> PartialUploads::read() const
{
    if (m_path.isEmpty())
        return {};
    // Not blocking on a FIFO, not following a link: only a regular file is the record.
    const QByteArray bytes = device::readSmallFile(m_path, largestFile).value_or(QByteArray());
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    QList<Entry> list;
    const QJsonArray array = document.object().value(listKey).toArray();
    for (const QJsonValue &value : array) {
        if (list.size() == mostEntries)
            break;
        const QJsonObject object = value.toObject();
        const Entry entry{object.value(storageKey).toString(), object.value(pathKey).toString()};
        if (isWellFormed(entry) && !list.contains(entry))
            list << entry;
    }
    return list;
}

bool PartialUploads::write()
{
    if (m_path.isEmpty())
        return true;
    const QByteArray path = QFile::encodeName(m_path);
    // Only a regular file, or nothing, is replaced: whatever else lies there is not ours.
    struct stat status = {};
    const bool found = ::lstat(path.constData(), &status) == 0;
    if (found ? !S_ISREG(status.st_mode) : errno != ENOENT)
        return false;
    if (m_entries.isEmpty()) {
        m_record.close();
        return ::unlink(path.constData()) == 0 || errno == ENOENT;
    }

    QJsonArray array;
    for (const Entry &entry : m_entries)
        array.append(QJsonObject{{storageKey, entry.storage}, {pathKey, entry.path}});
    const QByteArray json = QJsonDocument(QJsonObject{{listKey, array}}).toJson(QJsonDocument::Compact);

    // The file this session put in place is written again where it lies, through its own
    // descriptor: a write in place costs a fraction of a new file renamed over the old one on ext4
    // (the creation, the removal, and a rename over an existing file has its blocks allocated and
    // flushed at once), for a record written once per upload. No sync to the disk: a record lost
    // to a crash of the system only leaves a leftover, while a sync for each upload would slow a
    // copy of many small files.
    if (found && m_record.isOpen() && m_record.is(status))
        return m_record.fill(json);

    // Otherwise the record goes into a file of a unique name made exclusively beside it, then put
    // in its place: nothing planted at a name is ever written through.
    QByteArray name = path + ".XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && QDir().mkpath(QFileInfo(m_path).path())) {
        name = path + ".XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
    }
    OwnFile file;
    if (fd < 0 || !file.adopt(fd))
        return false;
    if (!file.fill(json) || ::rename(name.constData(), path.constData()) != 0) {
        ::unlink(name.constData());
        return false;
    }
    m_record = std::move(file);
    return true;
}

} // namespace apple
