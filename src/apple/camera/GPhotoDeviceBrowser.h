#pragma once

#include "DeviceBrowser.h"
#include "GPhotoCamera.h"
#include "device/USBMonitor.h"

#include <QList>
#include <memory>

namespace apple {

// This system's device browser: the still-image interfaces of Apple devices on the USB bus,
// each served through libgphoto2 (GPhotoCamera). It reads the bus when it starts and again at
// each plug or unplug the USB watcher reports; nothing talks to a device until its session is
// opened. Lives on the main thread, where it reports to its delegate.
class GPhotoDeviceBrowser final : public DeviceBrowser
{
public:
    static constexpr bool hasSystemBacking = true;

    explicit GPhotoDeviceBrowser(
        device::USBMonitor::SocketOpener openSocket = &device::USBMonitor::openKernelSocket);
    ~GPhotoDeviceBrowser() override;

    void setDelegate(std::weak_ptr<DeviceBrowserDelegate> delegate) override
    {
        m_delegate = std::move(delegate);
    }
    // Without the camera bit nothing is reported.
    void setBrowsedDeviceTypeMask(unsigned mask) override { m_mask = mask; }
    void start() override;
    void stop() override;

private:
    void rescan();

    device::USBMonitor::SocketOpener m_openSocket;
    std::unique_ptr<device::USBMonitor> m_monitor;
    std::weak_ptr<DeviceBrowserDelegate> m_delegate;
    unsigned m_mask = cameraDeviceType | localDeviceLocation;
    QList<std::shared_ptr<GPhotoCamera>> m_cameras;
};

} // namespace apple
