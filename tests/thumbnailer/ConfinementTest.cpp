// The thumbnail helper's confinement, in processes forked from the test and confined as the helper
// confines itself: each case runs in a child of its own, which reports the errno of what it tried.
#include "Confinement.h"

#include "PhotoFixtures.h"
#include "PictureDecoder.h"

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sched.h>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

// 0 where `done` (a call's result) succeeded, else the errno it failed with.
int errorOf(long done)
{
    return done < 0 ? errno : 0;
}

int exitCodeOf(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The errno `attempt` ends with in a child confined after `before` ran: the child's exit code.
// -1 where the child did not exit (a signal killed it) or could not be started. `prepared`: the
// filter is compiled in the child, which is then copied, as the warm parent does, and the copy
// confined.
int inConfinedChild(const std::function<int()> &attempt, const std::function<void()> &before = {},
                    bool prepared = false)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (before)
            before();
        if (prepared) {
            if (!thumbnailer::prepareConfinement())
                ::_exit(253);
            const pid_t copy = ::fork();
            if (copy < 0)
                ::_exit(252);
            if (copy > 0)
                ::_exit(exitCodeOf(copy));
        }
        if (!thumbnailer::confine())
            ::_exit(255);
        ::_exit(attempt());
    }
    return exitCodeOf(child);
}

std::atomic<int> raised = 0;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The hard processor limit of a confined child, in seconds.
constexpr rlim_t processorLimit = 1000;

// An AVIF of `width` × `height` through libheif's AV1 encoder.
QByteArray avif(int width, int height)
{
    heif_context *context = heif_context_alloc();
    heif_image *image = photo_fixtures::heifImageOf(width, height, [](int x, int y) { return x + y; });
    heif_encoder *encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_AV1, &encoder);
    if (encoder) {
        heif_encoder_set_parameter(encoder, "speed", "9");
        heif_context_encode_image(context, image, encoder, nullptr, nullptr);
        heif_encoder_release(encoder);
    }
    heif_image_release(image);
    return encoder ? photo_fixtures::writtenAndFreed(context) : (heif_context_free(context), QByteArray());
}

} // namespace

TEST(Confinement, AConfinedProcessReachesNothingOutsideItself)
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
    const std::string parentMemory = "/proc/" + std::to_string(parent) + "/mem";
    // What the child asks of its parent would change nothing, were it allowed: the same limit, the
    // same priority and policy.
    rlimit parentCore = {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &parentCore), 0);
    errno = 0;
    const int parentNice = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // A descriptor of its own, as the helper's pipes.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);

    const struct
    {
        const char *what;
        std::function<int()> attempt;
        int error; // what it ends with: 0 where it works
    } cases[] = {
        // No process, program or socket.
        {"fork", [] { return errorOf(::fork()); }, EPERM},
        {"vfork", [] { return errorOf(::syscall(SYS_vfork)); }, EPERM},
        {"vfork, as posix_spawn makes it",
         [] { return errorOf(::syscall(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0)); }, EPERM},
        {"a process sharing nothing", [] { return errorOf(::syscall(SYS_clone, SIGCHLD, 0)); }, EPERM},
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

        // No file opened, for reading neither (the sanitizers read /proc as the process exits).
        {"a file opened for reading", [&] { return errorOf(::open(existing.c_str(), O_RDONLY)); },
         sanitized ? 0 : EPERM},
        {"the parent's memory opened for reading",
         [&] { return errorOf(::open(parentMemory.c_str(), O_RDONLY)); }, sanitized ? 0 : EPERM},
        {"a file opened for writing", [&] { return errorOf(::open(existing.c_str(), O_WRONLY)); }, EPERM},
        {"a file opened to append",
         [&] { return errorOf(::openat(AT_FDCWD, existing.c_str(), O_RDONLY | O_APPEND)); }, EPERM},
        {"a file created", [&] { return errorOf(::open(created.c_str(), O_RDONLY | O_CREAT, 0600)); }, EPERM},
        {"a file opened by openat2, whose flags no filter reads",
         [&] {
             open_how how = {};
             how.flags = O_RDONLY;
             return errorOf(::syscall(SYS_openat2, AT_FDCWD, existing.c_str(), &how, sizeof how));
         },
         EPERM},
        {"a file truncated by its path", [&] { return errorOf(::truncate(existing.c_str(), 0)); }, EPERM},
        {"a folder made", [&] { return errorOf(::mkdir(created.c_str(), 0700)); }, EPERM},
        {"a file removed", [&] { return errorOf(::unlink(existing.c_str())); }, EPERM},
        {"a file renamed", [&] { return errorOf(::rename(existing.c_str(), moved.c_str())); }, EPERM},
        {"a file's mode changed", [&] { return errorOf(::chmod(existing.c_str(), 0777)); }, EPERM},

        // No memory the owner would not see once the process ends.
        {"a file in memory", [] { return errorOf(::memfd_create("picture", MFD_CLOEXEC)); }, EPERM},
        {"SysV shared memory", [] { return errorOf(::shmget(IPC_PRIVATE, 1 << 20, IPC_CREAT | 0600)); },
         EPERM},

        // No signal to another process, by any way.
        {"the parent signalled", [=] { return errorOf(::kill(parent, 0)); }, EPERM},
        {"the process group signalled", [] { return errorOf(::kill(0, 0)); }, EPERM},
        {"every process signalled", [] { return errorOf(::kill(-1, 0)); }, EPERM},
        {"the parent's thread signalled", [=] { return errorOf(::syscall(SYS_tgkill, parent, parent, 0)); },
         EPERM},
        {"a thread of any process signalled", [=] { return errorOf(::syscall(SYS_tkill, parent, 0)); },
         EPERM},
        {"its pipe's owner set", [&] { return errorOf(::fcntl(pipe[0], F_SETOWN, parent)); }, EPERM},
        {"its pipe's signal set", [&] { return errorOf(::fcntl(pipe[0], F_SETSIG, SIGKILL)); }, EPERM},
        {"its pipe made to signal", [&] { return errorOf(::fcntl(pipe[0], F_SETFL, O_ASYNC)); }, EPERM},

        // Nothing of another process changed or read.
        {"the parent's limit set",
         [&] { return errorOf(::prlimit(parent, RLIMIT_CORE, &parentCore, nullptr)); }, EPERM},
        {"the parent's limit read", [&] { return errorOf(::prlimit(parent, RLIMIT_CORE, nullptr, nullptr)); },
         EPERM},
        {"the parent's priority set",
         [&] { return errorOf(::setpriority(PRIO_PROCESS, parent, parentNice)); }, EPERM},
        {"the parent's scheduling set",
         [&] {
             const sched_param none = {};
             return errorOf(::sched_setscheduler(parent, SCHED_OTHER, &none));
         },
         EPERM},
        {"the parent's memory read",
         [=] {
             char byte = 0, into = 0;
             const iovec local{&into, 1}, remote{&byte, 1};
             return errorOf(::process_vm_readv(parent, &local, 1, &remote, 1, 0));
         },
         EPERM},

        // Nothing that would outlive its parent or undo its limits.
        {"the parent-death signal undone", [] { return errorOf(::prctl(PR_SET_PDEATHSIG, 0)); }, EPERM},
        {"made undumpable", [] { return errorOf(::prctl(PR_SET_DUMPABLE, 0)); }, EPERM},
        {"its processor limit raised past the hard one",
         [] {
             const rlimit more = {2 * processorLimit, 2 * processorLimit};
             return errorOf(::setrlimit(RLIMIT_CPU, &more));
         },
         EPERM},
        {"its processor limit raised past the hard one by its id",
         [] {
             const rlimit more = {2 * processorLimit, 2 * processorLimit};
             return errorOf(::prlimit(::getpid(), RLIMIT_CPU, &more, nullptr));
         },
         EPERM},

        // What a helper needs.
        {"its pipe written and read",
         [&] {
             char byte = 0;
             return ::write(pipe[1], "x", 1) == 1 && ::read(pipe[0], &byte, 1) == 1 && byte == 'x' ? 0 : EIO;
         },
         0},
        {"memory mapped, grown and given back",
         [] {
             void *pages =
                 ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (pages == MAP_FAILED)
                 return errno;
             pages = ::mremap(pages, 1 << 20, 4 << 20, MREMAP_MAYMOVE);
             return pages == MAP_FAILED ? errno : ::munmap(pages, 4 << 20) == 0 ? 0 : errno;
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
        {"its processor limit lowered, then raised within the hard one",
         [] {
             const rlimit less = {processorLimit / 2, processorLimit},
                          again = {processorLimit, processorLimit};
             return errorOf(::setrlimit(RLIMIT_CPU, &less) == 0 ? ::prlimit(0, RLIMIT_CPU, &again, nullptr)
                                                                : -1);
         },
         0},
        {"its own limit read by its id",
         [] { return errorOf(::prlimit(::getpid(), RLIMIT_CPU, nullptr, nullptr)); }, 0},
        {"its usage read",
         [] {
             rusage usage = {};
             return errorOf(::getrusage(RUSAGE_SELF, &usage));
         },
         0},
        {"the time read and a sleep",
         [] {
             timespec now = {}, nap = {0, 1000};
             return errorOf(::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) == 0
                                ? ::clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr)
                                : -1);
         },
         0},
    };
    // The hard processor limit, as the helper sets it before it confines itself.
    const auto limited = [] {
        const rlimit limit = {processorLimit, processorLimit};
        if (::setrlimit(RLIMIT_CPU, &limit) != 0)
            ::_exit(254);
    };
    // Compiled by the confined process itself, and by the process it is a copy of.
    for (const bool prepared : {false, true}) {
        for (const auto &test : cases)
            EXPECT_EQ(inConfinedChild(test.attempt, limited, prepared), test.error)
                << test.what << (prepared ? ", compiled before it was copied" : "");
    }
    ::close(pipe[0]);
    ::close(pipe[1]);

    // Nothing it tried reached the files.
    struct stat status = {};
    EXPECT_EQ(::stat(existing.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 7);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_NE(::access(created.c_str(), F_OK), 0);
    EXPECT_NE(::access(moved.c_str(), F_OK), 0);
}

TEST(Confinement, AConfinedProcessStillDecodesPicturesOfEveryFormat)
{
    using namespace photo_fixtures;
    const QByteArray tile = heic(64, 64);
    const struct
    {
        const char *what;
        QByteArray bytes;
        QSize size;
        bool embeddedOnly = false;
    } rows[] = {
        {"a JPEG", encode(filled(300, 150), "JPEG"), {300, 150}},
        {"a progressive JPEG", written(filled(300, 150), "jpeg", -1, true), {300, 150}},
        {"the Exif thumbnail of a JPEG's start",
         jpegWithExif(filled(640, 480), exifBlock("Phone", 6, encode(filled(160, 120), "JPEG")))
             .left(0x10000),
         {120, 160},
         true},
        {"a PNG", encode(filled(200, 100), "PNG"), {200, 100}},
        {"a GIF", gif(filled(200, 100)), {200, 100}},
        {"a TIFF", written(filled(200, 100), "tiff"), {200, 100}},
        {"a WebP", written(filled(200, 100), "webp"), {200, 100}},
        // libheif decodes on threads of its own.
        {"a HEIC", heic(320, 240), {320, 240}},
        {"a HEIC grid", heicGrid(tile, {128, 128}, {128, 128}, 2, 2), {128, 128}},
        {"an AVIF", avif(320, 240), {320, 240}},
    };
    for (const auto &row : rows) {
        ASSERT_FALSE(row.bytes.isEmpty()) << row.what;
        EXPECT_EQ(inConfinedChild(
                      [&] {
                          const QImage image = thumbnailer::PictureDecoder::thumbnail(
                              row.bytes, {360, 160, row.embeddedOnly}, [](qint64) { return true; });
                          return image.size() == row.size ? 0 : EIO;
                      },
                      // As a helper started as a program: what decoding loads, loaded before.
                      [] {
                          thumbnailer::PictureDecoder::warmUp();
                          thumbnailer::PictureDecoder::keepPoolThread();
                      }),
                  0)
            << row.what;
    }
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
