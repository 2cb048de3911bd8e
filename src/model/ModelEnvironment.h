#pragma once

#include "apple/IOSConnection.h"
#include "apple/camera/DeviceBrowser.h"
#include "device/MTPBackend.h"
#include "device/USBMonitor.h"
#include "runtime/Task.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace model {

// What the model asks of the system, each behind a seam that tests replace: the USB queries, the
// running programs, MTP detection and the desktop's take-over, opening an iPhone, the
// camera-device browser and the settings. The default is the real system. Time is
// runtime::Clock::current(), which tests replace on their own.
//
// Called on the main thread, except takeOverDesktop(), which MTP detection calls on the "MTP"
// worker.
class ModelEnvironment
{
public:
    virtual ~ModelEnvironment();

    // ---- USB (device::USBMonitor) ----
    virtual QList<device::USBMonitor::Device> usbDevices();
    virtual QList<int> stillImageVendors();
    virtual std::optional<QString> knownAndroidBrand();
    virtual bool androidPhonePresent();
    virtual bool isPresent(int vendorID, int productID, const QString &serial);
    // Where the model's USB watcher reads its change notices (the kernel's by default).
    virtual device::USBMonitor::SocketOpener usbEvents();

    // ---- Running programs ----
    // The program names of this user's processes, in process order (PhoneHolders).
    virtual QStringList runningPrograms();

    // ---- Opening phones ----
    // MTPBackend::detect on the "MTP" worker; the take-over goes through takeOverDesktop().
    virtual runtime::Task<device::MTPBackend::Detection> detectMTP(bool takeOver);
    // Has the desktop let go of the phone at (bus, address); on the "MTP" worker.
    virtual void takeOverDesktop(int busNumber, int deviceAddress);
    // IOSConnection::open on the "iOS" worker.
    virtual runtime::Task<apple::IOSConnection::Opening> openIOS();
    // IOSConnection::usbmuxReachable on the "iOS" worker.
    virtual runtime::Task<bool> usbmuxReachable();

    // ---- Camera devices ----
    // A new system device browser for the model's AppleDeviceBrowser.
    virtual std::unique_ptr<apple::DeviceBrowser> makeDeviceBrowser();
    // Whether such browsers can find devices at all; without, no camera is waited for.
    virtual bool camerasHaveSystemBacking();

    // ---- Settings ----
    // The folder that "DemoFolder" names, when it is set.
    virtual std::optional<QString> demoFolder();
};

} // namespace model
