/*
 * Interprets the messages installation_proxy sends during one installation.
 * IOSConnection::install() passes each message to handle() until it returns true, then asks
 * problem() whether that end was a failure, since true alone stands for both outcomes. Percentages
 * go straight to the callback, on the thread that calls handle(). A device error is turned into
 * text for the user and kept.
 */
#include "InstallStatus.h"

#include "device/Log.h"
#include "device/Printable.h"

namespace apple {

namespace {

// Treats a missing entry and one that isn't text alike, so callers need no separate type check.
std::optional<QString> textOf(const PlistValue *value)
{
    return value && value->string() ? std::optional(*value->string()) : std::nullopt;
}

} // namespace

InstallStatus::InstallStatus(QString noun, QString version, std::function<void(int)> onPercent)
    : m_noun(std::move(noun)), m_version(std::move(version)), m_onPercent(std::move(onPercent))
{}

// Looks for an error first, so a message carrying both "Error" and "Complete" ends as a failure.
bool InstallStatus::handle(const PlistValue &status)
{
    // The key's presence is enough: an "Error" that isn't text still ends the installation, logged
    // as "?".
    if (status.value(QStringLiteral("Error"))) {
        const std::optional<QString> name = textOf(status.value(QStringLiteral("Error")));
        const std::optional<QString> description = textOf(status.value(QStringLiteral("ErrorDescription")));
        device::log(QStringLiteral("Install failed: %1 – %2")
                        .arg(name ? device::printable(*name) : QStringLiteral("?"),
                             description ? device::printable(*description) : QString()));
        m_problem = deviceError(name, description);
        return true;
    }
    if (const PlistValue *percent = status.value(QStringLiteral("PercentComplete"))) {
        // A value of another type or above 100 is ignored without ending the installation. The
        // status is still read afterwards, as one message may carry both.
        if (const auto *number = std::get_if<quint64>(&percent->storage());
            number && *number <= 100 && m_onPercent)
            m_onPercent(int(*number));
    }
    const std::optional<QString> name = textOf(status.value(QStringLiteral("Status")));
    return name && *name == QLatin1String("Complete");
}

// Matches the device's error names exactly; a missing name becomes an empty text, which matches
// none of them and reaches the general message.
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
        // Prefers the description, then the bare name: an unlisted name "Foo" without a
        // description gives "The iPhone couldn't install the app: Foo." on an iPhone.
        const QString detail = description ? *description : name ? *name : QStringLiteral("unknown error");
        // Both texts are filled in by one call, so a "%1" or "%2" inside the device's own words is
        // not taken for a placeholder.
        text = QStringLiteral("The %1 couldn't install the app: %2.").arg(m_noun, detail);
    }
    return device::DeviceError::failed(text);
}

} // namespace apple
