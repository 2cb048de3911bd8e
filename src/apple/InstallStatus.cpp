#include "InstallStatus.h"

#include "device/Log.h"
#include "device/Printable.h"

#include <libimobiledevice/installation_proxy.h>

namespace apple {

namespace {

std::optional<QString> takeText(char *text)
{
    if (!text)
        return std::nullopt;
    QString value = QString::fromUtf8(text);
    free(text);
    return value;
}

} // namespace

InstallStatus::InstallStatus(QString noun, QString version, std::function<void(int)> onPercent)
    : m_noun(std::move(noun)), m_version(std::move(version)), m_onPercent(std::move(onPercent))
{}

void InstallStatus::callback(plist_t, plist_t status, void *user)
{
    if (!status || !user)
        return;
    // The installation call frees its client, which joins this thread, before the status
    // object goes: it outlives every callback.
    static_cast<InstallStatus *>(user)->handle(status);
}

void InstallStatus::handle(plist_t status)
{
    char *rawName = nullptr;
    char *rawDescription = nullptr;
    uint64_t code = 0;
    if (instproxy_status_get_error(status, &rawName, &rawDescription, &code) != INSTPROXY_E_SUCCESS) {
        const std::optional<QString> name = takeText(rawName);
        const std::optional<QString> description = takeText(rawDescription);
        device::log(QStringLiteral("Install failed: %1 – %2")
                        .arg(name ? device::printable(*name) : QStringLiteral("?"),
                             description ? device::printable(*description) : QString()));
        {
            std::lock_guard lock(m_mutex);
            m_problem = deviceError(name, description);
        }
        m_done.release();
        return;
    }
    takeText(rawName);
    takeText(rawDescription);

    int percent = -1;
    instproxy_status_get_percent_complete(status, &percent);
    if (percent >= 0 && m_onPercent)
        m_onPercent(percent);
    char *rawStatus = nullptr;
    instproxy_status_get_name(status, &rawStatus);
    const std::optional<QString> statusName = takeText(rawStatus);
    if (statusName && *statusName == QLatin1String("Complete"))
        m_done.release();
}

bool InstallStatus::waitDone(std::chrono::milliseconds limit)
{
    return m_done.try_acquire_for(limit);
}

std::optional<device::DeviceError> InstallStatus::problem() const
{
    std::lock_guard lock(m_mutex);
    return m_problem;
}

device::DeviceError InstallStatus::deviceError(const std::optional<QString> &name,
                                               const std::optional<QString> &description) const
{
    const QString n = name.value_or(QString());
    QString text;
    if (n == QLatin1String("ApplicationVerificationFailed"))
        text = QStringLiteral(
                   "The %1 didn't accept this app's signature. It only installs apps signed by Apple "
                   "(bought with an Apple ID, like the apps in your old iTunes library) or signed for "
                   "this %1.")
                   .arg(m_noun);
    else if (n == QLatin1String("DeviceOSVersionTooLow"))
        text =
            QStringLiteral("This version of the app needs a newer iOS than this %1 has (iOS %2). Look for an "
                           "older version of the app.")
                .arg(m_noun, m_version);
    else if (n == QLatin1String("IncorrectArchitecture"))
        text = QStringLiteral("This app is built for newer devices and can't run on this %1.").arg(m_noun);
    else if (n == QLatin1String("DeviceFamilyNotSupported"))
        text = QStringLiteral("This app is made for a different kind of device (for example, iPad only).");
    else if (n == QLatin1String("PackageExtractionFailed") || n == QLatin1String("PackageInspectionFailed"))
        text = QStringLiteral("The .ipa file looks damaged, or isn't an app.");
    else if (n == QLatin1String("InstallProhibited"))
        text = QStringLiteral("Installing apps is turned off on this %1 (Settings ▸ General ▸ Restrictions).")
                   .arg(m_noun);
    else if (n == QLatin1String("MismatchedApplicationIdentifierEntitlement"))
        text = QStringLiteral(
                   "Another copy of this app is already installed, signed differently. Delete it on the "
                   "%1 first, then try again.")
                   .arg(m_noun);
    else {
        const QString detail = description ? *description : name ? *name : QStringLiteral("unknown error");
        text = QStringLiteral("The %1 couldn't install the app: %2.").arg(m_noun, detail);
    }
    return device::DeviceError::failed(text);
}

} // namespace apple
