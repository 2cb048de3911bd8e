/*
 * Loops over read and write until the full length has moved, so a caller sees either a complete
 * transfer or a failure.
 */
#include "FullIO.h"

#include <cerrno>
#include <unistd.h>

namespace thumbnailer {

Read readAll(int fd, char *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // With 4 bytes asked for, end of input after 0 is end, after 2 is broken.
        if (n <= 0)
            return done == 0 && n == 0 ? Read::end : Read::broken;
        done += size_t(n);
    }
    return Read::whole;
}

bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

} // namespace thumbnailer
