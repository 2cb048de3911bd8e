#include "WarmParent.h"

#include "HelperProgram.h"
#include "ThumbnailHelperProtocol.h"

#include <QtEndian>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace device {

namespace protocol = thumbnail_helper;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long it may take to load what helpers need: some hundreds of milliseconds, far more under
// the sanitizers on a busy machine. Pictures wait for it meanwhile.
constexpr auto readyWithin = 60s;
// How long a helper made too late still has to say who it is, once the warm parent is killed, to
// be reaped: it says so before anything else it does.
constexpr auto lateWithin = 1s;
// How long it may take to end once its input ends: a sanitizer's checks run as it returns from
// main. The owner's end waits for it, so it is short.
constexpr auto endWithin = 500ms;

// Whether `pid` is a child of this process that has not been reaped.
bool isUnreapedChild(pid_t pid)
{
    siginfo_t info = {};
    return pid > 0 && ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Kills and reaps a helper made that will not serve.
void discard(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::unique_ptr<WarmParent> WarmParent::start(const QString &helper, int processorSeconds, int stopFd,
                                              QString *reason, std::chrono::milliseconds answerWithin)
{
    int ends[2] = {-1, -1};
    const int on = 1;
    // The kernel gives each answer's sender beside it: a process id that the warm parent, or
    // anything that took its place, cannot choose.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0 ||
        ::setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        for (const int end : ends) {
            if (end >= 0)
                ::close(end);
        }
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
    return std::unique_ptr<WarmParent>(new WarmParent(pid, ends[0], stopFd, answerWithin));
}

WarmParent::WarmParent(pid_t pid, int control, int stopFd, std::chrono::milliseconds answerWithin)
    : m_pid(pid), m_stopFd(stopFd), m_answerWithin(answerWithin), m_control(control)
{}

WarmParent::~WarmParent()
{
    std::lock_guard lock(m_mutex);
    if (m_control >= 0)
        ::close(m_control);
    m_control = -1;
    m_gone = true;
    if (m_reaped)
        return;
    // At the end of its input it returns from main; one that lingers is killed.
    const auto limit = Clock::now() + endWithin;
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid || (got < 0 && errno != EINTR))
            break;
        if (Clock::now() >= limit) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        ::usleep(1000);
    }
    m_reaped = true;
}

bool WarmParent::gone() const
{
    return m_gone;
}

bool WarmParent::receive(char (&data)[4], pid_t *sender, std::chrono::milliseconds within)
{
    *sender = 0;
    const auto limit = Clock::now() + within;
    for (;;) {
        pollfd ready[] = {{m_control, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
        const int polled = ::poll(ready, std::size(ready), int(std::max<qint64>(left.count(), 0)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0 || ready[1].revents || !ready[0].revents)
            return false;
        iovec payload{data, sizeof data};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr message = {};
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        ssize_t got = -1;
        while ((got = ::recvmsg(m_control, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 &&
               errno == EINTR) {
        }
        if (got < 0 && errno == EAGAIN)
            continue;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
                header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials = {};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                *sender = credentials.pid;
            }
        }
        return got == ssize_t(sizeof data) && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    }
}

void WarmParent::fail(std::chrono::milliseconds within)
{
    m_gone = true;
    if (!m_reaped) {
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
    }
    // Each helper it made says so before anything else, and holds this socket until then: the end
    // of the socket says that none is left to hear from.
    const auto limit = Clock::now() + within;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
        if (left <= 0ms)
            break;
        char answer[4];
        pid_t sender = 0;
        if (!receive(answer, &sender, left) && sender <= 0)
            break;
        if (sender != m_pid && isUnreapedChild(sender))
            discard(sender);
    }
    ::close(m_control);
    m_control = -1;
}

pid_t WarmParent::makeHelper(int input, int output, int errors)
{
    std::lock_guard lock(m_mutex);
    if (m_control < 0)
        return -1;
    if (!m_ready) {
        char ready[4];
        pid_t sender = 0;
        m_ready = receive(ready, &sender, readyWithin) && sender == m_pid &&
                  qFromLittleEndian<quint32>(ready) == protocol::warmReady;
        if (!m_ready) {
            fail(0ms);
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
    pid_t sender = 0;
    const bool answered = sent == 1 && receive(answer, &sender, m_answerWithin);
    const pid_t pid = answered ? pid_t(qFromLittleEndian<quint32>(answer)) : 0;
    // Only the helper itself may say its id: a new child of this process, not the warm parent.
    if (pid > 0 && pid == sender && pid != m_pid && isUnreapedChild(pid))
        return pid;
    if (sender > 0 && sender != m_pid && isUnreapedChild(sender))
        discard(sender);
    // Gone, stuck or lying: never asked again.
    fail(lateWithin);
    return -1;
}

} // namespace device
