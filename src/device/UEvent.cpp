/*
 * Splits one raw uevent datagram at its NUL bytes into the fields of a UEvent, and tells from
 * those fields whether a whole USB device came or went.
 */
#include "UEvent.h"

namespace device {

std::optional<UEvent> UEvent::parse(QByteArrayView bytes)
{
    qsizetype end = bytes.indexOf('\0');
    if (end < 0)
        end = bytes.size();
    const QByteArrayView header = bytes.first(end);
    const qsizetype at = header.indexOf('@');
    // An empty action, as in "@/devices/x", is refused along with a header without "@".
    if (at <= 0)
        return std::nullopt;

    UEvent event;
    while (end < bytes.size()) {
        // When the message ends in a NUL, start equals the size here: the field comes out empty
        // and is skipped below for want of a key.
        const qsizetype start = end + 1;
        end = bytes.indexOf('\0', start);
        if (end < 0)
            end = bytes.size();
        const QByteArrayView field = bytes.sliced(start, end - start);
        const qsizetype equals = field.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArrayView key = field.first(equals);
        const QByteArray value = field.sliced(equals + 1).toByteArray();
        if (key == "ACTION")
            event.action = value;
        else if (key == "DEVPATH")
            event.devPath = value;
        else if (key == "SUBSYSTEM")
            event.subsystem = value;
        else if (key == "DEVTYPE")
            event.devType = value;
    }
    // Messages that carry no ACTION field are not the kernel's; the header must agree.
    if (event.action.isEmpty() || header.first(at) != event.action)
        return std::nullopt;
    // Only DEVPATH may be missing, since the header repeats it after the "@".
    if (event.devPath.isEmpty())
        event.devPath = header.sliced(at + 1).toByteArray();
    return event;
}

bool UEvent::isUSBDeviceChange() const
{
    return (action == "add" || action == "remove") && subsystem == "usb" && devType == "usb_device";
}

} // namespace device
