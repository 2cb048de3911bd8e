/*
 * Makes the desktop's volume services let go of a phone in two steps: matching mounts are
 * unmounted through gio, then this user's service processes that still have the USB node open are
 * killed. Mounts are matched as text, by serial number or bus place, while holders are found
 * through /proc, so the second step works even when gio gives nothing. The calls block their
 * thread, and release() reports its results only to the log.
 */
#include "DesktopMTPService.h"

#include "Log.h"
#include "USBMonitor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace device {

namespace {

// Limits each wait on its own: starting, finishing and the wait after a kill.
constexpr int gioTimeoutMs = 5000;
// Output past 1,048,576 bytes is not read.
constexpr qint64 gioOutputLimit = 1 << 20;
QString serviceOf(DesktopMTPService::Volume volume)
{
    return volume == DesktopMTPService::Volume::mtp ? QStringLiteral("gvfsd-mtp")
                                                    : QStringLiteral("gvfsd-gphoto2");
}

QString schemeOf(DesktopMTPService::Volume volume)
{
    return volume == DesktopMTPService::Volume::mtp ? QStringLiteral("mtp") : QStringLiteral("gphoto2");
}

// Runs gio with `arguments`; its output, or none when it did not run to its end.
std::optional<QByteArray> gio(const QStringList &arguments)
{
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("/usr/bin/gio"), arguments);
    if (!process.waitForStarted(gioTimeoutMs))
        return std::nullopt;
    if (!process.waitForFinished(gioTimeoutMs)) {
        process.kill();
        process.waitForFinished(gioTimeoutMs);
        return std::nullopt;
    }
    // The exit code is not looked at, so a gio that ran but refused still gives a value.
    return process.read(gioOutputLimit);
}

} // namespace

QString DesktopMTPService::deviceNode(int busNumber, int deviceAddress)
{
    // holders() compares this as text with link targets, so the zero padding matters: bus 1,
    // address 12 gives "/dev/bus/usb/001/012".
    return QString::asprintf("/dev/bus/usb/%03d/%03d", busNumber, deviceAddress);
}

QStringList DesktopMTPService::mountsOf(const QString &listing, const QString &serial, int busNumber,
                                        int deviceAddress, Volume volume)
{
    const QString scheme = schemeOf(volume) + QStringLiteral("://");
    const QRegularExpression location(
        QStringLiteral(R"(-> (%1[^\s/]+/?))").arg(QRegularExpression::escape(scheme)));
    const QString place = QString::asprintf("usb:%03d,%03d", busNumber, deviceAddress);
    QStringList mounts;
    for (auto match = location.globalMatch(listing); match.hasNext();) {
        const QString uri = match.next().captured(1);
        const QString host = uri.mid(scheme.size()).section(QLatin1Char('/'), 0, 0);
        // With serial "ABC1" the host "Maker_Model_ABC1" fits by its ending. The underscore keeps
        // serial "234" from fitting "Model_1234", and an empty serial is left out because it would
        // fit any host ending in an underscore.
        const bool ours = host == place || host == QLatin1Char('[') + place + QLatin1Char(']') ||
                          (!serial.isEmpty() && host.endsWith(QLatin1Char('_') + serial));
        if (ours && !mounts.contains(uri))
            mounts.append(uri);
    }
    return mounts;
}

QList<int> DesktopMTPService::holders(const QString &program, const QString &node, const QString &procRoot)
{
    QList<int> ids;
    const uid_t me = ::getuid();
    for (const QString &entry : QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isNumber = false;
        const int id = entry.toInt(&isNumber);
        if (!isNumber || id <= 0)
            continue;
        const QString folder = procRoot + QLatin1Char('/') + entry;
        struct stat info
        {};
        // A process may end between the listing and this call; it is then skipped.
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || info.st_uid != me)
            continue;
        if (QFileInfo(QFileInfo(folder + QStringLiteral("/exe")).symLinkTarget()).fileName() != program)
            continue;
        const QString fds = folder + QStringLiteral("/fd");
        // QDir::System is needed because device nodes, to which the wanted links lead, are not
        // listed without it.
        for (const QString &fd :
             QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (QFileInfo(fds + QLatin1Char('/') + fd).symLinkTarget() == node) {
                ids.append(id);
                break;
            }
        }
    }
    // The folder listing is ordered by name, where "1000" comes before "200"; this makes the order
    // numeric.
    std::sort(ids.begin(), ids.end());
    return ids;
}

void DesktopMTPService::release(int busNumber, int deviceAddress, Volume volume)
{
    const QString service = serviceOf(volume);
    if (const std::optional<QByteArray> listing = gio({QStringLiteral("mount"), QStringLiteral("-l")})) {
        const QString serial = USBMonitor::serialAt(busNumber, deviceAddress);
        for (const QString &uri :
             mountsOf(QString::fromUtf8(*listing), serial, busNumber, deviceAddress, volume)) {
            const bool done = gio({QStringLiteral("mount"), QStringLiteral("-u"), uri}).has_value();
            log(QStringLiteral("Asked the desktop to unmount the phone") +
                (done ? QString() : QStringLiteral(" (no answer)")));
        }
    }
    // Looked up after the unmounting, so a service that has already closed the node is left
    // running.
    const QList<int> holding = holders(service, deviceNode(busNumber, deviceAddress));
    if (holding.isEmpty()) {
        log(QStringLiteral("The desktop does not hold the phone"));
        return;
    }
    for (const int id : holding) {
        // Zero means the signal was sent; the process may take a moment longer to be gone.
        const bool stopped = ::kill(id, SIGKILL) == 0;
        log(QStringLiteral("%1 %2, which held the phone")
                .arg(stopped ? QStringLiteral("Stopped") : QStringLiteral("Couldn't stop"), service));
    }
}

} // namespace device
