#include "AnswerDeadline.h"

#include <QByteArray>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace apple {

namespace {

// The open descriptors of the process.
std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0')
            fds.insert(int(fd));
    }
    ::closedir(dir);
    return fds;
}

// The identity of a socket behind a descriptor, which a reused descriptor number does not share.
std::optional<ino_t> socketIdentity(int fd)
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
        return std::nullopt;
    return status.st_ino;
}

std::set<ino_t> openSockets()
{
    std::set<ino_t> sockets;
    for (const int fd : openDescriptors()) {
        if (const std::optional<ino_t> socket = socketIdentity(fd))
            sockets.insert(*socket);
    }
    return sockets;
}

// Whether `fd` is a stream connected to usbmux, where libusbmuxd connects: the Unix socket named
// by USBMUXD_SOCKET_ADDRESS ("UNIX:/path"), else "/var/run/usbmuxd"; for a "host:port" address,
// any TCP peer on that port.
bool isUsbmuxConnection(int fd)
{
    sockaddr_storage peer = {};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return false;
    const QByteArray address = qgetenv("USBMUXD_SOCKET_ADDRESS");
    if (address.isEmpty() || address.startsWith("UNIX:")) {
        const QByteArray path = address.isEmpty() ? QByteArray("/var/run/usbmuxd") : address.mid(5);
        if (peer.ss_family != AF_UNIX)
            return false;
        const auto *unixPeer = reinterpret_cast<const sockaddr_un *>(&peer);
        return ::strncmp(unixPeer->sun_path, path.constData(), sizeof(unixPeer->sun_path)) == 0;
    }
    bool ok = false;
    const int port = address.mid(address.lastIndexOf(':') + 1).toInt(&ok);
    if (!ok)
        return false;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port) == port;
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port) == port;
    return false;
}

} // namespace

AnswerDeadline::AnswerDeadline(std::chrono::milliseconds limit) : m_before(openSockets())
{
    m_limit.restart(runtime::currentThreadID(), runtime::RunnableLimit::Clock::now(), limit);
    m_thread = std::thread(&AnswerDeadline::watch, this);
}

AnswerDeadline::~AnswerDeadline()
{
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void AnswerDeadline::watch()
{
    std::unique_lock lock(m_mutex);
    // The waiting for a processor only ever grows, so each wake finds the limit passed or sees a
    // later deadline.
    for (auto left = m_limit.left(); left > std::chrono::nanoseconds::zero(); left = m_limit.left()) {
        if (m_wake.wait_for(lock, left, [this] { return m_ended; }))
            return;
    }
    // A descriptor the library closes and another thread reuses meanwhile is no usbmux
    // connection, so only this exchange's connections are cut.
    m_passed = true;
    cut();
}

void AnswerDeadline::cut() const
{
    for (const int fd : openDescriptors()) {
        const std::optional<ino_t> socket = socketIdentity(fd);
        if (socket && !m_before.contains(*socket) && isUsbmuxConnection(fd))
            ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace apple
