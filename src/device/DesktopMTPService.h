#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace device {

// The desktop's own connection to MTP phones: the file manager's volume service (gvfsd-mtp),
// which opens a phone as soon as it is plugged in. It is the user's too (a copy may run there),
// so it is asked to let go first and stopped only when it still holds the phone.
//
// The desktop's camera volume service (gvfsd-gphoto2) holds cameras, iPhones among them, the
// same way and is released the same way (Volume::camera).
class DesktopMTPService
{
public:
    enum class Volume
    {
        mtp,   // gvfsd-mtp, mtp:// locations
        camera // gvfsd-gphoto2, gphoto2:// locations
    };

    // Unmounts the desktop's MTP mounts of the phone at this bus number and device address
    // (`gio mount -u`), then kills the service's processes that still have the phone's device
    // node open. Blocks for a few seconds at most; never fails. Call it on the "MTP" worker.
    static void release(int busNumber, int deviceAddress, Volume volume = Volume::mtp);

    // The MTP locations among `gio mount -l` output that name the phone: its serial number in
    // the host (gvfs names mounts "mtp://Maker_Model_SERIAL/") or its bus place ("usb:001,007",
    // also in brackets as older gvfs writes it).
    static QStringList mountsOf(const QString &listing, const QString &serial, int busNumber,
                                int deviceAddress, Volume volume = Volume::mtp);

    // The ids of this user's processes running `program` that have `node` open, read from
    // `procRoot`.
    static QList<int> holders(const QString &program, const QString &node,
                              const QString &procRoot = QStringLiteral("/proc"));

    // "/dev/bus/usb/001/007".
    static QString deviceNode(int busNumber, int deviceAddress);
};

} // namespace device
