#include "IOSConnection.h"

#include "device/DeviceError.h"
#include "device/FileManagerOrder.h"
#include "device/Log.h"
#include "device/Printable.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>

using device::DeviceError;
using device::log;

namespace apple {

std::optional<QString> IOSConnection::firstUSBDeviceUDID()
{
    idevice_info_t *devices = nullptr;
    int count = 0;
    if (idevice_get_device_list_extended(&devices, &count) != IDEVICE_E_SUCCESS || !devices) {
        if (devices)
            idevice_device_list_extended_free(devices);
        return std::nullopt;
    }
    std::optional<QString> udid;
    for (int i = 0; i < count; ++i) {
        const idevice_info_t info = devices[i];
        // Devices known only over the network are never opened.
        if (info && info->conn_type == CONNECTION_USBMUXD && info->udid) {
            udid = QString::fromUtf8(info->udid);
            break;
        }
    }
    idevice_device_list_extended_free(devices);
    return udid;
}

bool IOSConnection::usbmuxReachable()
{
    // The device list fails only when the service cannot be reached; no devices is a success.
    idevice_info_t *devices = nullptr;
    int count = 0;
    const idevice_error_t listed = idevice_get_device_list_extended(&devices, &count);
    if (devices)
        idevice_device_list_extended_free(devices);
    return listed == IDEVICE_E_SUCCESS;
}

std::optional<QString> IOSConnection::lockdownValue(lockdownd_client_t client, const char *key)
{
    plist_t node = nullptr;
    if (lockdownd_get_value(client, nullptr, key, &node) != LOCKDOWN_E_SUCCESS || !node) {
        if (node)
            plist_free(node);
        return std::nullopt;
    }
    std::optional<QString> value;
    if (plist_get_node_type(node) == PLIST_STRING) {
        char *text = nullptr;
        plist_get_string_val(node, &text);
        if (text)
            value = QString::fromUtf8(text);
        std::free(text);
    }
    plist_free(node);
    return value;
}

QString IOSConnection::readDeviceClass(idevice_t device)
{
    lockdownd_client_t client = nullptr;
    if (lockdownd_client_new(device, &client, clientLabel) != LOCKDOWN_E_SUCCESS || !client) {
        if (client)
            lockdownd_client_free(client);
        return QStringLiteral("iPhone");
    }
    const std::optional<QString> deviceClass = lockdownValue(client, "DeviceClass");
    lockdownd_client_free(client);
    return deviceClass.value_or(QStringLiteral("iPhone"));
}

IOSConnection::Opening IOSConnection::open()
{
    const std::optional<QString> udid = firstUSBDeviceUDID();
    if (!udid)
        return {};

    idevice_t device = nullptr;
    if (idevice_new_with_options(&device, udid->toUtf8().constData(), IDEVICE_LOOKUP_USBMUX) !=
            IDEVICE_E_SUCCESS ||
        !device) {
        if (device)
            idevice_free(device);
        return {};
    }

    lockdownd_client_t lockdown = nullptr;
    lockdownd_error_t paired = lockdownd_client_new_with_handshake(device, &lockdown, clientLabel);
    if (paired != LOCKDOWN_E_SUCCESS || !lockdown) {
        if (lockdown)
            lockdownd_client_free(lockdown);
        const QString deviceClass = readDeviceClass(device);
        idevice_free(device);
        const int code = paired;
        const QString shownClass = device::printable(deviceClass);
        if (paired == LOCKDOWN_E_PASSWORD_PROTECTED || paired == LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING) {
            log(QStringLiteral("%1 is locked or waiting for Trust (%2)").arg(shownClass).arg(code));
            return {Opening::Kind::locked, nullptr, deviceClass, {}};
        }
        if (paired == LOCKDOWN_E_USER_DENIED_PAIRING) {
            return {Opening::Kind::failed, nullptr, deviceClass,
                    QStringLiteral(
                        "“Don't Trust” was chosen on the %1. To allow this computer, unplug it, plug it "
                        "back in, and tap Trust.")
                        .arg(deviceClass)};
        }
        log(QStringLiteral("Lockdown handshake with %1 failed: %2").arg(shownClass).arg(code));
        return {
            Opening::Kind::failed, nullptr, deviceClass,
            QStringLiteral("The %1 didn't let this computer connect (error %2).").arg(deviceClass).arg(code)};
    }

    char *deviceName = nullptr;
    lockdownd_get_device_name(lockdown, &deviceName);
    QString name = deviceName ? QString::fromUtf8(deviceName) : QString();
    std::free(deviceName);
    const QString deviceClass = lockdownValue(lockdown, "DeviceClass").value_or(QStringLiteral("iPhone"));
    if (name.isEmpty())
        name = deviceClass;
    const QString productType = lockdownValue(lockdown, "ProductType").value_or(QString());
    const QString version = lockdownValue(lockdown, "ProductVersion").value_or(QString());
    lockdownd_client_free(lockdown);

    afc_client_t afc = nullptr;
    const afc_error_t started = afc_client_start_service(device, &afc, clientLabel);
    if (started != AFC_E_SUCCESS || !afc) {
        if (afc)
            afc_client_free(afc);
        idevice_free(device);
        const int code = started;
        log(QStringLiteral("Couldn't start AFC on %1: %2").arg(device::printable(name)).arg(code));
        return {Opening::Kind::failed, nullptr, name,
                QStringLiteral("Couldn't open the %1's files (error %2).").arg(deviceClass).arg(code)};
    }

    log(QStringLiteral("Connected to %1 (%2, iOS %3) over USB")
            .arg(device::printable(name), device::printable(productType), device::printable(version)));

    std::shared_ptr<IOSConnection> connection(new IOSConnection);
    connection->m_udid = *udid;
    connection->m_name = name;
    connection->m_deviceClass = deviceClass;
    connection->m_productType = productType;
    connection->m_version = version;
    connection->m_media = std::make_shared<AFCClient>(afc, nullptr, deviceClass);
    connection->m_device = device;
    return {Opening::Kind::opened, std::move(connection), name, {}};
}

runtime::Task<IOSConnection::Opening> IOSConnection::openOn(device::DeviceWorker &worker)
{
    auto job = [] { return open(); };
    co_return co_await worker.run(device::Priority::urgent, job);
}

IOSConnection::~IOSConnection()
{
    close();
}

void IOSConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    for (auto &[bundleID, client] : m_documents)
        client->release();
    m_documents.clear();
    if (m_media)
        m_media->release();
    if (m_device)
        idevice_free(m_device);
    m_device = nullptr;
}

std::optional<int> IOSConnection::majorVersion() const
{
    return majorVersion(m_version);
}

std::optional<int> IOSConnection::majorVersion(const QString &version)
{
    const QStringList pieces = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    const QString &first = pieces.first();
    const qsizetype digitsFrom =
        (first.startsWith(QLatin1Char('+')) || first.startsWith(QLatin1Char('-'))) ? 1 : 0;
    if (first.size() == digitsFrom)
        return std::nullopt;
    for (qsizetype i = digitsFrom; i < first.size(); ++i) {
        if (first.at(i) < QLatin1Char('0') || first.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const int number = first.toInt(&ok);
    return ok ? std::optional(number) : std::nullopt;
}

instproxy_client_t IOSConnection::installationProxy(const QString &refusal) const
{
    if (m_closed)
        throw DeviceError::disconnected();
    instproxy_client_t client = nullptr;
    if (instproxy_client_start_service(m_device, &client, clientLabel) != INSTPROXY_E_SUCCESS || !client) {
        if (client)
            instproxy_client_free(client);
        throw DeviceError::failed(refusal);
    }
    return client;
}

QList<SharedApp> IOSConnection::sharedApps()
{
    instproxy_client_t client =
        installationProxy(QStringLiteral("Couldn't read the list of apps on the %1.").arg(m_deviceClass));

    const PlistValue options(PlistValue::Dictionary{
        {QStringLiteral("ApplicationType"), PlistValue("User")},
        {QStringLiteral("ReturnAttributes"),
         PlistValue(PlistValue::Array{"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                                      "UIFileSharingEnabled"})},
    });
    plist_t optionsNode = plistNode(options);
    plist_t reply = nullptr;
    const instproxy_error_t code = instproxy_browse(client, optionsNode, &reply);
    if (code != INSTPROXY_E_SUCCESS || !reply) {
        if (reply)
            plist_free(reply);
        plist_free(optionsNode);
        instproxy_client_free(client);
        throw DeviceError::failed(QStringLiteral("Couldn't read the list of apps on the %1 (error %2).")
                                      .arg(m_deviceClass)
                                      .arg(int(code)));
    }

    // Read straight from the reply; anything but a list of dictionaries gives no apps.
    const PlistValue answer = PlistValue::fromNode(reply);
    plist_free(reply);
    plist_free(optionsNode);
    instproxy_client_free(client);

    QList<SharedApp> apps;
    const PlistValue::Array *infos = answer.array();
    const bool wellFormed = infos && std::all_of(infos->begin(), infos->end(),
                                                 [](const PlistValue &v) { return v.dictionary(); });
    if (wellFormed) {
        for (const PlistValue &info : *infos) {
            if (std::optional<SharedApp> app = SharedApp::fromInfo(info))
                apps << *app;
        }
    }

    const QCollator collator = device::fileManagerCollator();
    std::stable_sort(apps.begin(), apps.end(), [&](const SharedApp &a, const SharedApp &b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return apps;
}

std::shared_ptr<AFCClient> IOSConnection::documentsClient(const QString &bundleID, const QString &name)
{
    if (m_closed)
        throw DeviceError::disconnected();
    if (auto cached = m_documents.find(bundleID); cached != m_documents.end())
        return cached->second;

    house_arrest_client_t houseArrest = nullptr;
    if (house_arrest_client_start_service(m_device, &houseArrest, clientLabel) != HOUSE_ARREST_E_SUCCESS ||
        !houseArrest) {
        if (houseArrest)
            house_arrest_client_free(houseArrest);
        throw DeviceError::failed(QStringLiteral("Couldn't open “%1”'s files. Unlock the %2 and try again.")
                                      .arg(name, m_deviceClass));
    }

    PlistValue reply = PlistValue(PlistValue::Dictionary{});
    bool refused = false;
    if (house_arrest_send_command(houseArrest, "VendDocuments", bundleID.toUtf8().constData()) !=
        HOUSE_ARREST_E_SUCCESS) {
        refused = true;
    } else {
        plist_t node = nullptr;
        house_arrest_get_result(houseArrest, &node);
        if (node) {
            const PlistValue read = PlistValue::fromNode(node);
            plist_free(node);
            if (read.dictionary()) {
                reply = read;
                refused = reply.value(QStringLiteral("Error")) != nullptr;
            }
        }
    }

    if (!refused) {
        afc_client_t afc = nullptr;
        if (afc_client_new_from_house_arrest_client(houseArrest, &afc) == AFC_E_SUCCESS && afc) {
            auto client = std::make_shared<AFCClient>(afc, houseArrest, m_deviceClass);
            m_documents.emplace(bundleID, client);
            return client;
        }
        if (afc)
            afc_client_free(afc);
    }

    house_arrest_client_free(houseArrest);
    log(QStringLiteral("VendDocuments for %1 failed: %2")
            .arg(device::printable(bundleID), reply.description()));
    throw DeviceError::failed(QStringLiteral("“%1” doesn't share its files with computers.").arg(name));
}

} // namespace apple
