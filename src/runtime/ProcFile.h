#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Reading the kernel's small text files under /proc without allocating: the thumbnail helpers read
// them while a picture is held to its memory, and the deadlines on every exchange with a phone.
namespace runtime::proc_file {

// The file already open as `fd`, read whole from its start into `text` and ended with a NUL; its
// length, or 0 when it could not be read.
inline std::size_t readAt(int fd, char *text, std::size_t size)
{
    if (fd < 0 || size == 0)
        return 0;
    const ssize_t length = ::pread(fd, text, size - 1, 0);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    return std::size_t(length);
}

// The same of the file at `path`.
inline std::size_t read(const char *path, char *text, std::size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const std::size_t length = readAt(fd, text, size);
    if (fd >= 0)
        ::close(fd);
    return length;
}

// The fields of a "stat" file after the process's name, which may hold anything (spaces, parentheses):
// from its last ')', so that the state (field 3) comes first. Null when there is no name.
inline const char *statFields(const char *text)
{
    const char *close = std::strrchr(text, ')');
    return close ? close + 1 : nullptr;
}

// The number on the line "`name`:" of a "status" file (kB for sizes); -1 when there is none.
inline long long statusValue(const char *text, const char *name)
{
    const std::size_t length = std::strlen(name);
    for (const char *line = text; line && *line; line = std::strchr(line, '\n')) {
        if (*line == '\n')
            ++line;
        if (std::strncmp(line, name, length) == 0 && line[length] == ':')
            return std::strtoll(line + length + 1, nullptr, 10);
    }
    return -1;
}

} // namespace runtime::proc_file
