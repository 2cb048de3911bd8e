// The thumbnail helper's confinement, in processes forked from the test and confined as the helper
// confines itself: each case runs in a child of its own, which reports the errno of what it tried.
#include "Confinement.h"

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// 0 where `done` (a call's result) succeeded, else the errno it failed with.
int errorOf(long done)
{
    return done < 0 ? errno : 0;
}

// The errno `attempt` ends with in a child confined after `before` ran: the child's exit code.
// -1 where the child did not exit (a signal killed it) or could not be started.
int inConfinedChild(const std::function<int()> &attempt, const std::function<void()> &before = {})
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (before)
            before();
        if (!thumbnailer::confine())
            ::_exit(255);
        ::_exit(attempt());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::atomic<int> raised = 0;

} // namespace

TEST(Confinement, AConfinedProcessDecodesButReachesNothingOutsideItself)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string dir = folder.path().toStdString();
    const std::string existing = dir + "/existing", created = dir + "/created", moved = dir + "/moved";
    {
        const int fd = ::open(existing.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "picture", 7), 7);
        ::close(fd);
    }
    const pid_t parent = ::getpid();

    const struct
    {
        const char *what;
        std::function<int()> attempt;
        int error; // what it ends with: 0 where it works
    } cases[] = {
        // Nothing outside the process.
        {"fork", [] { return errorOf(::fork()); }, EPERM},
        {"vfork", [] { return errorOf(::syscall(SYS_vfork)); }, EPERM},
        {"vfork, as posix_spawn makes it",
         [] { return errorOf(::syscall(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0)); }, EPERM},
        {"clone3, whose flags no filter reads", [] { return errorOf(::syscall(SYS_clone3, nullptr, 0)); },
         ENOSYS},
        {"run a program",
         [] {
             char *const argv[] = {const_cast<char *>("true"), nullptr};
             return errorOf(::execve("/bin/true", argv, environ));
         },
         EPERM},
        {"a socket", [] { return errorOf(::socket(AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
        {"a pair of sockets",
         [] {
             int fds[2];
             return errorOf(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
         },
         EPERM},
        {"a file opened for writing", [&] { return errorOf(::open(existing.c_str(), O_WRONLY)); }, EPERM},
        {"a file opened for reading and writing", [&] { return errorOf(::open(existing.c_str(), O_RDWR)); },
         EPERM},
        {"a file opened to append",
         [&] { return errorOf(::openat(AT_FDCWD, existing.c_str(), O_RDONLY | O_APPEND)); }, EPERM},
        {"a file truncated as it opens",
         [&] { return errorOf(::open(existing.c_str(), O_RDONLY | O_TRUNC)); }, EPERM},
        {"a file created", [&] { return errorOf(::open(created.c_str(), O_RDONLY | O_CREAT, 0600)); }, EPERM},
        {"a file created with creat", [&] { return errorOf(::creat(created.c_str(), 0600)); }, EPERM},
        {"a file truncated by its path", [&] { return errorOf(::truncate(existing.c_str(), 0)); }, EPERM},
        {"a folder made", [&] { return errorOf(::mkdir(created.c_str(), 0700)); }, EPERM},
        {"a file removed", [&] { return errorOf(::unlink(existing.c_str())); }, EPERM},
        {"a file renamed", [&] { return errorOf(::rename(existing.c_str(), moved.c_str())); }, EPERM},
        {"a link made", [&] { return errorOf(::link(existing.c_str(), created.c_str())); }, EPERM},
        {"a symbolic link made", [&] { return errorOf(::symlink(existing.c_str(), created.c_str())); },
         EPERM},
        {"a file's mode changed", [&] { return errorOf(::chmod(existing.c_str(), 0777)); }, EPERM},
        {"the parent signalled", [=] { return errorOf(::kill(parent, 0)); }, EPERM},
        {"the process group signalled", [] { return errorOf(::kill(0, 0)); }, EPERM},
        {"every process signalled", [] { return errorOf(::kill(-1, 0)); }, EPERM},
        {"the parent's thread signalled", [=] { return errorOf(::syscall(SYS_tgkill, parent, parent, 0)); },
         EPERM},
        {"the parent's memory read",
         [=] {
             char byte = 0, into = 0;
             const iovec local{&into, 1}, remote{&byte, 1};
             return errorOf(::process_vm_readv(parent, &local, 1, &remote, 1, 0));
         },
         EPERM},

        // What decoding needs.
        {"a file read",
         [&] {
             char bytes[7] = {};
             const int fd = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
             return fd < 0 ? errno : ::read(fd, bytes, sizeof bytes) == 7 ? 0 : EIO;
         },
         0},
        {"memory mapped",
         [] {
             void *pages =
                 ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return pages == MAP_FAILED ? errno : ::munmap(pages, 1 << 20) == 0 ? 0 : errno;
         },
         0},
        {"a thread started and joined",
         [] {
             std::atomic<int> ran = 0;
             std::thread([&ran] { ran = 1; }).join();
             return ran == 1 ? 0 : EIO;
         },
         0},
        {"a signal raised at itself",
         [] {
             ::signal(SIGUSR1, [](int) { raised = 1; });
             return ::raise(SIGUSR1) == 0 && raised == 1 ? 0 : EIO;
         },
         0},
        {"itself signalled by its id", [] { return errorOf(::kill(::getpid(), 0)); }, 0},
        {"a file in memory", [] { return errorOf(::memfd_create("picture", MFD_CLOEXEC)); }, 0},
    };
    for (const auto &test : cases)
        EXPECT_EQ(inConfinedChild(test.attempt), test.error) << test.what;

    // Nothing it tried reached the files.
    struct stat status = {};
    EXPECT_EQ(::stat(existing.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 7);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_NE(::access(created.c_str(), F_OK), 0);
    EXPECT_NE(::access(moved.c_str(), F_OK), 0);
}

TEST(Confinement, AThreadStartedBeforeIsConfinedToo)
{
    // As Qt's pool thread in the helper: started before, asked after.
    EXPECT_EQ(inConfinedChild([] {
                  int error = -1;
                  std::thread([&error] { error = errorOf(::socket(AF_UNIX, SOCK_STREAM, 0)); }).join();
                  return error;
              }),
              EPERM);
    std::atomic<int> error = -1;
    std::atomic<bool> confined = false;
    std::thread waiting;
    EXPECT_EQ(inConfinedChild(
                  [&] {
                      confined = true;
                      waiting.join();
                      return error.load();
                  },
                  [&] {
                      waiting = std::thread([&] {
                          while (!confined)
                              std::this_thread::yield();
                          error = errorOf(::socket(AF_UNIX, SOCK_STREAM, 0));
                      });
                  }),
              EPERM);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Allowed under the sanitizers, whose leak check traces the process as it exits.
TEST(Confinement, AConfinedProcessTracesNothing)
{
    const pid_t parent = ::getpid();
    EXPECT_EQ(inConfinedChild([=] { return errorOf(::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr)); }),
              EPERM);
}
#endif
