#pragma once

#include "device/DeviceError.h"

#include <QString>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <plist/plist.h>
#include <semaphore>

namespace apple {

// What one installation reports, gathered from installation_proxy's status thread and waited
// for on the worker. The device may report an error and then completion, so `done` is a
// counting semaphore that tolerates more than one signal; the first ends the wait.
class InstallStatus
{
public:
    // `noun` and `version` are the device's class and system version, for messages.
    InstallStatus(QString noun, QString version, std::function<void(int)> onPercent);

    // One status update (status thread): an error ends the wait with its message; a
    // percentage goes to onPercent; "Complete" ends the wait.
    void handle(plist_t status);

    // True once the device reported completion or an error; waits at most `limit`.
    bool waitDone(std::chrono::milliseconds limit);
    // The error the device reported, if any.
    std::optional<device::DeviceError> problem() const;

    // The message for a device error name, telling the user what to do.
    device::DeviceError deviceError(const std::optional<QString> &name,
                                    const std::optional<QString> &description) const;

    // installation_proxy's callback shape; `user` is the InstallStatus.
    static void callback(plist_t command, plist_t status, void *user);

private:
    QString m_noun;
    QString m_version;
    std::function<void(int)> m_onPercent;
    std::counting_semaphore<> m_done{0};
    mutable std::mutex m_mutex;
    std::optional<device::DeviceError> m_problem;
};

} // namespace apple
