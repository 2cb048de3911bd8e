#pragma once

#include "CameraDevice.h"
#include "DeviceBrowser.h"
#include "SystemDeviceBrowser.h"
#include "runtime/Clock.h"

#include <QList>
#include <functional>
#include <memory>
#include <optional>

namespace apple {

// The iPhones and iPads that the camera-device layer currently sees, in order of arrival,
// each once (the same object), and a callback when that list changes. Lives on the main
// thread; the browser's notices are handed there and applied in the order they arrive.
class AppleDeviceBrowser
{
public:
    // Cameras attached to this computer.
    static constexpr unsigned browsedDeviceTypeMask =
        DeviceBrowser::cameraDeviceType | DeviceBrowser::localDeviceLocation;

    using BrowserFactory = std::function<std::unique_ptr<DeviceBrowser>()>;

    // Does not browse until switched on; `makeBrowser` makes the device browser each time.
    // `hasSystemBacking`: whether such browsers can find devices at all (see hasSystemBacking()).
    explicit AppleDeviceBrowser(BrowserFactory makeBrowser = makeSystemDeviceBrowser,
                                bool hasSystemBacking = SystemDeviceBrowser::hasSystemBacking);
    ~AppleDeviceBrowser();
    AppleDeviceBrowser(const AppleDeviceBrowser &) = delete;
    AppleDeviceBrowser &operator=(const AppleDeviceBrowser &) = delete;

    // On: starts a device browser (mask 257) unless one runs. Off: stops it and forgets every
    // device without calling onChange; notices it sent before stopping are dropped.
    void setBrowsing(bool on);
    bool isBrowsing() const { return bool(m_browser); }

    // Whether a camera can ever appear: false when this system has no camera-device service, so
    // the model reads an iPhone's camera roll over its file service instead of waiting for one.
    bool hasSystemBacking() const { return m_hasSystemBacking; }

    // Cameras with Apple's USB vendor id.
    const QList<std::shared_ptr<CameraDevice>> &devices() const { return m_devices; }
    // When the running browser last said every attached device was reported (runtime clock); none
    // before it first did. devices() then holds every camera the bus had at that time.
    std::optional<runtime::Clock::TimePoint> lastEnumeration() const { return m_lastEnumeration; }

    // Called on the main thread after a notice added a camera to devices() or removed one.
    std::function<void()> onChange;

private:
    class Delegate;

    void added(const std::shared_ptr<CaptureDevice> &device);
    void removed(const std::shared_ptr<CaptureDevice> &device);
    void enumerated();
    void detach();

    BrowserFactory m_makeBrowser;
    bool m_hasSystemBacking;
    QList<std::shared_ptr<CameraDevice>> m_devices;
    std::optional<runtime::Clock::TimePoint> m_lastEnumeration;
    std::unique_ptr<DeviceBrowser> m_browser;
    std::shared_ptr<Delegate> m_delegate;
};

} // namespace apple
