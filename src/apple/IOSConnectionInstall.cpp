// The installation of an app package through installation_proxy.
#include "IOSConnection.h"
#include "InstallStatus.h"
#include "PlistValue.h"
#include "runtime/Clock.h"

#include <libimobiledevice/installation_proxy.h>

using device::DeviceError;

namespace apple {

namespace {

// Texts, data, Booleans, lists and maps; anything else has no property-list form here.
PlistValue plistValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return PlistValue(value.toString());
    case QMetaType::QByteArray:
        return PlistValue(value.toByteArray());
    case QMetaType::Bool:
        return PlistValue(value.toBool());
    case QMetaType::QVariantList: {
        PlistValue::Array array;
        for (const QVariant &element : value.toList())
            array.push_back(plistValue(element));
        return PlistValue(std::move(array));
    }
    case QMetaType::QVariantMap: {
        PlistValue::Dictionary dictionary;
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            dictionary.emplace_back(it.key(), plistValue(it.value()));
        return PlistValue(std::move(dictionary));
    }
    default:
        return PlistValue();
    }
}

} // namespace

void IOSConnection::install(const QString &packagePath, const QVariantMap &options,
                            const std::function<bool()> &isCancelled,
                            const std::function<void(int)> &onPercent)
{
    using namespace std::chrono_literals;
    instproxy_client_t client = installationProxy(
        QStringLiteral("Couldn't start installing. Unlock the %1 and try again.").arg(m_deviceClass));

    InstallStatus status(m_deviceClass, m_version, onPercent);
    plist_t optionsNode = plistNode(plistValue(QVariant(options)));
    std::optional<DeviceError> result;
    const instproxy_error_t code = instproxy_install(client, packagePath.toUtf8().constData(), optionsNode,
                                                     &InstallStatus::callback, &status);
    if (code != INSTPROXY_E_SUCCESS) {
        result = DeviceError::failed(
            QStringLiteral("The %1 didn't accept the app (error %2).").arg(m_deviceClass).arg(int(code)));
    } else {
        const auto deadline = runtime::Clock::current().now() + 900s;
        for (;;) {
            if (status.waitDone(1000ms)) {
                result = status.problem();
                break;
            }
            if (isCancelled && isCancelled()) {
                result = DeviceError::cancelled();
                break;
            }
            if (runtime::Clock::current().now() > deadline) {
                result = DeviceError::failed(
                    QStringLiteral("Installing took too long. Check the %1 and try again.")
                        .arg(m_deviceClass));
                break;
            }
        }
    }
    // Freeing the client joins the library's status thread, so `status` outlives its callbacks.
    instproxy_client_free(client);
    if (optionsNode)
        plist_free(optionsNode);
    if (result)
        throw *result;
}

} // namespace apple
