#pragma once

#include <QString>

namespace device {

// A new, empty file of this computer that the caller opened for a download to write into from
// its start. The caller owns the descriptor (it stays open after the download) and `path` is the
// user's name for the file, by which failures name it.
struct WritableFile
{
    int descriptor = -1;
    QString path;
};

} // namespace device
