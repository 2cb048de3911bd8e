#pragma once

#include "CaptureDevice.h"

#include <memory>

namespace apple {

// What a device browser tells the object it reports to, on a thread of the browser's choosing.
class DeviceBrowserDelegate
{
public:
    virtual ~DeviceBrowserDelegate() = default;

    // A device appeared, or was there when browsing started. It may be of any kind and maker.
    virtual void deviceBrowserDidAddDevice(std::shared_ptr<CaptureDevice> device) = 0;
    virtual void deviceBrowserDidRemoveDevice(std::shared_ptr<CaptureDevice> device) = 0;
    // Every device attached when browsing started, or at the bus's last change, has been reported.
    virtual void deviceBrowserDidEnumerateLocalDevices() {}
};

// Finds the imaging devices attached to this computer while it runs.
class DeviceBrowser
{
public:
    // Bits of the browsed device-type mask.
    static constexpr unsigned cameraDeviceType = 0x1;
    static constexpr unsigned localDeviceLocation = 0x100;

    virtual ~DeviceBrowser() = default;

    // Held weakly; an object that is gone is never called.
    virtual void setDelegate(std::weak_ptr<DeviceBrowserDelegate> delegate) = 0;
    virtual void setBrowsedDeviceTypeMask(unsigned mask) = 0;
    // Reports the devices already attached, then each arrival and departure, until stop().
    virtual void start() = 0;
    virtual void stop() = 0;
};

} // namespace apple
