/*
 * Finds which running programs may be holding the phone. runningPrograms() reads the process
 * folders under a given root and yields bare program names; shownNames() turns such names into the
 * ones users know, by way of table(). The names must match the table's first column exactly, which
 * is why paths are stripped first.
 */
#include "PhoneHolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace model {

namespace {

// Command lines longer than this are cut; the first two words are all that is read.
constexpr qint64 commandLineLimit = 4096;

QString fileName(const QString &path)
{
    // Linux adds " (deleted)", ten characters, to the link target of a program whose file was
    // removed or replaced while it runs: "/usr/bin/gmtp (deleted)" gives "gmtp".
    QString name = path.section(QLatin1Char('/'), -1);
    if (name.endsWith(QLatin1String(" (deleted)")))
        name.chop(10);
    return name;
}

bool isInterpreter(const QString &name)
{
    return name.startsWith(QLatin1String("python")) || name.startsWith(QLatin1String("perl"));
}

} // namespace

const QList<std::pair<QString, QString>> &PhoneHolders::table()
{
    static const QList<std::pair<QString, QString>> holders{
        {QStringLiteral("gvfsd-mtp"), QStringLiteral("Files")},
        {QStringLiteral("kiod5"), QStringLiteral("Dolphin")},
        {QStringLiteral("kiod6"), QStringLiteral("Dolphin")},
        {QStringLiteral("gmtp"), QStringLiteral("gMTP")},
        {QStringLiteral("android-file-transfer"), QStringLiteral("Android File Transfer")},
        {QStringLiteral("jmtpfs"), QStringLiteral("jmtpfs")},
        {QStringLiteral("go-mtpfs"), QStringLiteral("go-mtpfs")},
        {QStringLiteral("simple-mtpfs"), QStringLiteral("simple-mtpfs")},
        {QStringLiteral("gvfsd-gphoto2"), QStringLiteral("Files")},
        {QStringLiteral("shotwell"), QStringLiteral("Shotwell")},
        {QStringLiteral("digikam"), QStringLiteral("digiKam")},
        {QStringLiteral("rapid-photo-downloader"), QStringLiteral("Rapid Photo Downloader")},
    };
    return holders;
}

QStringList PhoneHolders::shownNames(const QStringList &programs)
{
    QStringList shown;
    for (const QString &program : programs) {
        const auto &holders = table();
        const auto found = std::find_if(holders.cbegin(), holders.cend(),
                                        [&](const auto &entry) { return entry.first == program; });
        // Several programs share a shown name: kiod5 and kiod6 together give one "Dolphin", at the
        // place of the first.
        if (found != holders.cend() && !shown.contains(found->second))
            shown.append(found->second);
    }
    return shown;
}

QStringList PhoneHolders::runningPrograms(const QString &procRoot)
{
    QList<qulonglong> ids;
    for (const QString &entry : QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Entries that are not numbers, such as "sys", are no processes.
        bool isNumber = false;
        const qulonglong id = entry.toULongLong(&isNumber);
        if (isNumber)
            ids.append(id);
    }
    // Sorted as numbers: by text, 1000 would come before 999.
    std::sort(ids.begin(), ids.end());

    const uid_t me = ::getuid();
    QStringList programs;
    for (const qulonglong id : ids) {
        const QString folder = procRoot + QLatin1Char('/') + QString::number(id);
        struct stat info
        {};
        // A process may end after the listing; its folder is then gone, stat() fails and it is
        // skipped.
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || info.st_uid != me)
            continue;
        // Arguments are separated by null characters. If the file can't be opened the list stays
        // empty, and value() below gives an empty string instead of failing.
        QStringList words;
        QFile commandLine(folder + QStringLiteral("/cmdline"));
        if (commandLine.open(QIODevice::ReadOnly))
            words = QString::fromLocal8Bit(commandLine.read(commandLineLimit)).split(QChar(0));
        const QString executable = QFileInfo(folder + QStringLiteral("/exe")).symLinkTarget();
        // The link names the file really running; the first argument, which a program can set
        // freely, serves only when the link can't be read.
        const QString name = fileName(!executable.isEmpty() ? executable : words.value(0));
        if (name.isEmpty())
            continue;
        programs.append(name);
        const QString first = fileName(words.value(0));
        // A script runs under its interpreter's name, so the second word is added too: "python3
        // /usr/bin/rapid-photo-downloader" also yields "rapid-photo-downloader", which the table
        // knows.
        if (isInterpreter(name) || isInterpreter(first)) {
            const QString script = fileName(words.value(1));
            if (!script.isEmpty())
                programs.append(script);
        }
    }
    return programs;
}

} // namespace model
