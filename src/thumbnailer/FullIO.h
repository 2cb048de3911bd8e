#pragma once

#include <cstddef>

// Whole reads and writes on a pipe, as the thumbnail helper and its stand-in in the tests speak
// the length-prefixed protocol (device/ThumbnailHelperProtocol.h): a signal that interrupts a call
// resumes it, a short transfer continues where it stopped.
namespace thumbnailer {

enum class Read
{
    whole,  // all the bytes asked for
    end,    // the end of the input, before any byte
    broken, // an error, or the end after some bytes
};

Read readAll(int fd, char *data, size_t length);
// False on an error or a pipe that takes nothing more.
bool writeAll(int fd, const char *data, size_t length);

} // namespace thumbnailer
