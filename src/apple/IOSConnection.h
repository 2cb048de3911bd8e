#pragma once

#include "AFCClient.h"
#include "SharedApp.h"
#include "device/DeviceWorker.h"
#include "runtime/Task.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// libimobiledevice's device handle, as its header declares it.
struct idevice_private;

namespace apple {

class LockStateWatch;
class ServiceChannel;

// One open connection to the first iPhone or iPad on USB, reached through libimobiledevice and
// usbmux: the device handle, the media partition's AFC client and the document clients of apps
// that share files. Made only by open(); every operation blocks on the device and runs on the
// "iOS" worker, one at a time (the class has no lock). close() releases every handle; the
// AFCClient objects handed out stay valid and answer DeviceError::disconnected afterwards.
class IOSConnection
{
public:
    using SharedApp = apple::SharedApp;

    // The label every service client of the device is started with.
    static constexpr const char *clientLabel = "Tovarindo";

    struct Opening
    {
        enum class Kind
        {
            opened,  // paired, media partition open: `connection`
            locked,  // passcode lock or the Trust question still open: `name` is the class
            failed,  // refused, or a service did not start: `name`, user text `message`
            nothing, // no iPhone or iPad on USB, or no handle could be made for it
        };
        Kind kind = Kind::nothing;
        std::shared_ptr<IOSConnection> connection;
        QString name;
        QString message;
    };

    // Finds, pairs with and opens the first USB device; never throws. Every handle made on a
    // way that does not end in `opened` is freed before returning. Writes its steps to the log.
    static Opening open();
    // Whether the usbmux service, through which every iPhone and iPad is reached, answers. Blocks
    // briefly; run it on the "iOS" worker.
    static bool usbmuxReachable();
    // open() as one urgent job on `worker`.
    static runtime::Task<Opening> openOn(device::DeviceWorker &worker = device::DeviceWorker::ios());

    // Closes when the owner forgot to; owners close on the worker before they let go.
    ~IOSConnection();
    IOSConnection(const IOSConnection &) = delete;
    IOSConnection &operator=(const IOSConnection &) = delete;

    QString udid() const { return m_udid; }
    QString name() const { return m_name; }               // the owner's name for it, else its class
    QString deviceClass() const { return m_deviceClass; } // "iPhone", "iPad"; names it in messages
    QString productType() const { return m_productType; } // model identifier; may be empty
    QString version() const { return m_version; }         // "17.4.1"; may be empty
    // The first number of `version`; none when it is empty or does not start with one.
    std::optional<int> majorVersion() const;
    bool isClosed() const { return m_closed; }
    // Closed, or one of its AFC conversations lost its connection (it failed, or the device fell
    // silent past the limit): the device counts as gone, and only a new opening reaches it again.
    bool isLost() const;

    // The media partition; its noun is the device class.
    std::shared_ptr<AFCClient> media() const { return m_media; }

    // Releases the document clients, the media client and the device handle, each once.
    void close();

    // The user's apps that share files, ordered by name as file managers order names (stable
    // for equal names). An unreadable list gives no apps; a refused service, an error answer or a
    // device that stops answering throws.
    QList<SharedApp> sharedApps();

    // The AFC client on one app's documents, opened through house_arrest on first use and
    // kept until close(). Anything but a dictionary without "Error" is a refusal. `name` is used
    // in messages only.
    std::shared_ptr<AFCClient> documentsClient(const QString &bundleID, const QString &name);

    // Installs the package already copied to `packagePath` (relative to the media partition)
    // through installation_proxy with `options` (texts, data, Booleans, lists and maps pass;
    // other values are dropped). `onPercent` gets the device's percentages on the calling
    // thread. Blocks until the device reports completion or an error, `isCancelled` (asked
    // about once a second) answers true, the device's answer is unreadable, or 900 seconds pass
    // on the current clock; throws the DeviceError that tells the user what went wrong (a closed
    // connection, as after an unplug, is DeviceError::disconnected).
    void install(const QString &packagePath, const QVariantMap &options,
                 const std::function<bool()> &isCancelled, const std::function<void(int)> &onPercent);

    // Has the device tell of each switch of its passcode lock: `onSwitch` runs on the main thread
    // each time, until close(). Once per connection: true only when the watch began with this
    // call, false when one runs already or the device refused to relay its notifications; throws
    // as the services do when it stopped answering or the connection is closed.
    bool watchLockState(std::function<void()> onSwitch);

    // The numeric form of majorVersion() for a version text (exposed for its rules' sake).
    static std::optional<int> majorVersion(const QString &version);

    // How long the opening may take in all, and a service start or a service's answer: a device
    // that stops answering is reported as failed within this time.
    static constexpr std::chrono::seconds openingLimit{8};
    static constexpr std::chrono::seconds answerLimit{5};
    // More apps than this in one list make it unreadable.
    static constexpr std::size_t largestAppList = 100000;
    // The app list comes in parts; all of them together may come to this many bytes (lengths
    // included) and take this long on the current clock, and they share one allowance of the
    // parser's limits: a device cannot send parts without end, nor grow each one tenfold.
    static constexpr quint32 largestAppListBytes = 16u << 20;
    static constexpr std::chrono::seconds appListLimit{60};

private:
    struct DeviceRelease
    {
        void operator()(idevice_private *device) const;
    };

    IOSConnection() = default;

    static std::optional<QString> firstUSBDeviceUDID();
    static Opening openDevice(const QString &udid);
    // A channel on a newly started service; none when the device refused it, with the lockdown
    // error in `refusal`. Throws disconnected once closed, and failed when the device stopped
    // answering.
    std::optional<ServiceChannel> startChannel(const char *serviceName, int &refusal) const;
    // The message for a service the device refused with the lockdown error `refusal`: a locked
    // device is asked to be unlocked, any other refusal names its error. `couldNot` is the
    // sentence's start ("Couldn't start installing").
    QString refusedService(const QString &couldNot, int refusal) const;

    QString m_udid;
    QString m_name;
    QString m_deviceClass;
    QString m_productType;
    QString m_version;
    std::shared_ptr<AFCClient> m_media;
    std::unique_ptr<idevice_private, DeviceRelease> m_device;
    std::map<QString, std::shared_ptr<AFCClient>> m_documents;
    // Ends before the device handle that its connection came from.
    std::unique_ptr<LockStateWatch> m_lockWatch;
    bool m_closed = false;
};

} // namespace apple
