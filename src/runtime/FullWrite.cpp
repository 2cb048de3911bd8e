/*
 * Both writers pass one shared loop a lambda around their system call, and the loop repeats it on
 * the remaining bytes until none are left or a call fails.
 */
#include "FullWrite.h"

#include <cerrno>
#include <unistd.h>

namespace runtime {

namespace {

// `writeSome(data, length, done)` writes from `data` the bytes that `done` were written before.
template <class WriteSome>
int writeWhole(const char *data, size_t length, WriteSome writeSome)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = writeSome(data + done, length - done, done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero must end the loop too, since `done` would never grow; it sets no errno, hence EIO.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += size_t(n);
    }
    return 0;
}

} // namespace

int writeAll(int fd, const char *data, size_t length)
{
    return writeWhole(data, length,
                      [fd](const char *from, size_t left, size_t) { return ::write(fd, from, left); });
}

int writeAllAt(int fd, const char *data, size_t length, off_t offset)
{
    return writeWhole(data, length, [fd, offset](const char *from, size_t left, size_t done) {
        // With `offset` 100 and 30 bytes done, the next call writes at 130.
        return ::pwrite(fd, from, left, offset + off_t(done));
    });
}

} // namespace runtime
