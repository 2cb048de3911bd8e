#pragma once

#include "PlistValue.h"
#include "device/DeviceError.h"

#include <QString>
#include <functional>
#include <optional>

namespace apple {

// What one installation reports, message by message, as read on the worker.
class InstallStatus
{
public:
    // `noun` and `version` are the device's class and system version, for messages.
    InstallStatus(QString noun, QString version, std::function<void(int)> onPercent);

    // One message of the device: a percentage goes to onPercent. True when it ends the
    // installation: an error (kept as problem()) or "Complete".
    bool handle(const PlistValue &status);

    // The error the device reported, if any.
    std::optional<device::DeviceError> problem() const { return m_problem; }

    // The message for a device error name, telling the user what to do.
    device::DeviceError deviceError(const std::optional<QString> &name,
                                    const std::optional<QString> &description) const;

private:
    QString m_noun;
    QString m_version;
    std::function<void(int)> m_onPercent;
    std::optional<device::DeviceError> m_problem;
};

} // namespace apple
