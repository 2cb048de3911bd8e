/*
 * Turns an .ipa archive into an IPAPackage by running unzip as a child process and parsing the
 * property list it prints. read() reaches the archive through a link in a temporary folder, lists
 * its entries, picks the app's Info.plist from that list and extracts it, then adds the optional
 * metadata and SINF bytes. The listing and each extraction share one deadline, so time spent early
 * is missing later. A failure in a required step ends as the same "isn't an app" error, while a
 * failed optional extraction just leaves its option out. load() runs the blocking read() on a pool
 * thread.
 */
#include "IPAPackage.h"

#include "device/DeviceError.h"
#include "runtime/Continuation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace apple {

namespace {

// Generous for any real Info.plist, metadata or SINF file, small enough for memory.
constexpr qint64 entryLimit = 32 * 1024 * 1024;
// Bounds the names of all entries together, so it is larger than the limit for one extracted
// entry.
constexpr qint64 listingLimit = 64 * 1024 * 1024;
// The whole reading of a package; a real one takes well under a second.
constexpr std::chrono::seconds readingTimeLimit{20};

// Owns the root node of a parsed property list, so that each early throw in read() still frees it.
// Items looked up inside the dictionary belong to the root and must not be freed on their own.
struct PlistHolder
{
    plist_t node = nullptr;
    ~PlistHolder()
    {
        if (node)
            plist_free(node);
    }
};

// Gives none for a missing key and for a value that isn't text; an empty text is still a value.
// libplist hands out an allocated copy, which is freed here once it is converted.
std::optional<QString> stringValue(plist_t dict, const char *key)
{
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING)
        return std::nullopt;
    char *value = nullptr;
    plist_get_string_val(item, &value);
    if (!value)
        return std::nullopt;
    QString text = QString::fromUtf8(value);
    free(value);
    return text;
}

// Accepts families written as integers or as decimal text and skips other elements, so [1, "2",
// "x"] gives 1 and 2. A missing key, or a value that isn't an array, gives an empty list.
QList<int> familiesOf(plist_t dict)
{
    QList<int> families;
    plist_t array = plist_dict_get_item(dict, "UIDeviceFamily");
    if (!array || plist_get_node_type(array) != PLIST_ARRAY)
        return families;
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const uint32_t count = plist_array_get_size(array);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t element = plist_array_get_item(array, i);
        if (plist_get_node_type(element) == PLIST_UINT) {
            uint64_t value = 0;
            plist_get_uint_val(element, &value);
            families << int(qint64(value));
        } else if (plist_get_node_type(element) == PLIST_STRING) {
            char *value = nullptr;
            plist_get_string_val(element, &value);
            const QString text = QString::fromUtf8(value ? value : "");
            free(value);
            bool ok = false;
            const int number = text.toInt(&ok, 10);
            // The pattern admits an optional sign and digits, so a text such as " 2 " is left out.
            if (ok && decimal.match(text).hasMatch())
                families << number;
        }
    }
    return families;
}

// unzip reads the archive's own path as a pattern too, and no escaping helps there: it is
// reached through a link of a plain name in a private folder, given relative to that folder.
const QString archiveLink = QStringLiteral("package.ipa");

// Prints one entry to standard output with -p, so nothing is unpacked to disk. Every unzip failure
// becomes none, which lets the caller decide whether the entry was required.
std::optional<QByteArray> extract(const QString &folder, const QString &entry, QDeadlineTimer deadline)
{
    try {
        return IPAPackage::unzip({QStringLiteral("-p"), archiveLink, IPAPackage::literalEntry(entry)},
                                 entryLimit, deadline, folder);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

// Puts a backslash before each character unzip treats as special: "Payload/A[1].app/Info.plist"
// becomes "Payload/A\[1\].app/Info.plist". Without it, "[1]" would match the single character "1"
// and the entry would not be found.
QString IPAPackage::literalEntry(const QString &entry)
{
    QString escaped;
    escaped.reserve(entry.size());
    for (QChar c : entry) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('*') || c == QLatin1Char('?') ||
            c == QLatin1Char('[') || c == QLatin1Char(']'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

// Walks whole code points rather than UTF-16 units, so a character outside the basic plane is
// judged once and replaced by a single "_". For example, "com.foo-bar" gives "com.foo_bar.ipa".
QString IPAPackage::stagingNameFor(const QString &bundleID)
{
    QString name;
    for (char32_t scalar : bundleID.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        // The two range checks rely on the order of QChar::Category, where the mark and number
        // categories are adjacent and the letter categories form a run of their own.
        const bool keep = scalar == U'.' ||
                          (category >= QChar::Mark_NonSpacing && category <= QChar::Number_Other) ||
                          (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other);
        if (keep)
            name += QString::fromUcs4(&scalar, 1);
        else
            name += QLatin1Char('_');
    }
    return name + QStringLiteral(".ipa");
}

QByteArray IPAPackage::unzip(const QStringList &arguments, qint64 limit, QDeadlineTimer deadline,
                             const QString &workingDirectory)
{
    QProcess process;
    process.setProgram(QStringLiteral("/usr/bin/unzip"));
    process.setArguments(arguments);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    // No input and no terminal: an encrypted entry makes unzip ask for a password, which must
    // fail at once instead of waiting for an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // A new session has no controlling terminal, so unzip can't open one to ask for the password;
    // redirecting standard input alone would not prevent that.
    process.setChildProcessModifier([] { ::setsid(); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted())
        throw device::DeviceError::failed(QStringLiteral("unzip failed"));
    QByteArray output;
    // Read as it comes, so a large entry never blocks the pipe, and stop past the limit or the
    // deadline.
    while (process.state() != QProcess::NotRunning || process.bytesAvailable() > 0) {
        // Waits at most one second per turn, and less when less time remains: 300 ms left means a
        // wait of up to 300 ms. The checks below therefore run regularly even when unzip prints
        // nothing.
        if (process.bytesAvailable() == 0)
            process.waitForReadyRead(int(std::clamp<qint64>(deadline.remainingTime(), 0, 1000)));
        output += process.readAllStandardOutput();
        if (output.size() > limit || deadline.hasExpired()) {
            process.kill();
            // Collects the killed child before the exception destroys the QProcess.
            process.waitForFinished();
            throw device::DeviceError::failed(QStringLiteral("unzip failed"));
        }
    }
    process.waitForFinished();
    output += process.readAllStandardOutput();
    // Output counts only after a normal exit with code 0; even unzip's warning code 1 discards
    // what was printed.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || output.size() > limit)
        throw device::DeviceError::failed(QStringLiteral("unzip failed"));
    return output;
}

IPAPackage IPAPackage::read(const QString &file)
{
    // The path must be absolute because it becomes the target of a link in another folder, where a
    // relative one would resolve against that folder.
    const QString path = QFileInfo(file).absoluteFilePath();
    const QString fileName = QFileInfo(path).fileName();
    auto notAnApp = [&] {
        return device::DeviceError::failed(
            QStringLiteral("“%1” isn't an iPhone or iPad app (.ipa file).").arg(fileName));
    };

    // Only a regular file is read: a FIFO or device would block unzip.
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        throw notAnApp();
    // One allowance for all the unzip runs below: a listing that takes 15 seconds leaves 5 for the
    // extractions.
    const QDeadlineTimer deadline(readingTimeLimit);
    // Removed with its contents when read() returns or throws; that deletes the link, not the
    // package it points to.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tovarindo-ipa-XXXXXX"));
    if (!folder.isValid() || !QFile::link(path, folder.filePath(archiveLink)))
        throw notAnApp();
    const QString linkFolder = folder.path();

    QByteArray listing;
    try {
        // -Z1 prints the bare entry names, one per line, which the split below relies on.
        listing = unzip({QStringLiteral("-Z1"), archiveLink}, listingLimit, deadline, linkFolder);
    } catch (const std::exception &) {
        throw notAnApp();
    }
    const QString text = QString::fromUtf8(listing);
    // Invalid bytes decode to replacement characters, so encoding the text again gives different
    // bytes.
    if (text.toUtf8() != listing)
        throw notAnApp(); // not UTF-8
    const QStringList entries = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);

    QString infoEntry;
    for (const QString &entry : entries) {
        const QStringList pieces = entry.split(QLatin1Char('/'));
        // Exactly three pieces select the app's own list: "Payload/Foo.app/Info.plist" matches,
        // while one inside "Payload/Foo.app/Frameworks/" lies deeper and does not. The first match
        // wins.
        if (pieces.size() == 3 && pieces[0] == QLatin1String("Payload") &&
            pieces[1].endsWith(QLatin1String(".app")) && pieces[2] == QLatin1String("Info.plist")) {
            infoEntry = entry;
            break;
        }
    }
    if (infoEntry.isEmpty())
        throw notAnApp();
    const std::optional<QByteArray> infoBytes = extract(linkFolder, infoEntry, deadline);
    if (!infoBytes || infoBytes->isEmpty())
        throw notAnApp();

    PlistHolder info;
    // The node stays null when the bytes can't be parsed. The size fits 32 bits because extract()
    // caps an entry at 32 MiB.
    plist_from_memory(infoBytes->constData(), uint32_t(infoBytes->size()), &info.node);
    if (!info.node || plist_get_node_type(info.node) != PLIST_DICT)
        throw notAnApp();
    const std::optional<QString> bundleID = stringValue(info.node, "CFBundleIdentifier");
    if (!bundleID)
        throw notAnApp();

    IPAPackage package;
    package.url = path;
    package.bundleID = *bundleID;
    package.installOptions.insert(QStringLiteral("CFBundleIdentifier"), *bundleID);

    // Keeps the first two pieces: "Payload/Foo.app/Info.plist" gives "Payload/Foo.app".
    const QString appFolder = infoEntry.section(QLatin1Char('/'), 0, 1);
    if (entries.contains(QStringLiteral("iTunesMetadata.plist"))) {
        if (auto metadata = extract(linkFolder, QStringLiteral("iTunesMetadata.plist"), deadline))
            package.installOptions.insert(QStringLiteral("iTunesMetadata"), *metadata);
    }
    if (const auto executable = stringValue(info.node, "CFBundleExecutable")) {
        // For the executable "Foo" this is "Payload/Foo.app/SC_Info/Foo.sinf".
        const QString sinf = appFolder + QStringLiteral("/SC_Info/") + *executable + QStringLiteral(".sinf");
        if (entries.contains(sinf)) {
            if (auto bytes = extract(linkFolder, sinf, deadline))
                package.installOptions.insert(QStringLiteral("ApplicationSINF"), *bytes);
        }
    }

    const std::optional<QString> displayName = stringValue(info.node, "CFBundleDisplayName");
    const std::optional<QString> bundleName = stringValue(info.node, "CFBundleName");
    // An empty name counts as missing here. With neither key usable, "My.App.ipa" becomes
    // "My.App", since only the last extension is cut.
    if (displayName && !displayName->isEmpty())
        package.name = *displayName;
    else if (bundleName && !bundleName->isEmpty())
        package.name = *bundleName;
    else
        package.name = fileName.contains(QLatin1Char('.'))
                           ? fileName.left(fileName.lastIndexOf(QLatin1Char('.')))
                           : fileName;
    package.deviceFamilies = familiesOf(info.node);
    package.version = stringValue(info.node, "CFBundleShortVersionString");
    // Falls back when the short version is missing or isn't text; an empty one is kept.
    if (!package.version)
        package.version = stringValue(info.node, "CFBundleVersion");
    package.minimumOS = stringValue(info.node, "MinimumOSVersion");
    const QFileInfo fileInfo(path);
    package.size = fileInfo.exists() ? quint64(fileInfo.size()) : 0;
    package.stagingName = stagingNameFor(package.bundleID);
    return package;
}

// The path is captured by value because the job runs on another thread. Whatever read() throws is
// carried through the continuation and rethrown to the awaiting coroutine.
runtime::Task<IPAPackage> IPAPackage::load(QString path)
{
    auto start = [path](runtime::Continuation<IPAPackage> continuation) {
        QThreadPool::globalInstance()->start([path, continuation] {
            try {
                continuation.resume(read(path));
            } catch (...) {
                continuation.resumeThrowing(std::current_exception());
            }
        });
    };
    co_return co_await runtime::withContinuation<IPAPackage>(std::move(start));
}

} // namespace apple
