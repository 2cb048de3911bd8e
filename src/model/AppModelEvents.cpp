// Start-up, the device events (USB, camera devices, the poll), taking an opened phone, reading
// its storages, the phone of the other kind, switching, disconnection and shutdown.

#include "AppModel.h"
#include "ModelEnvironment.h"
#include "ThumbnailStore.h"
#include "apple/IOSBackend.h"
#include "apple/UsbmuxWatcher.h"
#include "apple/camera/AppleBackend.h"
#include "apple/camera/AppleDeviceBrowser.h"
#include "device/DeviceError.h"
#include "device/DeviceWorker.h"
#include "device/ErrorText.h"
#include "device/Log.h"
#include "device/Printable.h"
#include "device/USBMonitor.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/MainThread.h"
#include "runtime/Sleep.h"
#include "transfer/TransferManager.h"

#include <QPointer>

namespace model {

using namespace std::chrono_literals;

namespace {

using device::appleVendorID;

// Sleeps on the runtime's clock; a sleep ended early by cancellation just ends.
runtime::Task<void> pause(runtime::Clock::Duration delay)
{
    try {
        co_await runtime::sleepFor(delay);
    } catch (const runtime::CancellationError &) {
    }
}

} // namespace

bool AppModel::appleInterfacePresent()
{
    return environment().stillImageVendors().contains(appleVendorID);
}

void AppModel::start()
{
    Q_ASSERT(runtime::isMainThread());
    if (m_started)
        return;
    m_started = true;
    device::log(QStringLiteral("App started"));

    QPointer<AppModel> self(this);
    // A job names the backend it ran against; only the open phone's news counts.
    m_transfers->onPhoneChanged = [self](const transfer::PhoneChange &change, transfer::DevicePtr device) {
        if (self && device && device == self->m_device)
            self->handlePhoneChange(change);
    };
    m_transfers->onDisconnect = [self](transfer::DevicePtr device) {
        if (self && device && device == self->m_device)
            self->handleDisconnect();
    };
    m_usb->onChange = [self] {
        if (self)
            self->usbChanged();
    };
    m_usb->start();
    m_lastDevices = environment().usbDevices();
    m_appleAppearedAt = runtime::Clock::current().now();
    m_appleDevices->onChange = [self] {
        if (self)
            self->appleDevicesChanged();
    };
    m_appleDevices->setBrowsing(appleInterfacePresent());
    // usbmuxd's own events also reach a machine without the kernel's USB events.
    m_usbmux = std::make_unique<apple::UsbmuxWatcher>([self](const apple::UsbmuxWatcher::Event &event) {
        if (self)
            self->usbmuxChanged(event.kind == apple::UsbmuxWatcher::Event::Kind::attached, event.udid);
    });
    schedulePoll();
    connectAfter(0ms);
}

void AppModel::schedulePoll()
{
    QPointer<AppModel> self(this);
    m_pollTimer = runtime::Clock::current().schedule(pollInterval, [self] {
        if (!self)
            return;
        self->m_pollTimer.reset();
        self->schedulePoll();
        self->poll();
    });
}

void AppModel::poll()
{
    if (m_device)
        return;
    if (appleInterfacePresent() && !m_appleDevices->isBrowsing())
        m_appleDevices->setBrowsing(true);
    switch (m_phase.kind) {
    case Phase::Kind::chargingOnly:
    case Phase::Kind::busy:
    case Phase::Kind::locked:
        connectAfter(0ms, Asker::poll);
        break;
    case Phase::Kind::searching:
        if (environment().knownAndroidBrand() || appleInterfacePresent())
            connectAfter(0ms, Asker::poll);
        break;
    case Phase::Kind::connecting:
        if (appleInterfacePresent())
            connectAfter(0ms, Asker::poll);
        break;
    case Phase::Kind::failed:
    case Phase::Kind::connected:
        break;
    }
}

void AppModel::usbChanged()
{
    // A device that was not there before is a plug-in: the desktop may be asked once more to
    // let go of a phone.
    const QList<device::USBMonitor::Device> attached = environment().usbDevices();
    for (const device::USBMonitor::Device &now : attached) {
        const bool seen = std::any_of(m_lastDevices.cbegin(), m_lastDevices.cend(), [&](const auto &before) {
            return before.vendorID == now.vendorID && before.productID == now.productID &&
                   before.serial == now.serial;
        });
        if (!seen) {
            m_takeOverSpent = false;
            if (now.vendorID == appleVendorID)
                m_appleAppearedAt = runtime::Clock::current().now();
        }
    }
    m_lastDevices = attached;

    const bool appleHere = appleInterfacePresent();
    m_appleDevices->setBrowsing(appleHere && (!m_device || m_device->kind() == device::DeviceKind::apple));
    updateOtherDevice();
    if (!m_device) {
        connectAfter(1000ms);
        return;
    }
    if (m_device->vendorID() != 0 &&
        !environment().isPresent(m_device->vendorID(), m_device->productID(), m_device->usbSerial()))
        handleDisconnect();
}

void AppModel::usbmuxChanged(bool attached, const QString &udid)
{
    if (!m_device) {
        connectAfter(0ms);
        return;
    }
    const auto ios = std::dynamic_pointer_cast<apple::IOSBackend>(m_device);
    if (!attached && ios && sameSerial(udid, ios->udid()))
        handleDisconnect();
}

void AppModel::appleDevicesChanged()
{
    updateOtherDevice();
    if (!m_device) {
        connectAfter(0ms, Asker::poll);
        return;
    }
    const auto ios = std::dynamic_pointer_cast<apple::IOSBackend>(m_device);
    if (!ios || !ios->imageCapture() || ios->productID() == 0)
        return;
    const std::shared_ptr<apple::CameraDevice> &camera = ios->imageCapture()->camera();
    const auto &cameras = m_appleDevices->devices();
    // The camera of the open phone is the same object for as long as it stays attached; one the
    // browser made again has the phone's ids, and its serial too where both are known (a twin of
    // the same model is another phone).
    const QString serial = ios->usbSerial();
    const bool present = std::any_of(cameras.cbegin(), cameras.cend(), [&](const auto &attached) {
        if (attached == camera)
            return true;
        if (attached->usbProductID() != ios->productID())
            return false;
        return attached->usbSerialNumber().isEmpty() || serial.isEmpty() ||
               sameSerial(attached->usbSerialNumber(), serial);
    });
    if (!present)
        handleDisconnect();
}

runtime::Task<void> AppModel::adopt(DevicePtr backend)
{
    setDevice(backend);
    if (backend->usesThumbnailHelpers())
        m_thumbnails->phoneOpened();
    setDeviceName(backend->name());
    setDeviceKind(backend->kind());
    if (backend->kind() == device::DeviceKind::apple) {
        const auto ios = std::dynamic_pointer_cast<apple::IOSBackend>(backend);
        setDeviceSymbol(ios ? ios->symbol() : QStringLiteral("iphone"));
    } else {
        setDeviceSymbol(QStringLiteral("smartphone"));
        m_appleDevices->setBrowsing(false);
    }
    setPhase(Phase::connecting());
    co_await attach();
}

runtime::Task<void> AppModel::attach()
{
    const DevicePtr current = m_device;
    if (!current)
        co_return;
    if (const auto ios = std::dynamic_pointer_cast<apple::IOSBackend>(current); ios && ios->imageCapture()) {
        if (!ios->imageCapture()->camera()->isAccessRestrictedAppleDevice() &&
            m_phase.kind != Phase::Kind::connecting)
            setPhase(Phase::connecting());
        if (m_phase.kind == Phase::Kind::connecting)
            m_catalogueTask = runtime::spawn(watchCatalogue(current));
    }

    QList<device::StorageInfo> found;
    try {
        found = co_await current->storages();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (m_device != current)
            co_return; // the phone was dropped or replaced meanwhile
        if (device::isDisconnection(error)) {
            handleDisconnect();
        } else if (!runtime::isCancelled()) {
            // A phone whose storages cannot be read is given up, so that "Try Again" and
            // "Reconnect Phone" can open it afresh instead of leaving "Connecting…" forever.
            const QString name = m_deviceName;
            const QString message = device::localizedDescription(error);
            device::log(QStringLiteral("Couldn't read the storages of ") + device::printable(name) +
                        QStringLiteral(": ") + device::printable(message));
            disconnect();
            setPhase(Phase::failed(name, message));
        }
        co_return;
    }
    if (m_device != current)
        co_return;
    setStorages(found);
    if (!found.isEmpty()) {
        setPhase(Phase::connected());
        setBackStack({});
        setForwardStack({});
        updateOtherDevice();
        if (current->kind() == device::DeviceKind::apple) {
            setQuickPlaces({});
            show(Location::media());
        } else {
            if (found.size() == 1)
                show(Location{found.first().id, found.first().name, {}, false});
            else
                show(Location::root());
            co_await loadQuickPlaces();
        }
        co_return;
    }
    setPhase(Phase::locked(m_deviceName));
    m_storageTask = runtime::spawn(retryStorages(current));
}

runtime::Task<void> AppModel::retryStorages(DevicePtr current)
{
    try {
        co_await runtime::sleepFor(storageRetryDelay);
    } catch (const runtime::CancellationError &) {
    }
    if (runtime::isCancelled() || m_device != current)
        co_return;
    co_await attach();
}

runtime::Task<void> AppModel::watchCatalogue(DevicePtr current)
{
    const auto ios = std::dynamic_pointer_cast<apple::IOSBackend>(current);
    while (m_phase.kind == Phase::Kind::connecting && m_device == current && !runtime::isCancelled()) {
        if (ios && ios->imageCapture())
            setConnectProgress(ios->imageCapture()->camera()->contentCatalogPercentCompleted());
        else
            setConnectProgress(std::nullopt);
        co_await pause(catalogueProgressInterval);
    }
    // Only the phone it watched: a later phone's progress is not this task's to clear.
    if (m_device == current || !m_device)
        setConnectProgress(std::nullopt);
}

void AppModel::updateOtherDevice()
{
    if (!m_device || m_phase.kind != Phase::Kind::connected) {
        setOtherDevice(std::nullopt);
        return;
    }
    ModelEnvironment &env = environment();
    if (m_device->kind() == device::DeviceKind::apple) {
        if (env.androidPhonePresent()) {
            const std::optional<QString> brand = env.knownAndroidBrand();
            setOtherDevice(brand ? *brand + QStringLiteral(" phone") : QStringLiteral("Android phone"));
        } else {
            setOtherDevice(std::nullopt);
        }
        return;
    }
    if (!appleInterfacePresent()) {
        setOtherDevice(std::nullopt);
        return;
    }
    for (const device::USBMonitor::Device &usb : env.usbDevices()) {
        if (usb.vendorID == appleVendorID) {
            setOtherDevice(usb.name);
            return;
        }
    }
    setOtherDevice(QStringLiteral("iPhone"));
}

void AppModel::switchBackend()
{
    if (!m_device)
        return;
    const bool fromApple = m_device->kind() == device::DeviceKind::apple;
    m_preferApple = !fromApple;
    m_androidRequested = fromApple;
    device::log(QStringLiteral("Switching from ") + device::printable(m_deviceName));
    disconnect();
    m_appleDevices->setBrowsing(m_preferApple && appleInterfacePresent());
    connectAfter(m_preferApple ? 1000ms : 500ms);
}

void AppModel::disconnect()
{
    if (!m_device)
        return;
    const DevicePtr old = m_device;
    setDevice(nullptr);
    setOtherDevice(std::nullopt);
    setConnectProgress(std::nullopt);
    m_transfers->advanceGeneration();
    m_transfers->cancel();
    if (m_loadTask)
        m_loadTask->cancel();
    if (m_storageTask)
        m_storageTask->cancel();
    if (m_catalogueTask)
        m_catalogueTask->cancel();
    resetMedia();
    closeInBackground(old);

    setStorages({});
    setQuickPlaces({});
    m_listings.clear();
    setItems({});
    setSelection({});
    setLocation(Location::root());
    setBackStack({});
    setForwardStack({});
    setIsLoading(false);
    setLoadError(std::nullopt);
    // An action confirmed after the phone changed would reach the next phone, whose ids may
    // name other items.
    setPendingDelete({});
    setRenameTarget(std::nullopt);
    setIsCreatingFolder(false);
    m_thumbnails->clear();
    m_thumbnails->phoneClosed();
    setPhase(Phase::searching());
}

namespace {

// close() may wait for the backend's worker for a few seconds: never on the main thread, and
// never on that worker. Closes run one after another on a thread of their own.
device::DeviceWorker &closer()
{
    static device::DeviceWorker *worker = new device::DeviceWorker(QStringLiteral("close"));
    return *worker;
}

} // namespace

void AppModel::closeInBackground(DevicePtr backend)
{
    closer().enqueue(device::Priority::urgent, [backend = std::move(backend)]() mutable {
        backend->close();
        // The last reference goes on the main thread, where the camera-roll backend lives.
        runtime::postToMain([backend = std::move(backend)]() mutable { backend.reset(); });
    });
}

void AppModel::handleDisconnect()
{
    if (!m_device)
        return;
    device::log(QStringLiteral("Lost connection to ") + device::printable(m_deviceName));
    m_preferApple = false;
    disconnect();
    m_appleDevices->setBrowsing(appleInterfacePresent());
    connectAfter(1000ms);
}

void AppModel::present(std::exception_ptr error)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const device::DeviceError &e) {
        if (e.code() == device::DeviceError::Code::cancelled)
            return;
        if (e.code() == device::DeviceError::Code::disconnected) {
            handleDisconnect();
            return;
        }
    } catch (const runtime::CancellationError &) {
        return;
    } catch (...) {
    }
    setNotice(device::localizedDescription(error));
}

void AppModel::shutdown(std::chrono::milliseconds queueLimit)
{
    m_transfers->advanceGeneration();
    m_transfers->cancel();
    if (!m_shutdownDone.isValid())
        m_shutdownDone = runtime::spawn(closeAfterQueue(m_device, queueLimit));
    if (m_device)
        setDevice(nullptr);
    m_thumbnails->phoneClosed();
    // The application is quitting: no further attempt, retry or poll starts.
    m_isShutDown = true;
    m_usbmux.reset();
    if (m_pollTimer)
        runtime::Clock::current().unschedule(*m_pollTimer);
    m_pollTimer.reset();
    for (const auto *task : {&m_connectTask, &m_storageTask, &m_catalogueTask, &m_loadTask})
        if (*task)
            (*task)->cancel();
}

runtime::Task<bool> AppModel::closeAfterQueue(DevicePtr backend, std::chrono::milliseconds queueLimit)
{
    const bool idle = co_await m_transfers->shutdown(queueLimit);
    if (backend) {
        // This frame keeps the last reference: it goes on the main thread, where the camera-roll
        // backend lives.
        auto close = [device = backend.get()] { device->close(); };
        co_await closer().run(device::Priority::urgent, std::move(close));
    }
    co_return idle;
}

} // namespace model
