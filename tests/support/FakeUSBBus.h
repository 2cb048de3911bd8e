#pragma once

#include "device/USBMonitor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// A USB bus laid out as sysfs lays it out, under a temporary root that the USB queries read
// while the bus lives, and a uevent source for monitors: what a test sends reaches every
// monitor opened through socketOpener(). Devices are folders under devices/, linked from
// bus/usb/devices/ by name; interfaces are folders inside their device. Main thread only.
class FakeUSBBus
{
public:
    FakeUSBBus() : m_previousRoot(device::USBMonitor::sysfsRoot())
    {
        QDir(m_root.path()).mkpath(QStringLiteral("bus/usb/devices"));
        device::USBMonitor::setSysfsRoot(m_root.path());
    }

    ~FakeUSBBus()
    {
        device::USBMonitor::setSysfsRoot(m_previousRoot);
        for (const int fd : m_senders)
            ::close(fd);
    }

    FakeUSBBus(const FakeUSBBus &) = delete;
    FakeUSBBus &operator=(const FakeUSBBus &) = delete;

    QString root() const { return m_root.path(); }

    // A device "1-2" with the given attributes as sysfs writes them ("18d1\n"), and one
    // interface "1-2:1.<n>" per class in `interfaceClasses`. Texts that are absent leave
    // their file out.
    void addDevice(const QString &name, int vendorID, int productID, std::optional<QByteArray> product,
                   std::optional<QByteArray> serial, const QList<int> &interfaceClasses)
    {
        addEntry(name);
        write(name + QStringLiteral("/idVendor"), hex(vendorID, 4));
        write(name + QStringLiteral("/idProduct"), hex(productID, 4));
        if (product)
            write(name + QStringLiteral("/product"), *product + '\n');
        if (serial)
            write(name + QStringLiteral("/serial"), *serial + '\n');
        for (int i = 0; i < interfaceClasses.size(); ++i) {
            const QString interface = name + QStringLiteral(":1.") + QString::number(i);
            addEntry(interface, name + QLatin1Char('/') + interface);
            write(interface + QStringLiteral("/bInterfaceClass"), hex(interfaceClasses[i], 2));
        }
    }

    // An entry named `name` in bus/usb/devices, linked to the folder devices/`path`.
    void addEntry(const QString &name, const QString &path = {})
    {
        const QString target = m_root.filePath(QStringLiteral("devices/") + (path.isEmpty() ? name : path));
        QDir().mkpath(target);
        QFile::link(target, busPath(name));
    }

    // Writes `bytes` to the file at `path` below bus/usb/devices ("1-2/product").
    void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(busPath(path));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }

    // Takes the device and its interfaces off the bus.
    void removeDevice(const QString &name)
    {
        for (const QString &entry : QDir(busPath({})).entryList(QDir::AllEntries | QDir::System)) {
            if (entry == name || entry.startsWith(name + QLatin1Char(':')))
                QFile::remove(busPath(entry));
        }
        QDir(m_root.filePath(QStringLiteral("devices/") + name)).removeRecursively();
    }

    // Opens the source end of a new datagram pair for a monitor; the bus keeps the other end.
    device::USBMonitor::SocketOpener socketOpener()
    {
        return [this] {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
                return -1;
            m_senders.append(pair[1]);
            return pair[0];
        };
    }

    // Sends one message, as it is, to every monitor opened through socketOpener().
    void send(const QByteArray &message)
    {
        for (const int fd : m_senders)
            (void)::send(fd, message.constData(), size_t(message.size()), 0);
    }

    // A kernel uevent message for `name`, as the kernel sends it.
    static QByteArray uevent(const QByteArray &action, const QByteArray &name,
                             const QByteArray &devType = "usb_device", const QByteArray &subsystem = "usb")
    {
        const QByteArray path = "/devices/pci0000:00/0000:00:14.0/usb1/" + name;
        QByteArray message = action + '@' + path + '\0';
        message += "ACTION=" + action + '\0' + "DEVPATH=" + path + '\0';
        message += "SUBSYSTEM=" + subsystem + '\0' + "DEVTYPE=" + devType + '\0' + "SEQNUM=4242" + '\0';
        return message;
    }

private:
    QString busPath(const QString &path) const
    {
        return m_root.filePath(QStringLiteral("bus/usb/devices/") + path);
    }

    static QByteArray hex(int value, int width)
    {
        return QByteArray::number(value, 16).rightJustified(width, '0') + '\n';
    }

    QTemporaryDir m_root;
    QString m_previousRoot;
    QList<int> m_senders;
};

} // namespace testing_support
