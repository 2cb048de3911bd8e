#pragma once

#include "device/ThumbnailHelpers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The children of this process that run the program named `program` now: its thumbnail helpers,
// or (with `warm`) its warm parents, which read their requests from a socket rather than a pipe.
inline std::vector<pid_t> helperProcesses(const QString &program, bool warm = false)
{
    std::vector<pid_t> found;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() <= 1 || fields[1] != self ||
            QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() != program)
            continue;
        const bool socket = QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/0").arg(pid))
                                .contains(QLatin1String("socket:["));
        if (socket == warm)
            found.push_back(pid.toInt());
    }
    return found;
}

// The stand-in helper processes this process runs now, for killing one from outside.
inline std::vector<pid_t> standInProcesses()
{
    return helperProcesses(QFileInfo(QStringLiteral(TOVARINDO_MISBEHAVING_HELPER)).fileName());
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
