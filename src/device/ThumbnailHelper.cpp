#include "ThumbnailHelper.h"

#include "HelperProgram.h"
#include "ThumbnailHelperProtocol.h"
#include "WarmParent.h"
#include "runtime/ProcFile.h"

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
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace device {

namespace protocol = thumbnail_helper;

namespace {

using Clock = std::chrono::steady_clock;

// How often a working process's memory and processor time are read: often enough that a process
// passes its memory ceiling by some tens of megabytes at most, seldom enough that watching costs
// a fraction of a percent of a processor.
constexpr std::chrono::milliseconds sampleEvery{20};
// The size asked for the pipe that carries pictures: Linux's usual most for a user.
constexpr int largePipe = 1 << 20;
// How much of a picture's standard error is kept for the log.
constexpr qsizetype keptOutput = 4096;
// Beyond its grant, what a picture may add to a helper's resident memory: code paged in, stacks,
// the sampling's lag. The helper holds itself to the grant; this holds a helper that lifted its own
// limit. Under the sanitizers, which hold no picture to its grant, the memory ceiling alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool grantsHeld = false;
#else
constexpr bool grantsHeld = true;
#endif
constexpr qint64 beyondGrant = 64ll << 20;

// SIGPIPE blocked in the calling thread while it lives: writing to a helper that has gone fails
// with EPIPE, and the signal that comes with it is taken before the thread's mask is restored.
class NoBrokenPipeSignal
{
public:
    NoBrokenPipeSignal()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~NoBrokenPipeSignal()
    {
        if (sigismember(&m_before, SIGPIPE))
            return;
        const timespec now = {0, 0};
        while (sigtimedwait(&m_pipe, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    NoBrokenPipeSignal(const NoBrokenPipeSignal &) = delete;
    NoBrokenPipeSignal &operator=(const NoBrokenPipeSignal &) = delete;

private:
    sigset_t m_pipe, m_before;
};

// The helpers of this process not reaped yet: a warm parent's answer that names one of them is
// no new helper.
std::mutex livingMutex;
std::set<pid_t> living;

bool isLiving(pid_t pid)
{
    std::lock_guard lock(livingMutex);
    return living.contains(pid);
}

struct Usage
{
    qint64 resident = 0; // bytes
    std::chrono::milliseconds processor{0};
    bool known = false;
};

// What the process holds and has used, from /proc/PID/stat; read while a picture is decoded, so
// without allocating.
Usage usageOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    char text[1024];
    if (runtime::proc_file::read(path, text, sizeof text) == 0)
        return {};
    // The fields after the name, from the state (field 3): user and system time are fields 14 and
    // 15, resident pages field 24.
    const char *fields = runtime::proc_file::statFields(text);
    unsigned long long user = 0, system = 0;
    long long resident = 0;
    if (!fields ||
        std::sscanf(
            fields,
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
    if (fd < 0 || fd > STDERR_FILENO)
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

// A helper's standard streams: the ends it gets, and the application's.
struct Streams
{
    int input[2] = {-1, -1}, output[2] = {-1, -1};
    // Its standard error is a file, not a pipe: a process that writes without end never makes the
    // application read without end, and one that closes it leaves nothing to watch.
    int errors = -1;

    // 0, or the error.
    int make()
    {
        if (!makePipe(input) || !makePipe(output) ||
            (errors = aboveStandard(::memfd_create("tovarindo-thumbnailer errors", MFD_CLOEXEC))) < 0 ||
            ::fcntl(errors, F_SETFL, O_APPEND) != 0) {
            const int error = errno;
            close();
            return error;
        }
        return 0;
    }
    void close()
    {
        closeAll({input[0], input[1], output[0], output[1], errors});
        *this = {};
    }
};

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

int ThumbnailHelper::processorSeconds(const Ceilings &ceilings)
{
    return int(std::chrono::ceil<std::chrono::seconds>(ceilings.processor).count()) + 1;
}

std::unique_ptr<ThumbnailHelper> ThumbnailHelper::start(const QString &helper, Ceilings ceilings, int stopFd,
                                                        OutputSink sink, QString *reason, WarmParent *warm)
{
    Streams streams;
    if (const int error = streams.make(); error != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(error));
        return nullptr;
    }
    pid_t pid = -1;
    if (warm) {
        pid = warm->makeHelper(streams.input[0], streams.output[1], streams.errors);
        if (pid > 0 && isLiving(pid))
            pid = -1;
        // A copy the warm parent made too late may hold these: the program gets streams of its own.
        if (pid <= 0) {
            streams.close();
            pollfd stop{stopFd, POLLIN, 0};
            if (::poll(&stop, 1, 0) > 0)
                return nullptr; // the owner is ending: nothing to start

            if (const int error = streams.make(); error != 0) {
                *reason = QString::fromLocal8Bit(std::strerror(error));
                return nullptr;
            }
        }
    }
    if (pid > 0) {
        // It makes its own group too; whichever comes first, the group exists before it is killed.
        ::setpgid(pid, pid);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, streams.input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, streams.output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, streams.errors, STDERR_FILENO);
        // Nothing of the application's beyond these three: not its device connections, not its
        // files, whatever flags they were opened with.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        const int error = spawnHelperProgram(helper, processorSeconds(ceilings), false, &actions, &pid);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            streams.close();
            *reason = QString::fromLocal8Bit(std::strerror(error));
            return nullptr;
        }
    }
    {
        std::lock_guard lock(livingMutex);
        living.insert(pid);
    }
    const int input = streams.input[1], output = streams.output[0], errors = streams.errors;
    closeAll({streams.input[0], streams.output[1]});
    // Its error file grows no larger than this, whatever the process does: set before it is sent
    // anything.
    const rlimit largestOutput = {rlim_t(protocol::largestOutput), rlim_t(protocol::largestOutput)};
    ::prlimit(pid, RLIMIT_FSIZE, &largestOutput, nullptr);
    for (const int fd : {input, output})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A picture of megabytes crosses in a few writes rather than dozens (the system may allow less).
    ::fcntl(input, F_SETPIPE_SZ, largePipe);
    return std::unique_ptr<ThumbnailHelper>(
        new ThumbnailHelper(pid, input, output, errors, ceilings, stopFd, std::move(sink)));
}

ThumbnailHelper::ThumbnailHelper(pid_t pid, int input, int output, int errors, Ceilings ceilings, int stopFd,
                                 OutputSink sink)
    : m_pid(pid), m_input(input), m_output(output), m_errors(errors), m_ceilings(ceilings), m_stopFd(stopFd),
      m_sink(std::move(sink))
{}

ThumbnailHelper::~ThumbnailHelper()
{
    kill();
    closeAll({m_input, m_output, m_errors});
}

void ThumbnailHelper::kill()
{
    if (m_reaped)
        return;
    // Its group too, while the process is unreaped and so the group's id is still its own: whatever
    // it started goes with it.
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
    }
    reaped();
}

void ThumbnailHelper::reaped()
{
    m_reaped = true;
    std::lock_guard lock(livingMutex);
    living.erase(m_pid);
}

bool ThumbnailHelper::holdsItsWorkingSet() const
{
    const qint64 kept =
        grantsHeld ? std::min<qint64>(m_ceilings.memory,
                                      protocol::largestRequest + protocol::keptBetweenPictures + beyondGrant)
                   : m_ceilings.memory;
    const Usage usage = m_reaped ? Usage{} : usageOf(m_pid);
    return usage.known && (m_firstResident < 0 || usage.resident - m_firstResident <= kept);
}

bool ThumbnailHelper::worn() const
{
    const std::chrono::seconds allowance(processorSeconds(m_ceilings));
    const std::chrono::seconds lifetime(protocol::lifetimeProcessorSeconds(allowance.count()));
    return m_processorSeen + 2 * allowance >= lifetime;
}

void ThumbnailHelper::takeErrors(QByteArray &tail)
{
    struct stat file = {};
    if (::fstat(m_errors, &file) != 0 || file.st_size <= 0)
        return;
    // Read whole only for a sink (tests); the log keeps the end.
    const qint64 size = std::min<qint64>(file.st_size, protocol::largestOutput);
    qint64 at = m_sink ? 0 : std::max<qint64>(0, size - keptOutput);
    char chunk[16384];
    while (at < size) {
        const ssize_t n = ::pread(m_errors, chunk, size_t(std::min<qint64>(sizeof chunk, size - at)), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const QByteArrayView text(chunk, n);
        if (m_sink)
            m_sink(text);
        tail += text;
        if (tail.size() > keptOutput)
            tail.remove(0, tail.size() - keptOutput);
        at += n;
    }
    while (::ftruncate(m_errors, 0) < 0 && errno == EINTR) {
    }
}

ThumbnailHelper::Outcome ThumbnailHelper::ended()
{
    // Its output closed: it is ending, or ended. One that lingers is ended here.
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(500);
    bool killedHere = false;
    while (!m_reaped) {
        siginfo_t info = {};
        const int got = ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (got == 0 && info.si_pid == m_pid) {
            // Ended: what it may have left in its group goes before its id can be reused.
            ::kill(-m_pid, SIGKILL);
            while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
            }
            reaped();
        } else if ((got < 0 && errno != EINTR) || Clock::now() >= limit) {
            killedHere = true;
            kill();
        } else {
            ::usleep(1000);
        }
    }
    Outcome outcome;
    if (WIFSIGNALED(m_status)) {
        outcome.code = WTERMSIG(m_status);
        // A kill from outside (the system short of memory, a user's kill) is no fault of the picture.
        const bool fromOutside = !killedHere && (outcome.code == SIGKILL || outcome.code == SIGTERM ||
                                                 outcome.code == SIGHUP || outcome.code == SIGINT);
        outcome.ending = outcome.code == SIGXCPU ? Ending::processor
                         : fromOutside           ? Ending::killed
                                                 : Ending::signal;
    } else {
        outcome.code = WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
        outcome.ending = outcome.code == protocol::overDeclaredMemory ? Ending::overDeclared : Ending::exited;
    }
    return outcome;
}

// One picture's exchange with the process: what is written of the request, what is read of what
// the process says, and what it may take.
struct ThumbnailHelper::Exchange
{
    struct Piece
    {
        const char *data;
        qsizetype size;
    };

    Exchange(const ThumbnailRequest &request, const ThumbnailTurn &turn) : request(request), turn(turn)
    {
        const QByteArray &bytes = request.bytes;
        qToLittleEndian<quint32>(quint32(protocol::requestHeaderSize + bytes.size()), header);
        char *field = header + protocol::lengthSize;
        qToLittleEndian<quint32>(quint32(request.maxSide), field);
        qToLittleEndian<quint32>(quint32(std::clamp(request.shownSide, 0, request.maxSide)),
                                 field + protocol::fieldSize);
        qToLittleEndian<quint32>(request.embeddedOnly ? quint32(protocol::embeddedOnly) : 0u,
                                 field + 2 * protocol::fieldSize);
        pieces[0] = {header, qsizetype(sizeof header)};
        pieces[1] = {bytes.constData(), bytes.size()};
        pieces[2] = {grant, 0};
    }

    bool abandoned() const { return turn.abandoned && turn.abandoned(); }
    // Whether some of the request, or of the grant, is still to be written.
    bool writing()
    {
        while (piece < std::size(pieces) && written == pieces[piece].size) {
            ++piece;
            written = 0;
        }
        return piece < std::size(pieces);
    }
    // The picture's time counts from now: from its start, then from its grant.
    void restart(std::chrono::milliseconds wall)
    {
        begun = worked = Clock::now();
        deadline = begun + wall;
        nextSample = begun + sampleEvery;
    }

    const ThumbnailRequest &request;
    const ThumbnailTurn &turn;
    QByteArray tail; // the end of what the process wrote to its standard error
    qint64 sent = 0; // bytes of the request put into its input

    char header[protocol::lengthSize + protocol::requestHeaderSize];
    // The grant, once the picture has declared what it takes: written after the request.
    char grant[protocol::amountSize];
    Piece pieces[3];
    size_t piece = 0;
    qsizetype written = 0;

    // What the process says: a declaration's or an answer's length first.
    char said[protocol::lengthSize + protocol::amountSize];
    qsizetype saidRead = 0;
    bool declared = false;
    QByteArray answer;
    qsizetype answerRead = 0;
    bool answerSized = false;

    qint64 memoryCeiling = 0;
    Usage start;
    Clock::time_point begun, deadline, nextSample;
    // The last moment the process was seen to work or to move bytes, and the processor time it had.
    Clock::time_point worked;
    std::chrono::milliseconds workedUntil{0};
};

ThumbnailHelper::Outcome ThumbnailHelper::finish(Exchange &exchange, Outcome outcome)
{
    if (outcome.ending != Ending::answered)
        kill();
    // What it read of the request: what was sent, less what the pipe still holds.
    int unread = 0;
    if (outcome.ending != Ending::answered && ::ioctl(m_input, FIONREAD, &unread) == 0 &&
        unread == exchange.sent)
        outcome.unread = true;
    takeErrors(exchange.tail);
    outcome.output = exchange.tail;
    if (outcome.ending == Ending::answered)
        ++m_answered;
    return outcome;
}

ThumbnailHelper::Outcome ThumbnailHelper::finish(Exchange &exchange, Ending ending, int code)
{
    Outcome outcome;
    outcome.ending = ending;
    outcome.code = code;
    if (ending == Ending::memory)
        outcome.ceiling = exchange.memoryCeiling;
    return finish(exchange, std::move(outcome));
}

ThumbnailHelper::Outcome ThumbnailHelper::decode(const ThumbnailRequest &request, const ThumbnailTurn &turn)
{
    const NoBrokenPipeSignal quietPipes;
    Exchange exchange(request, turn);
    if (m_reaped)
        return finish(exchange, Ending::exited, -1);
    // More than the helper takes: no picture of a phone is read whole at that size.
    if (request.bytes.size() > qsizetype(protocol::largestRequest - protocol::requestHeaderSize))
        return finish(exchange, Ending::answered);

    // Before its grant a picture may take what reading its bytes and its header needs.
    exchange.memoryCeiling = grantsHeld
                                 ? std::min(m_ceilings.memory, qint64(request.bytes.size()) + beyondGrant)
                                 : m_ceilings.memory;
    exchange.start = usageOf(m_pid);
    if (exchange.start.known && m_firstResident < 0)
        m_firstResident = exchange.start.resident;
    if (exchange.start.known)
        m_processorSeen = exchange.start.processor;
    exchange.workedUntil = exchange.start.processor;
    exchange.restart(m_ceilings.wall);
    for (;;) {
        const bool writing = exchange.writing();
        pollfd fds[] = {{m_output, POLLIN, 0},
                        {m_stopFd, POLLIN, 0},
                        {writing ? m_input : -1, POLLOUT, 0},
                        {turn.nudgeFd, POLLIN, 0}};
        const Clock::time_point now = Clock::now();
        if (now >= exchange.deadline)
            return finish(exchange, Ending::wall);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min(exchange.deadline, exchange.nextSample) - now);
        if (::poll(fds, std::size(fds), int(std::max<qint64>(wait.count(), 0))) < 0 && errno != EINTR)
            return finish(exchange, Ending::exited, -1);

        if (fds[1].revents)
            return finish(exchange, Ending::stopped);
        if (fds[3].revents) {
            quint64 count = 0;
            (void)!::read(turn.nudgeFd, &count, sizeof count);
            if (exchange.abandoned())
                return finish(exchange, Ending::dropped);
        }
        if (writing && fds[2].revents)
            writeSome(exchange);
        if (fds[0].revents) {
            if (std::optional<Outcome> outcome = readSome(exchange))
                return std::move(*outcome);
        }
        if (std::optional<Outcome> outcome = watch(exchange))
            return std::move(*outcome);
    }
}

void ThumbnailHelper::writeSome(Exchange &exchange)
{
    // The picture's pages are lent to the pipe, not copied into it: the bytes stay as they are
    // until the helper has read them, or the pipe is gone.
    const Exchange::Piece &piece = exchange.pieces[exchange.piece];
    iovec rest{const_cast<char *>(piece.data) + exchange.written, size_t(piece.size - exchange.written)};
    const ssize_t n = ::vmsplice(m_input, &rest, 1, SPLICE_F_NONBLOCK);
    if (n > 0) {
        exchange.worked = Clock::now();
        exchange.written += n;
        exchange.sent += n;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // It stopped reading: it is ending, which its output will tell.
        exchange.piece = std::size(exchange.pieces);
    }
}

std::optional<ThumbnailHelper::Outcome> ThumbnailHelper::readSome(Exchange &exchange)
{
    char *into = exchange.answerSized ? exchange.answer.data() + exchange.answerRead
                                      : exchange.said + exchange.saidRead;
    const qsizetype wanted = exchange.answerSized ? exchange.answer.size() - exchange.answerRead
                             : exchange.declared  ? qsizetype(sizeof exchange.said) - exchange.saidRead
                                                  : protocol::lengthSize - exchange.saidRead;
    const ssize_t n = ::read(m_output, into, size_t(wanted));
    if (n == 0)
        return finish(exchange, ended());
    if (n < 0)
        return std::nullopt;
    exchange.worked = Clock::now();
    // Nothing is said before the whole request is read.
    if (exchange.piece < 2)
        return finish(exchange, Ending::malformed);
    if (exchange.answerSized) {
        exchange.answerRead += n;
    } else {
        exchange.saidRead += n;
        if (!exchange.declared && exchange.saidRead == protocol::lengthSize &&
            qFromLittleEndian<quint32>(exchange.said) == protocol::declaration) {
            // Once per picture, and only while nothing of the grant was written.
            if (exchange.pieces[2].size != 0)
                return finish(exchange, Ending::malformed);
            exchange.declared = true;
        } else if (exchange.declared && exchange.saidRead == qsizetype(sizeof exchange.said)) {
            return granted(exchange);
        } else if (!exchange.declared && exchange.saidRead == protocol::lengthSize) {
            const quint32 length = qFromLittleEndian<quint32>(exchange.said);
            if (length > protocol::largestAnswer)
                return finish(exchange, Ending::malformed);
            exchange.answer.resize(qsizetype(length));
            exchange.answerSized = true;
        }
    }
    if (!exchange.answerSized || exchange.answerRead != exchange.answer.size())
        return std::nullopt;
    // Taken only once the process has read the whole request: pages of it still in the pipe would
    // be read after the caller freed them.
    int unread = 0;
    if (exchange.writing() || ::ioctl(m_input, FIONREAD, &unread) != 0 || unread != 0)
        return finish(exchange, Ending::malformed);
    if (!exchange.answer.isEmpty() && !isThumbnail(exchange.answer, exchange.request.maxSide))
        return finish(exchange, Ending::malformed);
    Outcome answered;
    answered.ending = Ending::answered;
    if (!exchange.answer.isEmpty())
        answered.jpeg = exchange.answer;
    return finish(exchange, std::move(answered));
}

std::optional<ThumbnailHelper::Outcome> ThumbnailHelper::granted(Exchange &exchange)
{
    const qint64 asked = qFromLittleEndian<qint64>(exchange.said + protocol::lengthSize);
    if (asked < 0)
        return finish(exchange, Ending::malformed);
    const std::optional<qint64> given = exchange.turn.grant ? exchange.turn.grant(asked) : asked;
    if (!given)
        return finish(exchange, exchange.abandoned() ? Ending::dropped : Ending::stopped);
    qToLittleEndian<qint64>(*given, exchange.grant);
    exchange.pieces[2].size = sizeof exchange.grant;
    exchange.piece = 2;
    exchange.written = 0;
    if (grantsHeld)
        exchange.memoryCeiling = std::min(m_ceilings.memory, *given + beyondGrant);
    // Its time counts from the grant: waiting for one is not its own.
    exchange.restart(m_ceilings.wall);
    exchange.declared = false;
    exchange.saidRead = 0;
    return std::nullopt;
}

std::optional<ThumbnailHelper::Outcome> ThumbnailHelper::watch(Exchange &exchange)
{
    const Clock::time_point now = Clock::now();
    if (now < exchange.nextSample)
        return std::nullopt;
    exchange.nextSample = now + sampleEvery;
    const Usage usage = usageOf(m_pid);
    if (usage.known && exchange.start.known) {
        if (usage.resident - exchange.start.resident > exchange.memoryCeiling)
            return finish(exchange, Ending::memory);
        if (usage.processor - exchange.start.processor > m_ceilings.processor)
            return finish(exchange, Ending::processor);
        m_processorSeen = usage.processor;
        if (usage.processor > exchange.workedUntil) {
            exchange.workedUntil = usage.processor;
            exchange.worked = now;
        }
    }
    // A machine however busy gives a process that wants to work some processor time every few
    // milliseconds: one that took none for this long waits for something that won't come.
    if (now - exchange.worked > m_ceilings.idle)
        return finish(exchange, Ending::idle);
    return std::nullopt;
}

} // namespace device
