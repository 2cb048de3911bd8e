#pragma once

#include "AFCClient.h"
#include "SharedApp.h"
#include "device/DeviceWorker.h"
#include "runtime/Task.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <map>
#include <memory>
#include <optional>

namespace apple {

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

    // The media partition; its noun is the device class.
    std::shared_ptr<AFCClient> media() const { return m_media; }

    // Releases the document clients, the media client and the device handle, each once.
    void close();

    // The user's apps that share files, ordered by name as file managers order names (stable
    // for equal names). An unreadable answer gives no apps; a refused service throws.
    QList<SharedApp> sharedApps();

    // The AFC client on one app's documents, opened through house_arrest on first use and
    // kept until close(). `name` is used in messages only.
    std::shared_ptr<AFCClient> documentsClient(const QString &bundleID, const QString &name);

    // Installs the package already copied to `packagePath` (relative to the media partition)
    // through installation_proxy with `options` (texts, data, Booleans, lists and maps pass;
    // other values are dropped). `onPercent` gets the device's percentages on the library's
    // status thread. Blocks until the device reports completion or an error, `isCancelled`
    // (asked about once a second) answers true, or 900 seconds pass on the current clock; throws
    // the DeviceError that tells the user what went wrong.
    void install(const QString &packagePath, const QVariantMap &options,
                 const std::function<bool()> &isCancelled, const std::function<void(int)> &onPercent);

    // The numeric form of majorVersion() for a version text (exposed for its rules' sake).
    static std::optional<int> majorVersion(const QString &version);

private:
    IOSConnection() = default;

    static std::optional<QString> firstUSBDeviceUDID();
    static std::optional<QString> lockdownValue(lockdownd_client_t client, const char *key);
    static QString readDeviceClass(idevice_t device);
    // AFC_E_SUCCESS when the client's connection carries requests, else the error that showed.
    static afc_error_t reachable(afc_client_t afc);
    // A new installation_proxy client, owned by the caller; throws disconnected once closed and
    // DeviceError::failed `refusal` when the service does not start.
    instproxy_client_t installationProxy(const QString &refusal) const;

    QString m_udid;
    QString m_name;
    QString m_deviceClass;
    QString m_productType;
    QString m_version;
    std::shared_ptr<AFCClient> m_media;
    idevice_t m_device = nullptr;
    std::map<QString, std::shared_ptr<AFCClient>> m_documents;
    bool m_closed = false;
};

} // namespace apple
