/*
 * Answers the model's questions about the system by forwarding each to the device, Apple or
 * process code that knows. The USB and program queries return their result directly. MTP detection
 * and the usbmux check are queued as urgent jobs on their workers and awaited, so the calling
 * coroutine is suspended meanwhile.
 */
#include "ModelEnvironment.h"

#include "PhoneHolders.h"
#include "apple/camera/SystemDeviceBrowser.h"
#include "device/AppSettings.h"
#include "device/DeviceWorker.h"

namespace model {

ModelEnvironment::~ModelEnvironment() = default;

QList<device::USBMonitor::Device> ModelEnvironment::usbDevices()
{
    return device::USBMonitor::devices();
}

QList<int> ModelEnvironment::stillImageVendors()
{
    return device::USBMonitor::stillImageVendors();
}

std::optional<QString> ModelEnvironment::knownAndroidBrand()
{
    return device::USBMonitor::knownAndroidBrand();
}

bool ModelEnvironment::androidPhonePresent()
{
    return device::USBMonitor::androidPhonePresent();
}

bool ModelEnvironment::isPresent(int vendorID, int productID, const QString &serial)
{
    return device::USBMonitor::isPresent(vendorID, productID, serial);
}

device::USBMonitor::SocketOpener ModelEnvironment::usbEvents()
{
    return &device::USBMonitor::openKernelSocket;
}

QStringList ModelEnvironment::runningPrograms()
{
    return PhoneHolders::runningPrograms();
}

runtime::Task<device::MTPBackend::Detection> ModelEnvironment::detectMTP(bool takeOver)
{
    // The job holds `this`, so the environment must outlive a detection under way. The callback
    // calls the virtual takeOverDesktop(), so an override takes effect here too.
    auto job = [this, takeOver] {
        return device::MTPBackend::detect(takeOver, [this](int busNumber, int deviceAddress) {
            takeOverDesktop(busNumber, deviceAddress);
        });
    };
    co_return co_await device::DeviceWorker::mtp().run(device::Priority::urgent, std::move(job));
}

void ModelEnvironment::takeOverDesktop(int busNumber, int deviceAddress)
{
    device::stopDesktopMTPService(busNumber, deviceAddress);
}

runtime::Task<apple::IOSConnection::Opening> ModelEnvironment::openIOS()
{
    // Not a coroutine itself: the task that openOn() makes is handed straight to the caller.
    return apple::IOSConnection::openOn(device::DeviceWorker::ios());
}

runtime::Task<bool> ModelEnvironment::usbmuxReachable()
{
    auto job = [] { return apple::IOSConnection::usbmuxReachable(); };
    co_return co_await device::DeviceWorker::ios().run(device::Priority::urgent, std::move(job));
}

std::unique_ptr<apple::DeviceBrowser> ModelEnvironment::makeDeviceBrowser()
{
    return apple::makeSystemDeviceBrowser();
}

bool ModelEnvironment::camerasHaveSystemBacking()
{
    return apple::SystemDeviceBrowser::hasSystemBacking; // libgphoto2
}

std::optional<QString> ModelEnvironment::demoFolder()
{
    const QVariant value = device::AppSettings().value(QStringLiteral("DemoFolder"));
    // A missing value, one of another type and an empty string all count as unset; a list, for
    // instance, is not converted to text. The folder's existence is not checked here.
    if (!value.isValid() || value.typeId() != QMetaType::QString || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

} // namespace model
