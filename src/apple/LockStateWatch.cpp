#include "LockStateWatch.h"

#include "IOSConnection.h"
#include "device/Log.h"
#include "runtime/MainThread.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace apple {

LockStateWatch::LockStateWatch(ServiceChannel channel, std::function<void()> onSwitch)
    : m_channel(std::move(channel)), m_onSwitch(std::move(onSwitch)), m_socket(m_channel.socket())
{
    m_thread = std::thread(&LockStateWatch::run, this);
}

LockStateWatch::~LockStateWatch()
{
    m_stopping = true;
    // Ends the wait, and a message read halfway, at once; the descriptor stays the library's.
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
    m_thread.join();
}

PlistValue LockStateWatch::observeRequest()
{
    return PlistValue(PlistValue::Dictionary{{QStringLiteral("Command"), PlistValue("ObserveNotification")},
                                             {QStringLiteral("Name"), PlistValue(notification)}});
}

void LockStateWatch::run()
{
    if (m_socket < 0)
        return;
    while (!m_stopping) {
        pollfd waiting{m_socket, POLLIN, 0};
        if (::poll(&waiting, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (m_stopping)
            return;
        // A message has begun: the rest of it comes within the limit of any answer.
        const ServiceChannel::Reply reply =
            m_channel.receive(IOSConnection::answerLimit, largestMessage + 4, PlistParser::Limits{});
        if (reply.kind != ServiceChannel::Reply::Kind::message) {
            if (!m_stopping)
                device::log(QStringLiteral("The lock-state watch ended"));
            return;
        }
        const PlistValue *command = reply.value.value(QStringLiteral("Command"));
        const PlistValue *name = reply.value.value(QStringLiteral("Name"));
        if (!command || !command->string() || *command->string() != QLatin1String("RelayNotification"))
            return; // "ProxyDeath" or anything unknown: the device ended the conversation
        if (name && name->string() && *name->string() == QLatin1String(notification))
            runtime::postToMain(m_onSwitch);
    }
}

} // namespace apple
