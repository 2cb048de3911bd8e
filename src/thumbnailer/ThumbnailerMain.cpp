// tovarindo-thumbnailer: makes thumbnails of pictures read from a phone, one request at a time, for
// the application that started it (device/ThumbnailHelperProtocol.h). Whatever a picture makes a
// decoder do, it does it here: each picture is held to the memory its declared size allows, the
// application watches this process's memory and time and ends it past its ceilings, and the
// process ends itself past its processor time or once its parent is gone.
#include "Confinement.h"
#include "DeclaredMemory.h"
#include "ForkServer.h"
#include "FullIO.h"
#include "PictureDecoder.h"
#include "ThumbnailJPEG.h"
#include "device/ThumbnailHelperProtocol.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace thumbnailer;
namespace protocol = device::thumbnail_helper;

namespace {

// Processor time may grow by `seconds` from now: past that the kernel sends SIGXCPU, which ends
// the process, even when nobody watches it any more.
void allowProcessorTime(long seconds)
{
    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double used = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    rlimit limit = {};
    ::getrlimit(RLIMIT_CPU, &limit);
    const rlim_t wanted = rlim_t(std::ceil(used)) + rlim_t(seconds);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_CPU, &limit);
}

// Hard limits, set once before confinement, that no picture's allowance can pass: processor time
// over the process's whole life, and the main thread's stack, which the data limit does not count.
bool limitLifetime(long seconds)
{
    rlimit processor = {};
    ::getrlimit(RLIMIT_CPU, &processor);
    processor.rlim_max = std::min(processor.rlim_max, rlim_t(protocol::lifetimeProcessorSeconds(seconds)));
    processor.rlim_cur = std::min(processor.rlim_cur, processor.rlim_max);
    rlimit stack = {};
    ::getrlimit(RLIMIT_STACK, &stack);
    stack.rlim_max = stack.rlim_cur;
    return ::setrlimit(RLIMIT_CPU, &processor) == 0 && ::setrlimit(RLIMIT_STACK, &stack) == 0;
}

// What the process keeps between pictures for as long as it lives, so that the next ordinary
// photo touches no fresh page (each costs a fault, and where a fresh page is dear, as in a virtual
// machine, a pause of a few seconds made the next screen a third slower): the request buffer while
// it holds no more than an ordinary phone photo (JPEGs of 2-8 MB, HEICs of 1-4 MB; it grows by
// doubling, so 8 MiB holds any of them), and free heap up to the rest of what the application
// counts for each helper against the memory all helpers may take together.
constexpr qsizetype keptRequestBuffer = 8 << 20;
constexpr size_t keptHeap = size_t(device::thumbnail_helper::keptBetweenPictures) - size_t(keptRequestBuffer);
// The most an ordinary phone photo is allowed: 12-megapixel ones 53 MB (JPEG) and 102 MB (HEIC),
// where a 48-megapixel progressive JPEG is allowed 199 MB.
constexpr qint64 ordinaryAllowance = 128ll << 20;

// Gives back what the last picture, allowed `allowed` bytes, left beyond an ordinary photo's
// working set, before the next request is read: after a larger picture its buffer and all free
// heap (the next ordinary photo touches its few megabytes again), else a buffer beyond an ordinary
// photo's size and the whole free heap once it is more than the process keeps.
void keepWorkingSet(QByteArray &buffer, qint64 allowed)
{
    const bool large = allowed > ordinaryAllowance;
    if (large || buffer.capacity() > keptRequestBuffer)
        buffer = QByteArray();
    if (large || ::mallinfo2().fordblks > keptHeap)
        ::malloc_trim(0);
}

// Tells the application what the picture declares and waits for its grant: the bytes it may
// take, none when it does not fit in what all helpers may hold.
qint64 granted(qint64 declared)
{
    char message[protocol::lengthSize + protocol::amountSize];
    qToLittleEndian<quint32>(protocol::declaration, message);
    qToLittleEndian<qint64>(declared, message + protocol::lengthSize);
    char grant[protocol::amountSize];
    if (!writeAll(STDOUT_FILENO, message, sizeof message) ||
        readAll(STDIN_FILENO, grant, sizeof grant) != Read::whole)
        ::_exit(protocol::unreadableRequest);
    return std::min(qFromLittleEndian<qint64>(grant), declared);
}

int serveRequests(long seconds, bool warmedUp)
{
    // Confined, the process opens no file: what decoding loads on first use (Qt's image plugins,
    // libheif's decoders) is loaded now, as a warm parent did before it copied itself.
    if (!warmedUp) {
        PictureDecoder::warmUp();
        ::malloc_trim(0);
    }
    // One picture at a time, on this thread: the application runs as many helpers as the machine
    // has processors. Qt's pool keeps one thread, started before any picture is held to its memory.
    PictureDecoder::keepPoolThread();
    // What a picture makes a decoder do stays within this process and its own descriptors, under
    // hard limits. One that cannot be held so decodes nothing.
    const char *failed = !DeclaredMemory::prepare() ? "its memory cannot be limited"
                         : !limitLifetime(seconds)  ? "its processor time cannot be limited"
                                                    : nullptr;
    std::string why = failed ? failed : "";
    if (failed || !confine(&why)) {
        std::fprintf(stderr, "tovarindo-thumbnailer: not confined: %s\n", why.c_str());
        return protocol::unconfined;
    }

    // One buffer for every request: its pages are touched once, not once a picture.
    QByteArray request;
    for (;;) {
        char header[protocol::lengthSize];
        const Read start = readAll(STDIN_FILENO, header, sizeof header);
        if (start == Read::end)
            return 0;
        const quint32 length = qFromLittleEndian<quint32>(header);
        if (start != Read::whole || length < quint32(protocol::requestHeaderSize) ||
            length > protocol::largestRequest)
            return protocol::unreadableRequest;
        request.resize(qsizetype(length));
        if (readAll(STDIN_FILENO, request.data(), length) != Read::whole)
            return protocol::unreadableRequest;
        const quint32 side = qFromLittleEndian<quint32>(request.constData());
        const quint32 shown = qFromLittleEndian<quint32>(request.constData() + protocol::fieldSize);
        const quint32 flags = qFromLittleEndian<quint32>(request.constData() + 2 * protocol::fieldSize);
        if (side == 0 || side > protocol::largestAskedSide || shown > side)
            return protocol::unreadableRequest;

        allowProcessorTime(seconds);
        const QByteArray picture = QByteArray::fromRawData(request.constData() + protocol::requestHeaderSize,
                                                           request.size() - protocol::requestHeaderSize);
        const PictureRequest asked{int(side), int(shown), (flags & protocol::embeddedOnly) != 0};
        QByteArray jpeg;
        qint64 allowed = 0;
        {
            DeclaredMemory memory;
            const QImage image = PictureDecoder::thumbnail(picture, asked, [&memory, &allowed](qint64 bytes) {
                const qint64 grant = granted(bytes);
                if (grant <= 0)
                    return false;
                memory.allow(grant);
                allowed = std::max(allowed, grant);
                return true;
            });
            jpeg = thumbnailJPEG(image, int(side)).value_or(QByteArray());
        }
        char answer[protocol::lengthSize];
        qToLittleEndian<quint32>(quint32(jpeg.size()), answer);
        if (!writeAll(STDOUT_FILENO, answer, sizeof answer) ||
            !writeAll(STDOUT_FILENO, jpeg.constData(), size_t(jpeg.size())))
            return protocol::unreadableRequest;
        keepWorkingSet(request, allowed);
    }
}

} // namespace

int main(int argc, char **argv)
{
    long parent = -1, seconds = 0;
    bool warm = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], protocol::warmArgument) == 0)
            warm = true;
        else if (i + 1 < argc && std::strcmp(argv[i], protocol::parentArgument) == 0)
            parent = std::strtol(argv[++i], nullptr, 10);
        else if (i + 1 < argc && std::strcmp(argv[i], protocol::processorArgument) == 0)
            seconds = std::strtol(argv[++i], nullptr, 10);
    }
    if (parent <= 0 || seconds <= 0)
        return protocol::unreadableRequest;
    // Ends with the thread that started it; a parent gone before this line is seen below.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != pid_t(parent))
        return protocol::parentGone;
    // A process the application kills holds gigabytes at worst: no core file of it.
    const rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Its standard error is a file of bounded size: past it a library's message is lost, and the
    // process goes on.
    ::signal(SIGXFSZ, SIG_IGN);
    // The decoder's buffers come from the heap and stay there for the next picture, up to what
    // the process may keep.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, int(keptHeap));

    if (warm) {
        ::prctl(PR_SET_NAME, protocol::warmName);
        // What every helper needs is loaded once, here; each helper is a copy of this process.
        PictureDecoder::warmUp();
        // Each helper only loads the filter compiled here; one that could not be compiled is
        // compiled by each helper.
        if (std::string why; !prepareConfinement(&why))
            std::fprintf(stderr, "tovarindo-thumbnailer: filter not compiled ahead: %s\n", why.c_str());
        ::malloc_trim(0);
        if (!ForkServer::serve(STDIN_FILENO, pid_t(parent)))
            return 0;
    }
    return serveRequests(seconds, warm);
}
