#include "HeifChild.h"

#include "heif/HeifHelperProtocol.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace apple {

namespace protocol = heif_helper;

namespace {

using Clock = std::chrono::steady_clock;

// How often a working process's memory and processor time are read: memory is seldom taken
// faster than a few gigabytes a second, so a process passes its ceiling by some megabytes at most.
constexpr std::chrono::milliseconds sampleEvery{4};
// The size asked for the pipe that carries pictures: Linux's usual most for a user.
constexpr int largePipe = 1 << 20;
// How much of a picture's standard error is kept for the log.
constexpr qsizetype keptOutput = 4096;

struct Usage
{
    qint64 resident = 0; // bytes
    std::chrono::milliseconds processor{0};
    bool known = false;
};

// What the process holds and has used, from /proc/PID/stat; read every few milliseconds, so
// without allocating.
Usage usageOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return {};
    text[n] = '\0';
    // The name in parentheses may hold anything; the fields follow its last ')', from the state
    // (field 3): user and system time are fields 14 and 15, resident pages field 24.
    const char *fields = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    long long resident = 0;
    if (!fields ||
        std::sscanf(
            fields + 1,
            " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %*u %*u %lld",
            &user, &system, &resident) != 3)
        return {};
    static const long tick = ::sysconf(_SC_CLK_TCK);
    static const long page = ::sysconf(_SC_PAGESIZE);
    return {resident * page, std::chrono::milliseconds(qint64(user + system) * 1000 / tick), true};
}

// A descriptor at 3 or above, so that moving it to 0, 1 or 2 in the child never finds it there.
int aboveStandard(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

bool makePipe(int ends[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    ends[0] = aboveStandard(ends[0]);
    ends[1] = aboveStandard(ends[1]);
    return ends[0] >= 0 && ends[1] >= 0;
}

void closeAll(std::initializer_list<int> fds)
{
    for (const int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

// A JPEG whose sides are at most `maxSide`, as its header says.
bool isThumbnail(const QByteArray &jpeg, int maxSide)
{
    if (!jpeg.startsWith("\xFF\xD8\xFF"))
        return false;
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    const QSize size = reader.size();
    return size.isValid() && !size.isEmpty() && size.width() <= maxSide && size.height() <= maxSide;
}

} // namespace

std::unique_ptr<HeifChild> HeifChild::start(const QString &helper, Ceilings ceilings, int stopFd,
                                            OutputSink sink, QString *reason)
{
    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1};
    if (!makePipe(input) || !makePipe(output) || !makePipe(errors)) {
        const int error = errno;
        closeAll({input[0], input[1], output[0], output[1], errors[0], errors[1]});
        *reason = QString::fromLocal8Bit(std::strerror(error));
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    // Nothing of the application's beyond the three pipes: not its device connections, not its
    // files, whatever flags they were opened with.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attributes, &mask);
    sigfillset(&mask);
    posix_spawnattr_setsigdefault(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray program = QFile::encodeName(helper);
    const QByteArray parent = QByteArray::number(::getpid());
    // The process's own limit comes a second after the application's, which ends it first.
    const QByteArray seconds =
        QByteArray::number(qint64(std::chrono::ceil<std::chrono::seconds>(ceilings.processor).count()) + 1);
    char *arguments[] = {
        const_cast<char *>(program.constData()), const_cast<char *>(protocol::parentArgument),
        const_cast<char *>(parent.constData()),  const_cast<char *>(protocol::processorArgument),
        const_cast<char *>(seconds.constData()), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.constData(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeAll({input[0], output[1], errors[1]});
    if (error != 0) {
        closeAll({input[1], output[0], errors[0]});
        *reason = QString::fromLocal8Bit(std::strerror(error));
        return nullptr;
    }
    for (const int fd : {input[1], output[0], errors[0]})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A picture of megabytes crosses in a few writes rather than dozens (the system may allow less).
    ::fcntl(input[1], F_SETPIPE_SZ, largePipe);
    return std::unique_ptr<HeifChild>(
        new HeifChild(pid, input[1], output[0], errors[0], ceilings, stopFd, std::move(sink)));
}

HeifChild::HeifChild(pid_t pid, int input, int output, int errors, Ceilings ceilings, int stopFd,
                     OutputSink sink)
    : m_pid(pid), m_input(input), m_output(output), m_errors(errors), m_ceilings(ceilings), m_stopFd(stopFd),
      m_sink(std::move(sink))
{}

HeifChild::~HeifChild()
{
    kill();
    closeAll({m_input, m_output, m_errors});
}

void HeifChild::kill()
{
    if (m_reaped)
        return;
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}

void HeifChild::drainErrors(QByteArray &tail)
{
    // A pipe's worth at a time: a process that writes without end must not keep this thread from
    // its deadlines.
    char chunk[16384];
    for (int reads = 0; reads < 4; ++reads) {
        const ssize_t n = ::read(m_errors, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const QByteArrayView text(chunk, n);
        if (m_sink)
            m_sink(text);
        tail += text;
        if (tail.size() > keptOutput)
            tail.remove(0, tail.size() - keptOutput);
    }
}

HeifChild::Outcome HeifChild::ended()
{
    // Its output closed: it is ending, or ended. One that lingers is ended here.
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(500);
    while (!m_reaped) {
        const pid_t got = ::waitpid(m_pid, &m_status, WNOHANG);
        if (got == m_pid)
            m_reaped = true;
        else if ((got < 0 && errno != EINTR) || Clock::now() >= limit)
            kill();
        else
            ::usleep(1000);
    }
    Outcome outcome;
    if (WIFSIGNALED(m_status)) {
        outcome.code = WTERMSIG(m_status);
        outcome.ending = outcome.code == SIGXCPU ? Ending::processor : Ending::signal;
    } else {
        outcome.ending = Ending::exited;
        outcome.code = WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    return outcome;
}

HeifChild::Outcome HeifChild::decode(const QByteArray &bytes, int maxSide)
{
    QByteArray tail;
    const auto finish = [&](Outcome outcome) {
        if (outcome.ending != Ending::answered)
            kill();
        drainErrors(tail);
        outcome.output = tail;
        return outcome;
    };
    const auto endAs = [&finish](Ending ending, int code = 0) {
        Outcome outcome;
        outcome.ending = ending;
        outcome.code = code;
        return finish(std::move(outcome));
    };
    if (m_reaped)
        return endAs(Ending::exited, -1);
    // More than the helper takes: no picture of a phone is read whole at that size.
    if (bytes.size() > qsizetype(protocol::largestRequest - protocol::sideSize))
        return endAs(Ending::answered);

    char header[protocol::lengthSize + protocol::sideSize];
    qToLittleEndian<quint32>(quint32(protocol::sideSize + bytes.size()), header);
    qToLittleEndian<quint32>(quint32(maxSide), header + protocol::lengthSize);
    const struct
    {
        const char *data;
        qsizetype size;
    } pieces[] = {{header, qsizetype(sizeof header)}, {bytes.constData(), bytes.size()}};
    size_t piece = 0;
    qsizetype written = 0;

    char answerHeader[protocol::lengthSize];
    qsizetype headerRead = 0;
    QByteArray answer;
    qsizetype answerRead = 0;
    bool answerSized = false;

    const Usage start = usageOf(m_pid);
    const Clock::time_point deadline = Clock::now() + m_ceilings.wall;
    Clock::time_point nextSample = Clock::now() + sampleEvery;
    for (;;) {
        const bool writing = piece < std::size(pieces);
        pollfd fds[] = {{m_output, POLLIN, 0},
                        {m_errors, POLLIN, 0},
                        {m_stopFd, POLLIN, 0},
                        {writing ? m_input : -1, POLLOUT, 0}};
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return endAs(Ending::wall);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, nextSample) - now);
        if (::poll(fds, std::size(fds), int(std::max<qint64>(wait.count(), 0))) < 0 && errno != EINTR)
            return endAs(Ending::exited, -1);

        if (fds[2].revents)
            return endAs(Ending::stopped);
        if (fds[1].revents)
            drainErrors(tail);
        if (writing && fds[3].revents) {
            // The picture's pages are lent to the pipe, not copied into it: the bytes stay as they
            // are until the helper has read them, or the pipe is gone.
            iovec rest{const_cast<char *>(pieces[piece].data) + written,
                       size_t(pieces[piece].size - written)};
            const ssize_t n = ::vmsplice(m_input, &rest, 1, SPLICE_F_NONBLOCK);
            if (n > 0) {
                written += n;
                if (written == pieces[piece].size) {
                    ++piece;
                    written = 0;
                }
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // It stopped reading: it is ending, which its output will tell.
                piece = std::size(pieces);
            }
        }
        if (fds[0].revents) {
            char *into = answerSized ? answer.data() + answerRead : answerHeader + headerRead;
            const qsizetype wanted =
                answerSized ? answer.size() - answerRead : qsizetype(sizeof answerHeader) - headerRead;
            const ssize_t n = ::read(m_output, into, size_t(wanted));
            if (n == 0)
                return finish(ended());
            if (n > 0) {
                if (writing) // an answer before the whole request is no answer to it
                    return endAs(Ending::malformed);
                if (!answerSized) {
                    headerRead += n;
                    if (headerRead == qsizetype(sizeof answerHeader)) {
                        const quint32 length = qFromLittleEndian<quint32>(answerHeader);
                        if (length > protocol::largestAnswer)
                            return endAs(Ending::malformed);
                        answer.resize(qsizetype(length));
                        answerSized = true;
                    }
                } else {
                    answerRead += n;
                }
                if (answerSized && answerRead == answer.size()) {
                    if (!answer.isEmpty() && !isThumbnail(answer, maxSide))
                        return endAs(Ending::malformed);
                    ++m_served;
                    Outcome answered;
                    answered.ending = Ending::answered;
                    if (!answer.isEmpty())
                        answered.jpeg = answer;
                    return finish(std::move(answered));
                }
            }
        }

        if (Clock::now() >= nextSample) {
            nextSample = Clock::now() + sampleEvery;
            const Usage now = usageOf(m_pid);
            if (now.known && start.known) {
                if (now.resident - start.resident > m_ceilings.memory)
                    return endAs(Ending::memory);
                if (now.processor - start.processor > m_ceilings.processor)
                    return endAs(Ending::processor);
            }
        }
    }
}

} // namespace apple
