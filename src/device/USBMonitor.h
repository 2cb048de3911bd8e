#pragma once

#include "DeviceKind.h"

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace device {

// Tells which USB devices are plugged in and when that changes. An instance watches the
// kernel's uevent notifications for whole USB devices appearing and disappearing and calls
// `onChange` after each batch of them, without saying what changed. The static queries read
// sysfs afresh on every call, keep no state and may run on any thread.
class USBMonitor
{
public:
    // One attached USB device. Missing or malformed sysfs attributes give 0 or "", and the
    // device is still listed.
    struct Device
    {
        int vendorID = 0;
        int productID = 0;
        QString name;   // the product string
        QString serial; // the serial number string
        // Where it sits: the bus number and the device's address on it (0 when unknown).
        int busNumber = 0;
        int deviceAddress = 0;
        // The class of each of its interfaces, in interface order.
        QList<int> interfaceClasses;

        // A device of an Android maker is taken for a phone only when it looks like one: it
        // offers a still-image or vendor-specific interface, or none of its interfaces is of a
        // class that phones never show (storage, HID, hub, printer, audio, video). A maker's
        // SSD, dock or keyboard is then not a phone.
        bool looksLikePhone() const;
    };

    // The interface class of still-image devices, which PTP and MTP phones present.
    static constexpr int stillImageClass = 6;

    // Opens the socket that events come from, non-blocking and datagram-like (one message per
    // read), or gives -1. The monitor owns the socket it gets.
    using SocketOpener = std::function<int()>;

    // Watches the kernel's uevent netlink socket. Nothing happens until start().
    USBMonitor();
    // Watches the socket that `openSocket` gives instead, so tests and simulations can send
    // uevent messages of their own.
    explicit USBMonitor(SocketOpener openSocket);
    // Stops listening. Never destroy the monitor from inside its own `onChange`.
    ~USBMonitor();
    USBMonitor(const USBMonitor &) = delete;
    USBMonitor &operator=(const USBMonitor &) = delete;

    // Called on the main thread, once per batch of USB devices that appeared or disappeared.
    // Set or replace it at any time; the owner sets it before start().
    std::function<void()> onChange;

    // Main thread. Opens the socket and listens from then on; does nothing when already
    // started. Events queued before it are dropped, so devices already attached cause no call.
    // When the socket cannot be opened the monitor stays unstarted and silent, and a later
    // call tries again.
    void start();
    bool isStarted() const { return m_notifier != nullptr; }

    // Every attached USB device, root hubs left out, in the order of their sysfs names; empty
    // when sysfs cannot be read.
    static QList<Device> devices();
    // The vendor id of every attached interface of class 6, one entry per such interface (a
    // phone with two is listed twice).
    static QList<int> stillImageVendors();
    // The brand of the first attached device whose vendor id is in androidVendors() and that
    // looks like a phone.
    static std::optional<QString> knownAndroidBrand();
    // A still-image interface of a vendor other than Apple is attached, or else a device of a
    // known Android maker (a phone that is only charging shows no still-image interface).
    static bool androidPhonePresent();
    // The serial number of the device at this bus number and device address; empty when there
    // is none or it has no serial.
    static QString serialAt(int busNumber, int deviceAddress);
    // Some attached device has both ids.
    static bool isPresent(int vendorID, int productID);
    // Some attached device has both ids and, when `serial` is not empty, that serial number, so
    // that one of two identical phones can be told from the other.
    static bool isPresent(int vendorID, int productID, const QString &serial);

    // The USB vendor ids of Android phone makers and their brand names.
    static const QHash<int, QString> &androidVendors();

    // The folder that stands for /sys in the queries ("/sys" unless set). Tests and
    // simulations lay out devices under a folder of their own; any thread.
    static QString sysfsRoot();
    static void setSysfsRoot(const QString &root);

    // Opens the kernel's uevent netlink socket for its kernel notifications, or gives -1.
    static int openKernelSocket();

private:
    // Reads every queued message; true when one of them reports a USB device change.
    bool drain();
    void devicesChanged();

    SocketOpener m_openSocket;
    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace device
