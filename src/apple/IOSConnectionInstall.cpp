// The installation of an app package through installation_proxy.
#include "IOSConnection.h"
#include "InstallStatus.h"
#include "PlistValue.h"
#include "ServiceChannel.h"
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
    int refused = 0;
    std::optional<ServiceChannel> channel = startChannel(INSTPROXY_SERVICE_NAME, refused);
    if (!channel)
        throw DeviceError::failed(refusedService(QStringLiteral("Couldn't start installing"), refused));

    InstallStatus status(m_deviceClass, m_version, onPercent);
    const PlistValue request(
        PlistValue::Dictionary{{QStringLiteral("Command"), PlistValue("Install")},
                               {QStringLiteral("PackagePath"), PlistValue(packagePath)},
                               {QStringLiteral("ClientOptions"), plistValue(QVariant(options))}});
    if (!channel->send(request))
        throw DeviceError::failed(QStringLiteral("The %1 didn't accept the app.").arg(m_deviceClass));

    // The device reports while it works; between reports, cancellation is asked once a second
    // and the 900-second limit is measured on the current clock (tests move it).
    const auto deadline = runtime::Clock::current().now() + 900s;
    for (;;) {
        const ServiceChannel::Reply reply = channel->receive(1000ms);
        if (reply.kind == ServiceChannel::Reply::Kind::message) {
            if (status.handle(reply.value))
                break;
            continue;
        }
        // An unplug closes the connection, as it ends a copy; an unreadable answer is the device's own.
        if (reply.kind == ServiceChannel::Reply::Kind::closed)
            throw DeviceError::disconnected();
        if (reply.kind == ServiceChannel::Reply::Kind::broken)
            throw DeviceError::failed(
                QStringLiteral("The %1 stopped answering while it installed the app.").arg(m_deviceClass));
        if (isCancelled && isCancelled())
            throw DeviceError::cancelled();
        if (runtime::Clock::current().now() > deadline)
            throw DeviceError::failed(
                QStringLiteral("Installing took too long. Check the %1 and try again.").arg(m_deviceClass));
    }
    if (const std::optional<DeviceError> problem = status.problem())
        throw *problem;
}

} // namespace apple
