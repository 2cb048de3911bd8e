#include "DeclaredMemory.h"

#include "device/ThumbnailHelperProtocol.h"
#include "runtime/ProcFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVARINDO_SANITIZED 1
#endif

namespace thumbnailer {

namespace {

namespace protocol = device::thumbnail_helper;

// Set while a picture is held to its declared memory: an allocation that fails then ends the
// process, rather than leave a decoder on its error paths in a process that goes on serving.
std::atomic<bool> holding{false};

[[maybe_unused]] void *checked(void *block)
{
    if (!block && holding.load(std::memory_order_relaxed))
        ::_exit(protocol::overDeclaredMemory);
    return block;
}

// The process's status in /proc, opened before confinement, which opens no file: -1 before.
int status = -1;

} // namespace

qint64 DeclaredMemory::dataBytes()
{
    char text[4096];
    if (runtime::proc_file::readAt(status, text, sizeof text) == 0)
        return -1;
    const long long kilobytes = runtime::proc_file::statusValue(text, "VmData");
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

bool DeclaredMemory::prepare()
{
    if (status < 0)
        status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (status < 0)
        return false;
    if (!enforced)
        return true;
    // The most any picture's allowance can lift the limit to, for good: the largest grant beside
    // what the process holds now, its largest request, the heap it keeps and room for the heap's
    // fragments and threads' stacks. A subverted decoder can raise its soft limit, never past this.
    constexpr qint64 room = 256ll << 20;
    const qint64 now = dataBytes();
    if (now < 0)
        return false;
    const rlim_t most = rlim_t(now + protocol::largestGrant + protocol::largestRequest +
                               protocol::keptBetweenPictures + room);
    rlimit limit = {};
    ::getrlimit(RLIMIT_DATA, &limit);
    limit.rlim_max = std::min(limit.rlim_max, most);
    limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    return ::setrlimit(RLIMIT_DATA, &limit) == 0;
}
#ifdef TOVARINDO_SANITIZED
const bool DeclaredMemory::enforced = false;
#else
const bool DeclaredMemory::enforced = true;
#endif

DeclaredMemory::DeclaredMemory()
{
    ::getrlimit(RLIMIT_DATA, &m_before);
}

DeclaredMemory::~DeclaredMemory()
{
    if (!m_set)
        return;
    holding.store(false, std::memory_order_relaxed);
    ::setrlimit(RLIMIT_DATA, &m_before);
}

void DeclaredMemory::allow(qint64 bytes)
{
    if (!enforced || bytes <= 0)
        return;
    const qint64 now = dataBytes();
    if (now < 0)
        return;
    rlimit limit = m_before;
    const rlim_t wanted = rlim_t(now + bytes);
    limit.rlim_cur =
        m_before.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, m_before.rlim_max);
    if (::setrlimit(RLIMIT_DATA, &limit) == 0) {
        m_set = true;
        holding.store(true, std::memory_order_relaxed);
    }
}

} // namespace thumbnailer

#ifndef TOVARINDO_SANITIZED
// The C library's allocator, with a failure checked: every allocation of the process and of the
// libraries it loads comes through here.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);

void *malloc(size_t size)
{
    return thumbnailer::checked(__libc_malloc(size));
}

void *calloc(size_t count, size_t size)
{
    return thumbnailer::checked(__libc_calloc(count, size));
}

void *realloc(void *block, size_t size)
{
    void *grown = __libc_realloc(block, size);
    return size == 0 ? grown : thumbnailer::checked(grown);
}

void *memalign(size_t alignment, size_t size)
{
    return thumbnailer::checked(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return thumbnailer::checked(__libc_memalign(alignment, size));
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = thumbnailer::checked(__libc_memalign(alignment, size));
    if (!block)
        return ENOMEM;
    *out = block;
    return 0;
}

void *valloc(size_t size)
{
    return thumbnailer::checked(__libc_valloc(size));
}

void *pvalloc(size_t size)
{
    return thumbnailer::checked(__libc_pvalloc(size));
}
}
#endif
