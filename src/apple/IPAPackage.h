#pragma once

#include "runtime/Task.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace apple {

// An iPhone or iPad app (.ipa file: a zip archive with the app under "Payload"), read without
// unpacking it to disk, through "/usr/bin/unzip".
struct IPAPackage
{
    QString url; // the .ipa file's absolute path
    // CFBundleDisplayName or CFBundleName, else the file name without its extension.
    QString name;
    QString bundleID;
    std::optional<QString> version;
    std::optional<QString> minimumOS;
    QList<int> deviceFamilies;
    quint64 size = 0;
    // The bundle id with everything but letters, marks, digits and "." made "_", plus ".ipa":
    // the file name under which the package is staged on the device.
    QString stagingName;
    // Options for the installation service: "CFBundleIdentifier" (QString) always;
    // "iTunesMetadata" and "ApplicationSINF" (QByteArray, passed on unread) when present.
    QVariantMap installOptions;

    // Reads a package (a regular file only, within 20 seconds); any problem with the archive or
    // its Info.plist throws DeviceError::failed "“NAME” isn't an iPhone or iPad app (.ipa
    // file)."; the optional parts are simply left out when missing. Blocks while unzip runs.
    static IPAPackage read(const QString &path);

    // read() on a thread of the shared pool, so the main thread never waits for unzip.
    static runtime::Task<IPAPackage> load(QString path);

    // Runs "/usr/bin/unzip" with `arguments` (never through a shell, without standard input or
    // a terminal), in `workingDirectory` when given, and gives its standard output. Throws
    // DeviceError::failed "unzip failed" on a non-zero exit, an output over `limit` bytes or when
    // `deadline` passes.
    static QByteArray unzip(const QStringList &arguments, qint64 limit,
                            QDeadlineTimer deadline = QDeadlineTimer(std::chrono::seconds(20)),
                            const QString &workingDirectory = {});

    // An entry name as an argument that matches that entry only: unzip reads its file
    // arguments as wildcard patterns.
    static QString literalEntry(const QString &entry);

    // The staging name for a bundle id (see `stagingName`).
    static QString stagingNameFor(const QString &bundleID);
};

} // namespace apple
