#include "WarmParent.h"

#include "HelperProgram.h"
#include "ThumbnailHelperProtocol.h"

#include <QFile>
#include <QtEndian>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace device {

namespace protocol = thumbnail_helper;

namespace {

// How long the warm parent may take to make a helper: a copy of a process takes milliseconds.
constexpr int answerWithinMs = 5000;
// How long it may take to load what helpers need: some hundreds of milliseconds, far more under
// the sanitizers on a busy machine. Pictures wait for it meanwhile.
constexpr int readyWithinMs = 60000;

// Waits up to `ms` for a message of `size` bytes on `socket`; false when none came whole.
bool receiveWithin(int socket, char *data, size_t size, int ms)
{
    pollfd ready{socket, POLLIN, 0};
    int polled = -1;
    while ((polled = ::poll(&ready, 1, ms)) < 0 && errno == EINTR) {
    }
    if (polled <= 0)
        return false;
    ssize_t got = -1;
    while ((got = ::recv(socket, data, size, 0)) < 0 && errno == EINTR) {
    }
    return got == ssize_t(size);
}
// How long it may take to end once its input ends.
constexpr auto endWithin = std::chrono::milliseconds(1000);

} // namespace

std::unique_ptr<WarmParent> WarmParent::start(const QString &helper, int processorSeconds, QString *reason)
{
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Its standard error stays the application's: it decodes nothing of a phone's, and what it says
    // is the program's own.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    const int error = spawnHelperProgram(helper, processorSeconds, true, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        *reason = QString::fromLocal8Bit(std::strerror(error));
        return nullptr;
    }
    return std::unique_ptr<WarmParent>(new WarmParent(pid, ends[0]));
}

WarmParent::WarmParent(pid_t pid, int control) : m_pid(pid), m_control(control) {}

WarmParent::~WarmParent()
{
    std::lock_guard lock(m_mutex);
    end();
    if (m_reaped)
        return;
    // At the end of its input it returns from main (a sanitizer's checks run); one that lingers
    // is killed.
    const auto limit = std::chrono::steady_clock::now() + endWithin;
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid || (got < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= limit) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        ::usleep(1000);
    }
    m_reaped = true;
}

void WarmParent::end()
{
    if (m_control >= 0)
        ::close(m_control);
    m_control = -1;
    m_gone = true;
}

bool WarmParent::gone() const
{
    return m_gone;
}

pid_t WarmParent::makeHelper(int input, int output, int errors)
{
    std::lock_guard lock(m_mutex);
    if (m_control < 0)
        return -1;
    if (!m_ready) {
        char ready[4];
        m_ready = receiveWithin(m_control, ready, sizeof ready, readyWithinMs) &&
                  qFromLittleEndian<quint32>(ready) == protocol::warmReady;
        if (!m_ready) {
            end();
            ::kill(m_pid, SIGKILL);
            return -1;
        }
    }
    char byte = 'h';
    iovec data{&byte, 1};
    const int fds[] = {input, output, errors};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof fds)] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(header), fds, sizeof fds);
    ssize_t sent = -1;
    while ((sent = ::sendmsg(m_control, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    char answer[4];
    const bool answered = sent == 1 && receiveWithin(m_control, answer, sizeof answer, answerWithinMs);
    const pid_t pid = answered ? pid_t(qFromLittleEndian<quint32>(answer)) : 0;
    if (pid <= 0) {
        // Gone, or stuck: never asked again.
        end();
        ::kill(m_pid, SIGKILL);
        return -1;
    }
    return pid;
}

} // namespace device
