#pragma once

#include <QtGlobal>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void *, size_t),
                                              void (*onFree)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *block);
}
#endif

namespace testing_support {

// The most this process held at once since reset(), beyond what it held then: what its own code
// and libraries allocated, whatever the machine's load. Under the sanitizers it is counted by the
// allocator (their runtime's own memory, a symbolizer's tens of megabytes among it, never
// counts); without them it is the peak of the resident set.
class HeapPeak
{
public:
    static void reset()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
        (void)installed;
        const qint64 now = current().load();
        start().store(now);
        peak().store(now);
#else
        // Writing 5 there sets the resident set's peak to what it is now.
        const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "5", 1);
            ::close(fd);
        }
        start().store(statusField("VmRSS:"));
#endif
    }

    static qint64 growth()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return peak().load() - start().load();
#else
        return statusField("VmHWM:") - start().load();
#endif
    }

private:
    static std::atomic<qint64> &start()
    {
        static std::atomic<qint64> bytes{0};
        return bytes;
    }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static std::atomic<qint64> &current()
    {
        static std::atomic<qint64> bytes{0};
        return bytes;
    }
    static std::atomic<qint64> &peak()
    {
        static std::atomic<qint64> bytes{0};
        return bytes;
    }
    static void onMalloc(const volatile void *, size_t size)
    {
        const qint64 now = current().fetch_add(qint64(size)) + qint64(size);
        qint64 seen = peak().load();
        while (now > seen && !peak().compare_exchange_weak(seen, now)) {
        }
    }
    static void onFree(const volatile void *block)
    {
        if (block)
            current().fetch_sub(qint64(__sanitizer_get_allocated_size(block)));
    }
#else
    // A field of /proc/self/status, in bytes.
    static qint64 statusField(const char *name)
    {
        std::FILE *status = std::fopen("/proc/self/status", "r");
        if (!status)
            return 0;
        char line[256];
        qint64 kilobytes = 0;
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, name, std::strlen(name)) == 0) {
                kilobytes = std::strtoll(line + std::strlen(name), nullptr, 10);
                break;
            }
        }
        std::fclose(status);
        return kilobytes * 1024;
    }
#endif
};

} // namespace testing_support
