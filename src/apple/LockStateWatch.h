#pragma once

#include "ServiceChannel.h"

#include <atomic>
#include <functional>
#include <thread>

namespace apple {

// The device's news that its passcode lock switched, from notification_proxy: the channel
// observes SpringBoard's lock-state notification, which tells no state, only that it changed.
// A thread of its own waits on the channel and calls `onSwitch` on the main thread for each.
// The watch ends when the device closes the channel or sends anything but a relayed
// notification, and when it is destroyed, which cuts the wait at once.
class LockStateWatch
{
public:
    static constexpr const char *service = "com.apple.mobile.notification_proxy";
    static constexpr const char *notification = "com.apple.springboard.lockstate";
    // A relayed notification is a few hundred bytes.
    static constexpr quint32 largestMessage = 64u << 10;

    // `channel` already observes `notification`.
    LockStateWatch(ServiceChannel channel, std::function<void()> onSwitch);
    ~LockStateWatch();
    LockStateWatch(const LockStateWatch &) = delete;
    LockStateWatch &operator=(const LockStateWatch &) = delete;

    // The request that has the device relay `notification`.
    static PlistValue observeRequest();

private:
    void run();

    ServiceChannel m_channel;
    std::function<void()> m_onSwitch;
    int m_socket = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace apple
