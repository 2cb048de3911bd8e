// A stand-in for tovarindo-thumbnailer that answers each request as its picture's bytes tell it
// to, for the answers and ends no real helper gives:
//   "echo:" and bytes      answered as they are
//   "length:" and a number an answer's length, and nothing after it
//   "exit:" and a code     an end without an answer
//   "sleep", "spin"        no answer, idle or busy
//   "toil"                 no answer, busy in bursts: a fifth of a processor, never idle for long
//   "babble"               standard error written without end
//   "chatter:" and bytes   two megabytes written to standard error first (more than it keeps), then echoed
//   "early"                an answer before the rest of the request is read
//   "hush"                 standard error closed, then no answer
//   "wait:" path "|" bytes echoed once a byte can be read from the FIFO at that path
//   "declare:" n "|" rest  n bytes declared; with a grant, rest is taken as the picture, else none
//   "swell:" n "|" bytes   bytes echoed, then n megabytes taken and written while it waits for the next
//   "hog:" n "|" bytes     n megabytes taken and written, nothing declared, then bytes echoed
// Started with --warm, it is a warm parent of such helpers, as the real helper is; with
// TOVARINDO_STANDIN_WARM in its environment, a warm parent that misbehaves:
//   "silent"               never says it is ready
//   "own-pid"              answers each request with its own id, making nothing
//   "late:" ms             each helper says its id only that many milliseconds after it was made
// Compiled, so that a test's ceilings count none of an interpreter's start.
#include "ForkServer.h"
#include "FullIO.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

using thumbnailer::Read;
using thumbnailer::writeAll;

// The stand-in needs only whether every byte came.
bool readAll(int fd, char *data, size_t length)
{
    return thumbnailer::readAll(fd, data, length) == Read::whole;
}

std::uint32_t littleEndian(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

void answer(const std::string &data)
{
    const std::uint32_t n = std::uint32_t(data.size());
    const char length[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    writeAll(STDOUT_FILENO, length, 4);
    writeAll(STDOUT_FILENO, data.data(), data.size());
}

double processorSeconds()
{
    timespec now = {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

[[noreturn]] void forever()
{
    for (;;)
        ::pause();
}

// Declares `bytes` and waits for the grant.
std::uint64_t granted(std::uint64_t bytes)
{
    char message[12] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    for (int i = 0; i < 8; ++i)
        message[4 + i] = char(bytes >> (8 * i));
    writeAll(STDOUT_FILENO, message, sizeof message);
    char grant[8];
    if (!readAll(STDIN_FILENO, grant, sizeof grant))
        ::_exit(2);
    std::uint64_t given = 0;
    for (int i = 0; i < 8; ++i)
        given |= std::uint64_t(static_cast<unsigned char>(grant[i])) << (8 * i);
    return given;
}

int serve();

void putLittleEndian(std::uint32_t n, char *bytes)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(n >> (8 * i));
}

void sleepFor(long ms)
{
    const timespec rest{ms / 1000, (ms % 1000) * 1'000'000};
    ::nanosleep(&rest, nullptr);
}

// A warm parent as `mode` says it misbehaves; 0 at the end of its input, -1 in a helper it made.
int misbehavingWarmParent(const std::string &mode, int control)
{
    if (mode == "silent")
        forever();
    char said[4];
    putLittleEndian(0xFFFFFFFFu, said);
    ::send(control, said, sizeof said, MSG_NOSIGNAL);
    for (;;) {
        char byte = 0;
        iovec data{&byte, 1};
        int fds[3] = {-1, -1, -1};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof fds)];
        msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        if (::recvmsg(control, &message, MSG_CMSG_CLOEXEC) <= 0)
            return 0;
        if (cmsghdr *header = CMSG_FIRSTHDR(&message); header && header->cmsg_len == CMSG_LEN(sizeof fds))
            std::memcpy(fds, CMSG_DATA(header), sizeof fds);
        pid_t pid = 0;
        if (mode.compare(0, 5, "late:") == 0) {
            pid = pid_t(::syscall(SYS_clone, CLONE_PARENT, nullptr, nullptr, nullptr, nullptr));
            if (pid == 0) {
                sleepFor(std::atol(mode.c_str() + 5));
                putLittleEndian(std::uint32_t(::getpid()), said);
                if (::send(control, said, sizeof said, MSG_NOSIGNAL) != ssize_t(sizeof said))
                    ::_exit(3);
                for (int i = 0; i < 3; ++i)
                    ::dup2(fds[i], i);
                ::close_range(3, ~0u, 0);
                return -1;
            }
        }
        for (const int fd : fds)
            ::close(fd);
        if (mode == "own-pid") {
            putLittleEndian(std::uint32_t(::getpid()), said);
            ::send(control, said, sizeof said, MSG_NOSIGNAL);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    long parent = -1;
    bool warm = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--warm") == 0)
            warm = true;
        else if (std::strcmp(argv[i], "--parent") == 0 && i + 1 < argc)
            parent = std::strtol(argv[++i], nullptr, 10);
    }
    if (warm) {
        if (const char *mode = std::getenv("TOVARINDO_STANDIN_WARM")) {
            if (misbehavingWarmParent(mode, STDIN_FILENO) == 0)
                return 0;
        } else if (!thumbnailer::ForkServer::serve(STDIN_FILENO, pid_t(parent))) {
            return 0;
        }
    }
    return serve();
}

namespace {

int serve()
{
    // As the real helper: past the bounded size of its error file, writes fail.
    ::signal(SIGXFSZ, SIG_IGN);
    // The request's header: its length, then the side asked, the side shown and the flags.
    constexpr size_t header = 4 + 3 * 4;
    for (;;) {
        char start[header];
        if (!readAll(STDIN_FILENO, start, 4))
            return 0;
        const std::uint32_t length = littleEndian(start);
        if (length < header - 4 || !readAll(STDIN_FILENO, start + 4, header - 4))
            return 2;
        // Its mode comes first and is short; "early" reads no further.
        std::string picture(length - (header - 4), '\0');
        const size_t head = std::min<size_t>(picture.size(), 5);
        if (!readAll(STDIN_FILENO, picture.data(), head))
            return 2;
        if (picture.compare(0, 5, "early") == 0) {
            answer({});
            forever();
        }
        if (!readAll(STDIN_FILENO, picture.data() + head, picture.size() - head))
            return 2;
        for (;;) {
            const size_t colon = picture.find(':');
            if (picture.compare(0, colon, "declare") != 0 || colon == std::string::npos)
                break;
            const size_t bar = picture.find('|', colon);
            const std::uint64_t asked = std::strtoull(picture.c_str() + colon + 1, nullptr, 10);
            if (granted(asked) == 0) {
                picture.clear();
                break;
            }
            picture = bar == std::string::npos ? std::string() : picture.substr(bar + 1);
        }
        const size_t colon = picture.find(':');
        const std::string mode = picture.substr(0, colon);
        const std::string rest = colon == std::string::npos ? std::string() : picture.substr(colon + 1);
        if (mode == "echo") {
            answer(rest);
        } else if (mode == "length") {
            const std::uint32_t n = std::uint32_t(std::strtoul(rest.c_str(), nullptr, 10));
            const char bytes[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
            writeAll(STDOUT_FILENO, bytes, 4);
            forever();
        } else if (mode == "exit") {
            ::_exit(std::atoi(rest.c_str()));
        } else if (mode == "sleep") {
            forever();
        } else if (mode == "spin") {
            volatile unsigned long turns = 0;
            for (;;)
                turns = turns + 1;
        } else if (mode == "toil") {
            for (;;) {
                const double until = processorSeconds() + 0.002;
                while (processorSeconds() < until) {
                }
                const timespec rest{0, 8'000'000};
                ::nanosleep(&rest, nullptr);
            }
        } else if (mode == "babble") {
            const std::string chunk(1 << 16, 'x');
            for (;;)
                writeAll(STDERR_FILENO, chunk.data(), chunk.size());
        } else if (mode == "chatter") {
            const std::string chunk(1 << 16, 'x');
            for (int i = 0; i < 32; ++i)
                writeAll(STDERR_FILENO, chunk.data(), chunk.size());
            answer(rest);
        } else if (mode == "swell" || mode == "hog") {
            const size_t bar = rest.find('|');
            const std::string echoed = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
            if (mode == "swell")
                answer(echoed);
            const size_t bytes = size_t(std::strtoul(rest.c_str(), nullptr, 10)) << 20;
            static char *held = nullptr; // still reachable: no leak at its end
            held = static_cast<char *>(std::realloc(held, bytes));
            for (size_t at = 0; held && at < bytes; at += 4096)
                held[at] = 1;
            if (mode == "hog")
                answer(echoed);
        } else if (mode == "hush") {
            ::close(STDERR_FILENO);
            forever();
        } else if (mode == "wait") {
            const size_t bar = rest.find('|');
            const int fifo = ::open(rest.substr(0, bar).c_str(), O_RDONLY);
            char byte = 0;
            if (fifo < 0 || ::read(fifo, &byte, 1) != 1)
                return 5;
            ::close(fifo);
            answer(bar == std::string::npos ? std::string() : rest.substr(bar + 1));
        } else {
            answer({});
        }
    }
}

} // namespace
