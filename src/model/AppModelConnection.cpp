// The connection attempt: which kind of phone to try first, MTP detection, opening an iPhone or
// iPad and reaching its camera roll, and the phase left when nothing could be opened.

#include "AppModel.h"
#include "ModelEnvironment.h"
#include "PhoneHolders.h"
#include "apple/IOSBackend.h"
#include "apple/IOSConnection.h"
#include "apple/camera/AppleBackend.h"
#include "apple/camera/AppleDeviceBrowser.h"
#include "device/DemoBackend.h"
#include "device/DeviceWorker.h"
#include "device/ErrorText.h"
#include "device/Log.h"
#include "device/Printable.h"
#include "device/USBMonitor.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/MainThread.h"
#include "runtime/Sleep.h"

namespace model {

using namespace std::chrono_literals;

namespace {

using device::appleVendorID;

runtime::Task<void> pauseFor(runtime::Clock::Duration delay)
{
    try {
        co_await runtime::sleepFor(delay);
    } catch (const runtime::CancellationError &) {
    }
}

// The name for an Apple device that usbmux does not show: its USB product name, else "iPhone".
QString appleDeviceName(const QList<device::USBMonitor::Device> &attached)
{
    for (const device::USBMonitor::Device &usb : attached) {
        if (usb.vendorID == appleVendorID && !usb.name.isEmpty())
            return usb.name;
    }
    return QStringLiteral("iPhone");
}

} // namespace

bool AppModel::isCameraOf(const apple::CameraDevice &camera, const apple::IOSConnection &connection)
{
    // Where either side gives no serial the camera cannot be told apart: it may be this phone's.
    const QString serial = camera.usbSerialNumber();
    if (serial.isEmpty() || connection.udid().isEmpty())
        return true;
    return sameSerial(serial, connection.udid());
}

std::shared_ptr<apple::CameraDevice> AppModel::cameraOf(const apple::IOSConnection &connection) const
{
    // A camera whose serial is the UDID wins over one that gives no serial.
    std::shared_ptr<apple::CameraDevice> unnamed;
    for (const std::shared_ptr<apple::CameraDevice> &candidate : m_appleDevices->devices()) {
        if (!isCameraOf(*candidate, connection))
            continue;
        if (!candidate->usbSerialNumber().isEmpty() && !connection.udid().isEmpty())
            return candidate;
        if (!unnamed)
            unnamed = candidate;
    }
    return unnamed;
}

bool AppModel::cameraListSettled() const
{
    const std::optional<runtime::Clock::TimePoint> enumerated = m_appleDevices->lastEnumeration();
    return enumerated && *enumerated >= m_appleAppearedAt;
}

bool AppModel::sameSerial(const QString &usbSerial, const QString &udid)
{
    // Newer UDIDs carry a dash that the USB serial leaves out; case differs between the two.
    QString a = usbSerial;
    QString b = udid;
    a.remove(QLatin1Char('-'));
    b.remove(QLatin1Char('-'));
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

void AppModel::connectAfter(std::chrono::milliseconds delay, Asker asker)
{
    Q_ASSERT(runtime::isMainThread());
    if (m_device || m_isShutDown)
        return;
    const runtime::Clock::TimePoint due = runtime::Clock::current().now() + delay;
    if (m_connectTask) {
        // Remembered, not dropped: it runs once the attempt has ended.
        if (!m_wakeUp || due < *m_wakeUp)
            m_wakeUp = due;
        if (asker == Asker::change)
            m_wakeUpAfterFailure = true;
        return;
    }
    m_connectTask = runtime::spawn(runConnection(due));
}

void AppModel::reconnect()
{
    m_takeOverSpent = false;
    connectAfter(0ms);
}

runtime::Task<void> AppModel::runConnection(runtime::Clock::TimePoint due)
{
    for (;;) {
        const runtime::Clock::Duration wait = due - runtime::Clock::current().now();
        if (wait > runtime::Clock::Duration::zero())
            co_await pauseFor(wait);
        if (runtime::isCancelled())
            break;
        co_await attemptConnect();
        if (!m_wakeUp || m_device || runtime::isCancelled())
            break;
        // A failed attempt (such as "Don't Trust") is not repeated by a poll that came meanwhile.
        if (m_phase.kind == Phase::Kind::failed && !m_wakeUpAfterFailure)
            break;
        due = *m_wakeUp;
        m_wakeUp.reset();
        m_wakeUpAfterFailure = false;
    }
    m_wakeUp.reset();
    m_wakeUpAfterFailure = false;
    m_connectTask.reset();
}

runtime::Task<void> AppModel::attemptConnect()
{
    ModelEnvironment &env = environment();
    if (const std::optional<QString> folder = env.demoFolder()) {
        co_await adopt(std::make_shared<device::DemoBackend>(*folder));
        co_return;
    }

    std::optional<device::MTPBackend::Busy> busy;
    bool usbmuxMissing = false;
    const QList<device::DeviceKind> order =
        m_preferApple ? QList{device::DeviceKind::apple, device::DeviceKind::android}
                      : QList{device::DeviceKind::android, device::DeviceKind::apple};
    for (const device::DeviceKind kind : order) {
        if (kind == device::DeviceKind::android) {
            const QList<int> vendors = env.stillImageVendors();
            const bool otherVendor = std::any_of(vendors.cbegin(), vendors.cend(),
                                                 [](int vendor) { return vendor != appleVendorID; });
            if (!otherVendor && !env.knownAndroidBrand())
                continue;
            // The desktop is asked to let go of a phone once per plug-in, or when the user asks.
            const bool takeOver =
                m_androidRequested || (!vendors.contains(appleVendorID) && !m_takeOverSpent);
            m_androidRequested = false;
            device::MTPBackend::Detection detection = device::MTPBackend::Nothing{};
            try {
                detection = co_await env.detectMTP(takeOver);
            } catch (...) {
                if (runtime::isCancelled())
                    co_return;
                continue;
            }
            if (takeOver)
                m_takeOverSpent = true;
            if (auto *opened = std::get_if<std::shared_ptr<device::MTPBackend>>(&detection)) {
                if (runtime::isCancelled()) {
                    (*opened)->close();
                    co_return;
                }
                co_await adopt(*opened);
                co_return;
            }
            if (auto *found = std::get_if<device::MTPBackend::Busy>(&detection))
                busy = *found;
            continue;
        }

        apple::IOSConnection::Opening opening;
        try {
            opening = co_await env.openIOS();
        } catch (...) {
            if (runtime::isCancelled())
                co_return;
            continue;
        }
        using Kind = apple::IOSConnection::Opening::Kind;
        switch (opening.kind) {
        case Kind::opened: {
            const std::shared_ptr<apple::IOSConnection> connection = opening.connection;
            setDeviceKind(device::DeviceKind::apple);
            setDeviceName(connection->name());
            setPhase(Phase::connecting());
            const CameraRoll roll = co_await attachCameraRoll(connection);
            if (roll.access == CameraRoll::Access::cancelled || runtime::isCancelled()) {
                // Nothing is adopted; a worker job would no longer start for a cancelled task.
                if (roll.backend)
                    roll.backend->close();
                connection->close();
                co_return;
            }
            if (roll.access == CameraRoll::Access::locked) {
                auto close = [connection] { connection->close(); };
                try {
                    co_await device::DeviceWorker::ios().run(device::Priority::urgent, std::move(close));
                } catch (...) {
                }
                setPhase(Phase::locked(connection->name()));
                co_return;
            }
            co_await adopt(apple::IOSBackend::make(connection, roll.backend));
            co_return;
        }
        case Kind::locked:
            setDeviceKind(device::DeviceKind::apple);
            setDeviceName(opening.name);
            setPhase(Phase::locked(opening.name));
            co_return;
        case Kind::failed:
            setDeviceKind(device::DeviceKind::apple);
            setDeviceName(opening.name);
            setPhase(Phase::failed(opening.name, opening.message));
            co_return;
        case Kind::nothing:
            // An Apple device on the bus that usbmux does not show: the service may be missing.
            if (appleInterfacePresent()) {
                bool reachable = true;
                try {
                    reachable = co_await env.usbmuxReachable();
                } catch (...) {
                }
                usbmuxMissing = !reachable;
            }
            break;
        }
    }

    if (busy && busy->accessDenied) {
        device::log(QStringLiteral("No permission to open ") + device::printable(busy->name));
        setPhase(Phase::failed(
            busy->name,
            QStringLiteral(
                "This computer doesn't let you open the phone's USB connection. The system's rules "
                "for phones (udev rules, such as those of the package “libmtp-common”) seem to be "
                "missing. Install them, then unplug the phone and plug it back in.")));
    } else if (busy) {
        setPhase(Phase::busy(busy->name, PhoneHolders::shownNames(env.runningPrograms())));
    } else if (usbmuxMissing) {
        device::log(QStringLiteral("usbmuxd can't be reached"));
        setPhase(Phase::failed(
            appleDeviceName(env.usbDevices()),
            QStringLiteral("The service “usbmuxd”, through which this computer reaches iPhones and iPads, "
                           "isn't running. Install the package “usbmuxd”, then unplug the device and plug "
                           "it back in.")));
    } else if (const std::optional<QString> brand = env.knownAndroidBrand()) {
        setPhase(Phase::chargingOnly(*brand));
    } else if (appleInterfacePresent()) {
        setPhase(Phase::connecting());
    } else {
        setPhase(Phase::searching());
    }
}

runtime::Task<AppModel::CameraRoll>
AppModel::attachCameraRoll(std::shared_ptr<apple::IOSConnection> connection)
{
    const int major = connection->majorVersion().value_or(0);
    if (major < 7) {
        device::log(QStringLiteral("iOS ") + device::printable(connection->version()) +
                    QStringLiteral(": reading the camera roll directly"));
        co_return CameraRoll{CameraRoll::Access::direct, nullptr};
    }
    // Without a camera-device service no camera can appear: waiting would only delay the phone.
    if (!m_appleDevices->hasSystemBacking())
        co_return CameraRoll{CameraRoll::Access::direct, nullptr};
    m_appleDevices->setBrowsing(true);

    const runtime::Clock::TimePoint deadline = runtime::Clock::current().now() + cameraRollWait;
    bool lockedSeen = false;
    while (runtime::Clock::current().now() < deadline) {
        // A sleep ends at once in a cancelled task: without this the loop would never let go
        // while the clock stands still.
        if (runtime::isCancelled())
            co_return CameraRoll{CameraRoll::Access::cancelled, nullptr};
        // Only the camera of this connection: the one whose USB serial is the device's UDID.
        if (const std::shared_ptr<apple::CameraDevice> camera = cameraOf(*connection)) {
            if (!camera->isAccessRestrictedAppleDevice()) {
                try {
                    std::shared_ptr<apple::AppleBackend> backend = co_await apple::AppleBackend::open(camera);
                    co_return CameraRoll{CameraRoll::Access::imageCapture, std::move(backend)};
                } catch (...) {
                    if (runtime::isCancelled())
                        co_return CameraRoll{CameraRoll::Access::cancelled, nullptr};
                    device::log(QStringLiteral("Image Capture couldn't open ") +
                                device::printable(connection->name()) + QStringLiteral(": ") +
                                device::localizedDescription(std::current_exception()));
                    co_return CameraRoll{CameraRoll::Access::direct, nullptr};
                }
            }
            lockedSeen = true;
        } else if (cameraListSettled()) {
            // The list holds every camera the bus had since the phone appeared: none is this one's.
            break;
        }
        co_await pauseFor(cameraRollLook);
    }
    if (lockedSeen)
        co_return CameraRoll{CameraRoll::Access::locked, nullptr};
    device::log(QStringLiteral("Image Capture didn't find ") + device::printable(connection->name()) +
                QStringLiteral("; reading the camera roll directly"));
    co_return CameraRoll{CameraRoll::Access::direct, nullptr};
}

} // namespace model
