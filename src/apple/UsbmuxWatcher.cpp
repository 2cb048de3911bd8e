#include "UsbmuxWatcher.h"

#include "device/Log.h"
#include "runtime/MainThread.h"

#include <QSet>
#include <cstring>
#include <mutex>
#include <usbmuxd.h>

namespace apple {

struct UsbmuxWatcher::Shared
{
    std::function<void(const Event &)> onEvent; // main thread only
    bool ended = false;                         // main thread only

    usbmuxd_subscription_context_t context = nullptr; // set by the start thread, read after its join

    std::mutex mutex;
    bool stopping = false; // the watcher is going: no subscription is made any more
    // USB devices listed before the subscription whose first "attached" is still to come.
    QSet<QString> present;
    std::weak_ptr<Shared> self;
};

namespace {

QString udidOf(const usbmuxd_device_info_t &device)
{
    return QString::fromLatin1(device.udid, qsizetype(strnlen(device.udid, sizeof device.udid)));
}

} // namespace

// Runs on libusbmuxd's thread (and, when the subscription ends, on the main thread).
static void usbmuxEvent(const usbmuxd_event_t *event, void *data)
{
    auto *shared = static_cast<UsbmuxWatcher::Shared *>(data);
    if (!event || event->device.conn_type != CONNECTION_TYPE_USB)
        return;
    const QString udid = udidOf(event->device);
    UsbmuxWatcher::Event news{UsbmuxWatcher::Event::Kind::attached, udid};
    {
        const std::lock_guard lock(shared->mutex);
        if (event->event == UE_DEVICE_ADD) {
            if (shared->present.remove(udid))
                return;
        } else if (event->event == UE_DEVICE_REMOVE) {
            shared->present.remove(udid);
            news.kind = UsbmuxWatcher::Event::Kind::detached;
        } else {
            return;
        }
    }
    runtime::postToMain([weak = shared->self, news] {
        const std::shared_ptr<UsbmuxWatcher::Shared> alive = weak.lock();
        if (alive && !alive->ended)
            alive->onEvent(news);
    });
}

UsbmuxWatcher::UsbmuxWatcher(std::function<void(const Event &)> onEvent)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->onEvent = std::move(onEvent);
    m_shared->self = m_shared;
    m_start = std::thread([shared = m_shared] {
        usbmuxd_device_info_t *list = nullptr;
        const int count = usbmuxd_get_device_list(&list);
        {
            const std::lock_guard lock(shared->mutex);
            for (int i = 0; list && i < count; ++i)
                if (list[i].conn_type == CONNECTION_TYPE_USB)
                    shared->present.insert(udidOf(list[i]));
            if (shared->stopping) {
                usbmuxd_device_list_free(&list);
                return;
            }
        }
        if (list)
            usbmuxd_device_list_free(&list);
        // Not under the lock: a subscription beside another one calls back at once, on this thread.
        usbmuxd_subscription_context_t context = nullptr;
        if (usbmuxd_events_subscribe(&context, usbmuxEvent, shared.get()) == 0)
            shared->context = context; // read after the join
        else
            device::log(QStringLiteral("Couldn't watch usbmuxd for devices"));
    });
}

UsbmuxWatcher::~UsbmuxWatcher()
{
    m_shared->ended = true;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_start.join();
    // Ends libusbmuxd's thread when no other watch remains; no callback runs after it.
    if (m_shared->context)
        usbmuxd_events_unsubscribe(m_shared->context);
}

} // namespace apple
