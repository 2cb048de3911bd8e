/*
 * Keeps the list of attached devices and of running browsers, and turns changes into delegate
 * calls on the bus's queue. Starting a browser replays the devices already attached; after that,
 * attach and detach reach it through tell(). Both paths gather what they need under the lock and
 * make the calls later without it, so a delegate may call back into the bus, for example to stop
 * its browser.
 */
#include "SimDeviceBus.h"

namespace sim {

class SimDeviceBus::Browser final : public apple::DeviceBrowser
{
public:
    explicit Browser(SimDeviceBus *bus) : m_bus(bus) {}
    // The bus lists browsers by plain pointer, so a browser must leave that list before it is
    // gone.
    ~Browser() override { m_bus->stop(this); }

    void setDelegate(std::weak_ptr<apple::DeviceBrowserDelegate> delegate) override
    {
        std::lock_guard lock(m_bus->m_mutex);
        m_delegate = std::move(delegate);
    }
    void setBrowsedDeviceTypeMask(unsigned mask) override { m_bus->m_mask = mask; }
    void start() override { m_bus->start(this); }
    void stop() override { m_bus->stop(this); }

    // Under the bus's lock.
    std::weak_ptr<apple::DeviceBrowserDelegate> m_delegate;

private:
    SimDeviceBus *const m_bus;
};

std::unique_ptr<apple::DeviceBrowser> SimDeviceBus::makeBrowser()
{
    return std::make_unique<Browser>(this);
}

int SimDeviceBus::browsersRunning() const
{
    std::lock_guard lock(m_mutex);
    return int(m_running.size());
}

void SimDeviceBus::start(Browser *browser)
{
    // Counted before the check below, so starting a running browser again still adds one, though
    // nothing is reported twice for it.
    ++m_started;
    QList<std::shared_ptr<apple::CaptureDevice>> attached;
    std::weak_ptr<apple::DeviceBrowserDelegate> delegate;
    {
        std::lock_guard lock(m_mutex);
        if (m_running.contains(browser))
            return;
        // Joining the list and copying the devices happen under one lock, so a device attached at
        // the same moment is not missed: it is in the copy, or its notice finds this browser
        // running.
        m_running.append(browser);
        attached = m_attached;
        delegate = browser->m_delegate;
    }
    // A browser first hears of the devices already there, then that they were all reported.
    m_queue.post([attached, delegate, enumerates = m_enumerates.load()] {
        if (const auto d = delegate.lock()) {
            for (const auto &device : attached)
                d->deviceBrowserDidAddDevice(device);
            if (enumerates)
                d->deviceBrowserDidEnumerateLocalDevices();
        }
    });
}

void SimDeviceBus::stop(Browser *browser)
{
    // Notices already posted hold their own delegate pointer and still arrive after this.
    std::lock_guard lock(m_mutex);
    m_running.removeAll(browser);
}

void SimDeviceBus::attach(std::shared_ptr<apple::CaptureDevice> device)
{
    {
        std::lock_guard lock(m_mutex);
        m_attached.append(device);
    }
    tell(&apple::DeviceBrowserDelegate::deviceBrowserDidAddDevice, std::move(device));
}

void SimDeviceBus::detach(std::shared_ptr<apple::CaptureDevice> device)
{
    {
        std::lock_guard lock(m_mutex);
        // Drops each entry of the device, so one detach undoes two attaches.
        m_attached.removeAll(device);
    }
    tell(&apple::DeviceBrowserDelegate::deviceBrowserDidRemoveDevice, std::move(device));
}

void SimDeviceBus::tell(Notice notice, std::shared_ptr<apple::CaptureDevice> device)
{
    QList<std::weak_ptr<apple::DeviceBrowserDelegate>> delegates;
    {
        std::lock_guard lock(m_mutex);
        for (Browser *browser : m_running)
            delegates.append(browser->m_delegate);
    }
    m_queue.post([notice, device, delegates, enumerates = m_enumerates.load()] {
        for (const auto &weak : delegates) {
            if (const auto d = weak.lock()) {
                (d.get()->*notice)(device);
                // Repeated after each notice, removals included.
                if (enumerates)
                    d->deviceBrowserDidEnumerateLocalDevices();
            }
        }
    });
}

} // namespace sim
