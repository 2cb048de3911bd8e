/*
 * Listens on a uevent socket for USB devices coming and going, and answers queries about attached
 * devices from sysfs. The two halves share no state: a wake-up of the notifier runs
 * devicesChanged(), which empties the socket through drain() and calls onChange at most once, and
 * whoever is called asks the static queries for the present picture. Those queries list the same
 * devices folder, pick names by pattern and read small attribute files under them. Their one
 * shared value is the sysfs root, kept behind a mutex.
 */
#include "USBMonitor.h"

#include "SysfsAttribute.h"
#include "UEvent.h"
#include "runtime/MainThread.h"

#include <QDir>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <linux/netlink.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace device {

namespace {

// The kernel's multicast group on the uevent socket (udev's daemon rebroadcasts on group 2).
constexpr unsigned kernelGroup = 1;
// The kernel sends messages of at most 2048 bytes; one byte more than the buffer tells a
// longer one apart.
constexpr size_t messageLimit = 8192;
// Messages read per wake-up; the notifier wakes again while more wait.
constexpr int batchLimit = 256;

// Guards the string in rootStorage(), which any thread may read or replace; touch it only with
// this held.
std::mutex rootMutex;
QString &rootStorage()
{
    static QString root = QStringLiteral("/sys");
    return root;
}

// Each query calls this once and keeps the result, so a root replaced midway cannot mix two trees
// in one answer.
QString devicesFolder()
{
    return USBMonitor::sysfsRoot() + QStringLiteral("/bus/usb/devices");
}

// Names in /sys/bus/usb/devices: "1-4.2" is a device (bus, then the port path), "1-4.2:1.0"
// one of its interfaces (configuration and interface number), "usb1" a root hub. Only names of
// this shape are ever joined to a path.
const QRegularExpression &devicePattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(^\d{1,3}-\d{1,3}(\.\d{1,3}){0,7}$)"));
    return pattern;
}

const QRegularExpression &interfacePattern()
{
    // Group 1 captures the owning device's folder name: "1-4.2:1.0" gives "1-4.2".
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{1,3}-\d{1,3}(?:\.\d{1,3}){0,7}):\d{1,3}\.\d{1,3}$)"));
    return pattern;
}

// Bus, then ports, then configuration and interface, each compared as a number.
QList<int> numbersOf(const QString &name)
{
    QList<int> numbers;
    // -1 means that no number is open, which keeps a real 0 apart from none: "1-4.2:1.0" gives 1,
    // 4, 2, 1, 0. Names that matched a pattern have at most three digits in a row, so the value
    // cannot overflow.
    int value = -1;
    for (const QChar c : name) {
        if (c.isDigit()) {
            value = (value < 0 ? 0 : value * 10) + c.digitValue();
        } else if (value >= 0) {
            numbers.append(value);
            value = -1;
        }
    }
    if (value >= 0)
        numbers.append(value);
    return numbers;
}

// The entries of the devices folder whose names match `pattern`, in bus and port order.
QStringList entries(const QString &folder, const QRegularExpression &pattern)
{
    QStringList names;
    for (const QString &name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        if (pattern.match(name).hasMatch())
            names.append(name);
    }
    // Plain text order would put "1-10" before "1-2". As number lists, 1,2 comes before 1,10, and
    // a hub "1-4" before "1-4.2" behind it.
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return numbersOf(a) < numbersOf(b); });
    return names;
}

// An unreadable attribute and one that does not parse both give nothing; the caller picks the
// fallback.
std::optional<int> hexAttribute(const QString &path, int maxDigits)
{
    const std::optional<QByteArray> text = readSysfsAttribute(path);
    return text ? parseSysfsHex(*text, maxDigits) : std::nullopt;
}

QString textAttribute(const QString &path)
{
    const std::optional<QByteArray> text = readSysfsAttribute(path);
    return text ? sysfsText(*text) : QString();
}

// A small decimal number such as busnum or devnum; 0 when missing or malformed.
int decimalAttribute(const QString &path)
{
    const std::optional<QByteArray> text = readSysfsAttribute(path);
    if (!text)
        return 0;
    bool ok = false;
    const int value = text->trimmed().toInt(&ok);
    // Accepts 1 to 999. Since 0 stands for unknown, an attribute that reads "0" or "1000" ends up
    // the same as a missing one.
    return ok && value > 0 && value < 1000 ? value : 0;
}

} // namespace

USBMonitor::USBMonitor() : USBMonitor(&USBMonitor::openKernelSocket) {}

USBMonitor::USBMonitor(SocketOpener openSocket) : m_openSocket(std::move(openSocket)) {}

USBMonitor::~USBMonitor()
{
    // The notifier goes before the descriptor is closed, so that it never watches a closed number
    // or one already reused for another file.
    m_notifier.reset();
    if (m_socket >= 0)
        ::close(m_socket);
}

void USBMonitor::start()
{
    Q_ASSERT(runtime::isMainThread());
    // The notifier, not the socket, marks the monitor as started: after a failed opening it is
    // still null, so a later call gets past this check.
    if (m_notifier)
        return;
    // An empty opener counts as a failed opening, because calling an empty std::function would
    // throw.
    m_socket = m_openSocket ? m_openSocket() : -1;
    if (m_socket < 0)
        return;
    drain(); // what was queued before describes devices already attached
    m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { devicesChanged(); });
}

void USBMonitor::devicesChanged()
{
    // drain() must run even when no callback is set: unread messages would keep the socket
    // readable and the notifier would fire again and again.
    if (!drain() || !onChange)
        return;
    const std::function<void()> callback = onChange; // onChange may replace itself
    callback();
}

bool USBMonitor::drain()
{
    bool changed = false;
    QByteArray buffer(messageLimit + 1, Qt::Uninitialized);
    for (int i = 0; i < batchLimit; ++i) {
        // The sender and the header are made anew on each pass, because recvmsg overwrites the
        // name length and the flags with its results.
        sockaddr_storage sender{};
        iovec part{buffer.data(), size_t(buffer.size())};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // MSG_DONTWAIT keeps the main thread from blocking on an empty queue, even if an opener
        // gave a blocking socket.
        const ssize_t n = ::recvmsg(m_socket, &message, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            changed = true; // messages were lost; some may have been changes
            continue;
        }
        // The usual way out: an empty queue fails with EAGAIN. Other errors and a read of zero
        // bytes end the batch too.
        if (n <= 0)
            break;
        // A read of 8193 bytes, or one the kernel marks as cut, is skipped whole rather than
        // parsed in part.
        if (size_t(n) > messageLimit || (message.msg_flags & MSG_TRUNC))
            continue;
        // On the netlink socket only the kernel (port 0) speaks for the devices.
        if (message.msg_namelen >= sizeof(sockaddr_nl) && sender.ss_family == AF_NETLINK &&
            reinterpret_cast<const sockaddr_nl &>(sender).nl_pid != 0)
            continue;
        // A sender of another address family passes the check above, which is how messages from an
        // opener's own socket, such as a socket pair, get here. Only the n bytes received are
        // parsed; the rest of the buffer is uninitialized.
        const std::optional<UEvent> event = UEvent::parse(QByteArrayView(buffer.constData(), n));
        if (event && event->isUSBDeviceChange())
            changed = true;
    }
    return changed;
}

int USBMonitor::openKernelSocket()
{
    // Close-on-exec keeps the socket out of programs that this process starts.
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // nl_groups is a bit mask, in which the value 1 selects the first group. nl_pid stays 0, so
    // the kernel assigns this socket's port itself.
    address.nl_groups = kernelGroup;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Works in two passes: the first lists the devices and notes each one's position by folder name,
// the second hands every interface's class to its owner.
QList<USBMonitor::Device> USBMonitor::devices()
{
    const QString folder = devicesFolder();
    QList<Device> devices;
    // Holds positions rather than pointers, which would dangle when the list grows.
    QHash<QString, qsizetype> index;
    for (const QString &name : entries(folder, devicePattern())) {
        const QString path = folder + QLatin1Char('/') + name + QLatin1Char('/');
        Device device;
        device.vendorID = hexAttribute(path + QStringLiteral("idVendor"), 4).value_or(0);
        device.productID = hexAttribute(path + QStringLiteral("idProduct"), 4).value_or(0);
        device.name = textAttribute(path + QStringLiteral("product"));
        device.serial = textAttribute(path + QStringLiteral("serial"));
        device.busNumber = decimalAttribute(path + QStringLiteral("busnum"));
        device.deviceAddress = decimalAttribute(path + QStringLiteral("devnum"));
        devices.append(device);
        index.insert(name, devices.size() - 1);
    }
    for (const QString &name : entries(folder, interfacePattern())) {
        const auto owner = index.constFind(interfacePattern().match(name).captured(1));
        // The two passes list the folder separately, so a device plugged in between them can show
        // interfaces here without having been listed.
        if (owner == index.cend())
            continue;
        // An interface whose class cannot be read adds no entry, so a device may end up with an
        // empty class list.
        if (const std::optional<int> type =
                hexAttribute(folder + QLatin1Char('/') + name + QStringLiteral("/bInterfaceClass"), 2))
            devices[*owner].interfaceClasses.append(*type);
    }
    return devices;
}

bool USBMonitor::Device::looksLikePhone() const
{
    constexpr int vendorSpecific = 0xFF;
    static const QList<int> neverPhones{0x08, 0x03, 0x09, 0x07, 0x01, 0x0E};
    // Checked first, so these classes outweigh the list above: a phone that offers storage (0x08)
    // beside a vendor-specific interface (0xFF) is still a phone.
    if (interfaceClasses.contains(stillImageClass) || interfaceClasses.contains(vendorSpecific))
        return true;
    // One listed class is enough to refuse: 0x08 beside 0x02 is no phone. An empty class list
    // passes, as none_of is true of nothing.
    return std::none_of(interfaceClasses.cbegin(), interfaceClasses.cend(),
                        [](int type) { return neverPhones.contains(type); });
}

QList<int> USBMonitor::stillImageVendors()
{
    const QString folder = devicesFolder();
    QList<int> vendors;
    for (const QString &name : entries(folder, interfacePattern())) {
        const QString path = folder + QLatin1Char('/') + name + QLatin1Char('/');
        // A missing class compares unequal to stillImageClass, so that interface is skipped as
        // well.
        if (hexAttribute(path + QStringLiteral("bInterfaceClass"), 2) != stillImageClass)
            continue;
        // An interface's vendor is its device's, the folder named before the colon.
        const QString device = interfacePattern().match(name).captured(1);
        if (const std::optional<int> vendor =
                hexAttribute(folder + QLatin1Char('/') + device + QStringLiteral("/idVendor"), 4))
            vendors.append(*vendor);
    }
    return vendors;
}

// Takes devices in bus and port order, so with two phones attached the lower port on the lower bus
// names the brand.
std::optional<QString> USBMonitor::knownAndroidBrand()
{
    const QHash<int, QString> &brands = androidVendors();
    for (const Device &device : devices()) {
        const auto brand = brands.constFind(device.vendorID);
        if (brand != brands.cend() && device.looksLikePhone())
            return *brand;
    }
    return std::nullopt;
}

bool USBMonitor::androidPhonePresent()
{
    // Any vendor but Apple counts here, even one that androidVendors() lacks; the brand table is
    // consulted only when this finds nothing.
    const QList<int> vendors = stillImageVendors();
    if (std::any_of(vendors.cbegin(), vendors.cend(), [](int vendor) { return vendor != appleVendorID; }))
        return true;
    return knownAndroidBrand().has_value();
}

bool USBMonitor::isPresent(int vendorID, int productID)
{
    const QList<Device> attached = devices();
    return std::any_of(attached.cbegin(), attached.cend(), [&](const Device &device) {
        return device.vendorID == vendorID && device.productID == productID;
    });
}

QString USBMonitor::serialAt(int busNumber, int deviceAddress)
{
    const QString folder = devicesFolder();
    for (const QString &name : entries(folder, devicePattern())) {
        const QString path = folder + QLatin1Char('/') + name + QLatin1Char('/');
        const std::optional<QByteArray> bus = readSysfsAttribute(path + QStringLiteral("busnum"));
        const std::optional<QByteArray> address = readSysfsAttribute(path + QStringLiteral("devnum"));
        // Both attributes must be readable, so a device missing either is passed over whatever
        // numbers are asked for. The serial is read only for the match.
        if (bus && address && bus->trimmed().toInt() == busNumber &&
            address->trimmed().toInt() == deviceAddress)
            return textAttribute(path + QStringLiteral("serial"));
    }
    return {};
}

bool USBMonitor::isPresent(int vendorID, int productID, const QString &serial)
{
    // Without a serial to compare, the ids alone decide; comparing the empty string would match
    // only devices that have no serial.
    if (serial.isEmpty())
        return isPresent(vendorID, productID);
    const QList<Device> attached = devices();
    return std::any_of(attached.cbegin(), attached.cend(), [&](const Device &device) {
        return device.vendorID == vendorID && device.productID == productID && device.serial == serial;
    });
}

const QHash<int, QString> &USBMonitor::androidVendors()
{
    static const QHash<int, QString> table{
        {0x22D9, QStringLiteral("OPPO")},    {0x2A70, QStringLiteral("OnePlus")},
        {0x04E8, QStringLiteral("Samsung")}, {0x18D1, QStringLiteral("Google")},
        {0x2717, QStringLiteral("Xiaomi")},  {0x2D95, QStringLiteral("vivo")},
        {0x12D1, QStringLiteral("Huawei")},  {0x22B8, QStringLiteral("Motorola")},
        {0x0BB4, QStringLiteral("HTC")},     {0x1004, QStringLiteral("LG")},
        {0x0FCE, QStringLiteral("Sony")},    {0x2A45, QStringLiteral("Meizu")},
        {0x19D2, QStringLiteral("ZTE")},     {0x17EF, QStringLiteral("Lenovo")},
        {0x1BBB, QStringLiteral("Alcatel")}, {0x2AE5, QStringLiteral("Fairphone")},
    };
    return table;
}

QString USBMonitor::sysfsRoot()
{
    // The copy is made while the lock is held; returning a reference would let callers read the
    // string unguarded.
    std::lock_guard lock(rootMutex);
    return rootStorage();
}

void USBMonitor::setSysfsRoot(const QString &root)
{
    std::lock_guard lock(rootMutex);
    rootStorage() = root;
}

} // namespace device
