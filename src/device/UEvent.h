#pragma once

#include <QByteArray>
#include <optional>

namespace device {

// One message of the kernel's uevent netlink socket: a header "action@devpath" and then
// NUL-separated "KEY=value" fields.
struct UEvent
{
    QByteArray action;
    QByteArray devPath;
    QByteArray subsystem;
    QByteArray devType;

    // The message in `bytes`, or nothing when it is not a kernel uevent (a header without "@",
    // udev's own binary messages, no ACTION). The bytes are outside input: every field is
    // bounded by the message.
    static std::optional<UEvent> parse(QByteArrayView bytes);

    // A whole USB device appeared or disappeared (not one of its interfaces, nor a driver
    // binding to it).
    bool isUSBDeviceChange() const;
};

} // namespace device
