/*
 * Keeps a list of cameras in step with the USB bus. Each change the monitor reports leads to a
 * full rescan, which compares the bus with the list, drops what has gone, makes a GPhotoCamera for
 * what is new and tells the delegate of both. Calling start begins the watch; stop ends it and
 * empties the list without removal notices.
 */
#include "GPhotoDeviceBrowser.h"

namespace apple {

namespace {

constexpr int appleVendorID = 0x05AC;

// A phone that comes back at address 8 after address 7 is a different device here: its old camera
// is removed and a new one made. The name takes no part.
bool sameDevice(const GPhotoCamera::Identity &a, const GPhotoCamera::Identity &b)
{
    return a.busNumber == b.busNumber && a.deviceAddress == b.deviceAddress && a.vendorID == b.vendorID &&
           a.productID == b.productID && a.serialNumber == b.serialNumber;
}

} // namespace

GPhotoDeviceBrowser::GPhotoDeviceBrowser(device::USBMonitor::SocketOpener openSocket)
    : m_openSocket(std::move(openSocket))
{}

GPhotoDeviceBrowser::~GPhotoDeviceBrowser()
{
    stop();
}

void GPhotoDeviceBrowser::start()
{
    if (m_monitor)
        return;
    m_monitor = std::make_unique<device::USBMonitor>(m_openSocket);
    m_monitor->onChange = [this] { rescan(); };
    m_monitor->start();
    // Reads what is attached already, and only once the monitor runs, so that a device plugged in
    // between is not missed.
    rescan();
}

void GPhotoDeviceBrowser::stop()
{
    m_monitor.reset();
    m_cameras.clear();
}

void GPhotoDeviceBrowser::rescan()
{
    QList<GPhotoCamera::Identity> attached;
    if (m_mask & cameraDeviceType) {
        for (const device::USBMonitor::Device &device : device::USBMonitor::devices()) {
            if (device.vendorID != appleVendorID ||
                !device.interfaceClasses.contains(device::USBMonitor::stillImageClass) ||
                device.busNumber <= 0 || device.deviceAddress <= 0)
                continue;
            attached.append({device.name, device.vendorID, device.productID, device.serial, device.busNumber,
                             device.deviceAddress});
        }
    }
    const std::shared_ptr<DeviceBrowserDelegate> delegate = m_delegate.lock();
    // Backwards, so that removeAt moves only entries already checked. With the camera bit off,
    // attached is empty and every camera goes.
    for (qsizetype i = m_cameras.size() - 1; i >= 0; --i) {
        const std::shared_ptr<GPhotoCamera> camera = m_cameras[i];
        const bool stays = std::any_of(attached.cbegin(), attached.cend(), [&camera](const auto &identity) {
            return sameDevice(identity, camera->identity());
        });
        if (stays)
            continue;
        camera->detach();
        m_cameras.removeAt(i);
        if (delegate)
            delegate->deviceBrowserDidRemoveDevice(camera);
    }
    for (const GPhotoCamera::Identity &identity : attached) {
        const bool known = std::any_of(m_cameras.cbegin(), m_cameras.cend(), [&identity](const auto &camera) {
            return sameDevice(identity, camera->identity());
        });
        if (known)
            continue;
        const std::shared_ptr<GPhotoCamera> camera = GPhotoCamera::make(identity);
        m_cameras.append(camera);
        if (delegate)
            delegate->deviceBrowserDidAddDevice(camera);
    }
    if (delegate)
        delegate->deviceBrowserDidEnumerateLocalDevices();
}

} // namespace apple
