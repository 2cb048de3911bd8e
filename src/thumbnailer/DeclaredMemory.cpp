#include "DeclaredMemory.h"

#include "device/ThumbnailHelperProtocol.h"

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

// Set while a picture is held to its declared memory: an allocation that fails then ends the
// process, rather than leave a decoder on its error paths in a process that goes on serving.
std::atomic<bool> holding{false};

[[maybe_unused]] void *checked(void *block)
{
    if (!block && holding.load(std::memory_order_relaxed))
        ::_exit(device::thumbnail_helper::overDeclaredMemory);
    return block;
}

// The data the process holds now (VmData), in bytes; -1 when it cannot be read. Read without
// allocating, as the limit may already be in force.
qint64 dataBytes()
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *line = std::strstr(text, "\nVmData:");
    if (!line)
        return -1;
    return std::strtoll(line + 8, nullptr, 10) * 1024;
}

} // namespace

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
