#include "ForkServer.h"

#include "device/ThumbnailHelperProtocol.h"
#include "runtime/ProcFile.h"

#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace thumbnailer {

namespace {

namespace protocol = device::thumbnail_helper;

constexpr int streams = 3;

// The threads of this process, from /proc; 0 when unknown.
int threadCount()
{
    char text[1024];
    if (runtime::proc_file::read("/proc/self/stat", text, sizeof text) == 0)
        return 0;
    // Field 20: seventeen spaces past the one before the state (field 3).
    const char *field = runtime::proc_file::statFields(text);
    for (int i = 4; field && i <= 20; ++i)
        field = std::strchr(field + 1, ' ');
    return field ? std::atoi(field + 1) : 0;
}

// One request: a byte and the three descriptors; false at the end of the socket.
bool receive(int control, int fds[streams])
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * streams)];
    for (;;) {
        msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t n = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        int received = 0;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                if (received < streams)
                    fds[received++] = fd;
                else
                    ::close(fd);
            }
        }
        if (received == streams && !(message.msg_flags & MSG_CTRUNC))
            return true;
        // Not a request: whatever came with it is dropped, and the answer is none.
        for (int i = 0; i < received; ++i)
            ::close(fds[i]);
        const char none[4] = {};
        (void)!::send(control, none, sizeof none, MSG_NOSIGNAL);
    }
}

// In a helper just made: its streams in place and nothing else of the warm parent's.
void becomeHelper(const int fds[streams], pid_t application)
{
    for (int i = 0; i < streams; ++i) {
        if (::dup2(fds[i], i) != i)
            ::_exit(protocol::unreadableRequest);
    }
    if (::close_range(streams, ~0u, 0) != 0) {
        // A kernel without close_range: each descriptor the process may hold.
        rlimit limit = {};
        const int most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? int(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                             : 1 << 16;
        for (int fd = streams; fd < most; ++fd)
            ::close(fd);
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, protocol::helperName);
    // The death signal is not inherited; a parent gone before this line is seen below.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != application)
        ::_exit(protocol::parentGone);
}

} // namespace

bool ForkServer::serve(int control, pid_t application)
{
    // Ready: what a helper needs is loaded.
    char ready[4];
    qToLittleEndian<quint32>(protocol::warmReady, ready);
    if (::send(control, ready, sizeof ready, MSG_NOSIGNAL) != ssize_t(sizeof ready))
        return false;
    int fds[streams] = {-1, -1, -1};
    while (receive(control, fds)) {
        pid_t pid = 0;
        if (threadCount() == 1) {
            // As fork() without its handlers; the exit signal is this process's (SIGCHLD), sent to
            // the application.
            pid = pid_t(::syscall(SYS_clone, CLONE_PARENT, nullptr, nullptr, nullptr, nullptr));
            if (pid == 0) {
                // The helper answers with its own id, first of all: the application then knows
                // every helper made, and reaps each, even one whose answer comes after it gave up
                // on this process.
                char answer[4];
                qToLittleEndian<quint32>(quint32(::getpid()), answer);
                if (::send(control, answer, sizeof answer, MSG_NOSIGNAL) != ssize_t(sizeof answer))
                    ::_exit(protocol::parentGone);
                becomeHelper(fds, application);
                return true;
            }
        }
        for (const int fd : fds)
            ::close(fd);
        if (pid > 0)
            continue;
        const char none[4] = {};
        if (::send(control, none, sizeof none, MSG_NOSIGNAL) != ssize_t(sizeof none))
            break;
    }
    return false;
}

} // namespace thumbnailer
