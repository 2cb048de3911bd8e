#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <thread>

namespace apple {

// usbmuxd's own news of iPhones and iPads coming and going over USB. It reaches the app where the
// kernel's USB events do not (a container, some sandboxes). Devices known only over the network
// are left out, and so are the devices present when the watch began: they are not news.
// Made and destroyed on the main thread; several may watch at once.
class UsbmuxWatcher
{
public:
    struct Event
    {
        enum class Kind
        {
            attached,
            detached,
        };
        Kind kind;
        QString udid;
    };

    // `onEvent` runs on the main thread, never once the watcher is gone.
    explicit UsbmuxWatcher(std::function<void(const Event &)> onEvent);
    ~UsbmuxWatcher();
    UsbmuxWatcher(const UsbmuxWatcher &) = delete;
    UsbmuxWatcher &operator=(const UsbmuxWatcher &) = delete;

    // What the watcher shares with libusbmuxd's thread (defined in the source).
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    // Lists the devices present, then subscribes: both wait for usbmuxd, so not on the main thread.
    std::thread m_start;
};

} // namespace apple
