#pragma once

#include "device/ThumbnailHelpers.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

// Helpers that stand in for the real one (tests/device/MisbehavingThumbnailer.cpp), as each
// picture tells them to misbehave.
inline device::ThumbnailHelpers::Settings standInHelpers(int count = 1)
{
    device::ThumbnailHelpers::Settings settings = device::ThumbnailHelpers::defaults();
    settings.helper = QStringLiteral(TOVARINDO_MISBEHAVING_HELPER);
    settings.helpers = count;
    return settings;
}

// Keeps a stand-in helper busy: the picture request() makes holds it until open().
struct ThumbnailGate
{
    QTemporaryDir folder;
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("gate")));

    ThumbnailGate() { ::mkfifo(path.constData(), 0600); }
    device::ThumbnailRequest request() const { return {"wait:" + path, 360, 160, false}; }
    void open() const
    {
        const int fd = ::open(path.constData(), O_WRONLY);
        (void)!::write(fd, "x", 1);
        ::close(fd);
    }
};

} // namespace testing_support
