#include "PartialUploads.h"

#include "device/FileNames.h"
#include "device/Log.h"
#include "device/StateFolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cstdio>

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

PartialUploads::PartialUploads(const QString &udid)
    : m_path(device::stateFolder() + QStringLiteral("/partial-uploads/") + fileNameOf(udid))
{}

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
    if (inApp && !bundleShape.match(entry.storage).hasMatch())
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

QList<PartialUploads::Entry> PartialUploads::entries() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > largestFile)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.read(largestFile));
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

void PartialUploads::add(const Entry &entry)
{
    if (!isWellFormed(entry))
        return;
    QList<Entry> list = entries();
    if (list.contains(entry))
        return;
    list << entry;
    if (list.size() > mostEntries)
        list.remove(0, list.size() - mostEntries);
    write(list);
}

void PartialUploads::remove(const Entry &entry)
{
    QList<Entry> list = entries();
    if (list.removeAll(entry) > 0)
        write(list);
}

void PartialUploads::write(const QList<Entry> &list) const
{
    if (list.isEmpty()) {
        QFile::remove(m_path);
        return;
    }
    QJsonArray array;
    for (const Entry &entry : list)
        array.append(QJsonObject{{storageKey, entry.storage}, {pathKey, entry.path}});
    QDir().mkpath(QFileInfo(m_path).path());
    // A file of its own renamed over the record, so that a reader never meets half a record. No
    // sync to the disk: a record lost to a crash of the system only leaves a leftover, while a
    // sync for each upload would slow a copy of many small files.
    const QString temporary = m_path + QStringLiteral(".new");
    QFile file(temporary);
    const QByteArray json = QJsonDocument(QJsonObject{{listKey, array}}).toJson(QJsonDocument::Compact);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         file.write(json) == json.size() && file.flush();
    file.close();
    if (!written ||
        ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(m_path).constData()) != 0) {
        device::log(QStringLiteral("Couldn't record the partial uploads in ") + m_path);
        QFile::remove(temporary);
    }
}

} // namespace apple
