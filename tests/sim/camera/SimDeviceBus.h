#pragma once

#include "SimQueue.h"
#include "apple/camera/DeviceBrowser.h"

#include <QList>
#include <atomic>
#include <memory>
#include <mutex>

namespace sim {

// An imaging device that is not a camera (a scanner).
class SimScanner final : public apple::CaptureDevice
{
public:
    SimScanner(QString name, int vendorID) : m_name(std::move(name)), m_vendorID(vendorID) {}
    QString name() const override { return m_name; }
    int usbVendorID() const override { return m_vendorID; }
    int usbProductID() const override { return 1; }
    QString usbSerialNumber() const override { return QString(); }

private:
    const QString m_name;
    const int m_vendorID;
};

// The devices attached to this computer in a test, and the device browsers watching them.
// Running browsers hear of every device (whatever their mask, so the filters above them are
// what a test sees) on the bus's own thread. Outlives the browsers it makes.
class SimDeviceBus
{
public:
    // A new browser on this bus, as the system would make one.
    std::unique_ptr<apple::DeviceBrowser> makeBrowser();

    // Any thread. Tells the running browsers; attaching the same device twice tells them twice.
    void attach(std::shared_ptr<apple::CaptureDevice> device);
    void detach(std::shared_ptr<apple::CaptureDevice> device);

    // Off: browsers never say they have reported every device (the list never settles).
    void setReportsEnumeration(bool on) { m_enumerates = on; }

    int browsersStarted() const { return m_started; }
    int browsersRunning() const;
    unsigned lastMask() const { return m_mask; }
    // Waits until every notice so far has been sent.
    void sync() { m_queue.sync(); }

private:
    class Browser;
    using Notice = void (apple::DeviceBrowserDelegate::*)(std::shared_ptr<apple::CaptureDevice>);

    void start(Browser *browser);
    void stop(Browser *browser);
    void tell(Notice notice, std::shared_ptr<apple::CaptureDevice> device);

    mutable std::mutex m_mutex;
    QList<std::shared_ptr<apple::CaptureDevice>> m_attached;
    QList<Browser *> m_running;
    std::atomic<int> m_started{0};
    std::atomic<unsigned> m_mask{0};
    std::atomic<bool> m_enumerates{true};
    SimQueue m_queue;
};

} // namespace sim
