/*
 * Keeps a list of attached Apple cameras in step with a device browser's notices. Each run pairs a
 * new browser with a new delegate, which posts every notice to the main thread and there calls
 * added(), removed() or enumerated(). Those update the list or the enumeration time without locks,
 * since all of that state is touched on the main thread only.
 */
#include "AppleDeviceBrowser.h"

#include "device/DeviceKind.h"
#include "device/Log.h"
#include "device/Printable.h"
#include "runtime/MainThread.h"

namespace apple {

// Serves one running device browser. Notices are handed to the main thread, where they reach
// the owner only while this delegate is still attached: never after the browser was stopped
// or the owner destroyed.
class AppleDeviceBrowser::Delegate final : public DeviceBrowserDelegate,
                                           public std::enable_shared_from_this<Delegate>
{
public:
    explicit Delegate(AppleDeviceBrowser *owner) : m_owner(owner) {}

    void deviceBrowserDidAddDevice(std::shared_ptr<CaptureDevice> device) override
    {
        // The closure owns the delegate, so a notice still queued after detach() finds a live
        // object with a null m_owner and does nothing.
        runtime::postToMain([self = shared_from_this(), device = std::move(device)] {
            if (self->m_owner)
                self->m_owner->added(device);
        });
    }
    void deviceBrowserDidRemoveDevice(std::shared_ptr<CaptureDevice> device) override
    {
        runtime::postToMain([self = shared_from_this(), device = std::move(device)] {
            if (self->m_owner)
                self->m_owner->removed(device);
        });
    }

    void deviceBrowserDidEnumerateLocalDevices() override
    {
        runtime::postToMain([self = shared_from_this()] {
            if (self->m_owner)
                self->m_owner->enumerated();
        });
    }

    // Main thread only, like every read of m_owner.
    void detach() { m_owner = nullptr; }

private:
    AppleDeviceBrowser *m_owner;
};

AppleDeviceBrowser::AppleDeviceBrowser(BrowserFactory makeBrowser, bool hasSystemBacking)
    : m_makeBrowser(std::move(makeBrowser)), m_hasSystemBacking(hasSystemBacking)
{}

AppleDeviceBrowser::~AppleDeviceBrowser()
{
    detach();
}

void AppleDeviceBrowser::setBrowsing(bool on)
{
    if (on && !m_browser) {
        m_delegate = std::make_shared<Delegate>(this);
        m_browser = m_makeBrowser();
        // The delegate is set before start(), so the first notices already have a receiver.
        m_browser->setDelegate(m_delegate);
        m_browser->setBrowsedDeviceTypeMask(browsedDeviceTypeMask);
        m_browser->start();
    } else if (!on && m_browser) {
        detach();
        m_devices.clear();
        // Cleared along with the list, so an old time cannot vouch for a list that is now empty.
        m_lastEnumeration.reset();
    }
}

void AppleDeviceBrowser::enumerated()
{
    m_lastEnumeration = runtime::Clock::current().now();
}

void AppleDeviceBrowser::detach()
{
    if (m_browser) {
        m_browser->stop();
        m_browser.reset();
    }
    if (m_delegate) {
        // Notices of this run still queued are cut off here. A later run gets its own delegate, so
        // they cannot reach its list either.
        m_delegate->detach();
        m_delegate.reset();
    }
}

void AppleDeviceBrowser::added(const std::shared_ptr<CaptureDevice> &device)
{
    const auto camera = std::dynamic_pointer_cast<CameraDevice>(device);
    // contains() compares pointers, so a second notice for the same object neither adds it again
    // nor calls onChange.
    if (!camera || camera->usbVendorID() != device::appleVendorID || m_devices.contains(camera))
        return;
    const QString name = camera->name();
    device::log(QStringLiteral("Found ") +
                (name.isEmpty() ? QStringLiteral("Apple device") : device::printable(name)));
    m_devices.append(camera);
    if (onChange)
        onChange();
}

void AppleDeviceBrowser::removed(const std::shared_ptr<CaptureDevice> &device)
{
    const auto camera = std::dynamic_pointer_cast<CameraDevice>(device);
    // Devices that added() turned away end here too, without a call to onChange.
    if (!camera || !m_devices.contains(camera))
        return;
    m_devices.removeAll(camera);
    if (onChange)
        onChange();
}

} // namespace apple
