// Open and export jobs: phone files copied into a private temporary folder.
#include "Engine.h"
#include "LocalFiles.h"
#include "TransferManager.h"
#include "device/DeviceError.h"
#include "device/FileError.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>
#include <sys/stat.h>
#include <unistd.h>

namespace transfer {

using device::DeviceError;
using device::RemoteItem;

namespace {

// Makes `path` a folder only this user can enter, refusing anything else standing there.
void makePrivateFolder(const QString &path)
{
    // The POSIX calls below take bytes, so the path is converted once to the encoding the file
    // system uses.
    const QByteArray name = QFile::encodeName(path);
    // EEXIST passes because the root is made again by each exportRoot() call; the checks that
    // follow decide whether what stands there is acceptable.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        throw device::FileError(QStringLiteral("create"), path, errno);
    struct stat info
    {};
    // lstat does not follow a symbolic link, so a link to a folder is seen as a link and fails the
    // S_ISDIR test below.
    if (::lstat(name.constData(), &info) != 0)
        throw device::FileError(QStringLiteral("create"), path, errno);
    // No system call failed here, so errno would mean nothing; EACCES is given as the reason
    // instead.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        throw device::FileError(QStringLiteral("create"), path, EACCES);
    // The mask drops the file type bits and keeps the permission bits: an existing folder with
    // 0755 is narrowed to 0700, while one already at 0700 needs no chmod.
    if ((info.st_mode & 07777) != 0700 && ::chmod(name.constData(), 0700) != 0)
        throw device::FileError(QStringLiteral("create"), path, errno);
}

} // namespace

QString TransferManager::exportRoot()
{
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // An empty, relative or "/" cache location is refused before a path is built from it, since
    // that path is removed with its contents below.
    if (caches.isEmpty() || !QDir::isAbsolutePath(caches) || QDir::cleanPath(caches) == QStringLiteral("/"))
        throw device::FileError(QStringLiteral("create"), QStringLiteral("Tovarindo"), ENOENT);
    const QString root = QDir::cleanPath(caches) + QStringLiteral("/Tovarindo");
    if (!m_exportRoot) {
        // Copies of an earlier run go once; only this exact path is ever removed.
        local::removeQuietly(root);
        // Set before the folders are made: if making them throws, the next call tries to make them
        // again but removes nothing.
        m_exportRoot = root;
    }
    // Runs on each call, not just the first, so a root that was deleted while the application runs
    // is made again.
    local::makeFolders(QDir::cleanPath(caches), 0700);
    makePrivateFolder(root);
    return root;
}

} // namespace transfer

namespace transfer::detail {

runtime::Task<void> Engine::openJob(QList<RemoteItem> items, DevicePtr device, JobPtr job)
{
    // A fresh UUID gives each job its own folder, so files of the same name from two jobs do not
    // collide.
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QString folder;
    try {
        folder = m_context.exportRoot() + QLatin1Char('/') + name;
        makePrivateFolder(folder);
    } catch (...) {
        record(std::current_exception(), name, job);
        finish(job, std::nullopt, {});
        co_return;
    }
    const QStringList written = co_await download(items, device, folder, job, false);
    // One failure or a cancel means that nothing is opened, not even the files that were copied.
    if (job->failures().isEmpty() && !job->isCancelled()) {
        for (const QString &path : written) {
            m_context.openFile(path);
        }
    }
    finish(job, std::nullopt, {});
}

runtime::Task<void> Engine::exportJob(RemoteItem item, DevicePtr device, JobPtr job,
                                      std::function<void(std::exception_ptr, QString)> done)
{
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QStringList written;
    // Stays true unless something in the block below throws; it alone does not mean success, as
    // download can also record failures on the job.
    bool ready = true;
    try {
        const QString folder = m_context.exportRoot() + QLatin1Char('/') + name;
        makePrivateFolder(folder);
        const QList<RemoteItem> items{item};
        written = co_await download(items, device, folder, job, false);
    } catch (...) {
        record(std::current_exception(), name, job);
        ready = false;
    }
    std::optional<QString> firstFailure;
    if (!job->failures().isEmpty())
        firstFailure = job->failures().first().reason;
    // The job is ended before done runs, so the caller that done resumes finds it in its final
    // stage.
    finish(job, std::nullopt, {});
    // A recorded failure wins over a cancel: a job with both reports the failure's text. No path
    // and no failure is reported as cancelled, so done is called in each case.
    if (ready && !written.isEmpty() && !firstFailure && !job->isCancelled())
        done(nullptr, written.first());
    else if (firstFailure)
        done(std::make_exception_ptr(DeviceError::failed(*firstFailure)), {});
    else
        done(std::make_exception_ptr(DeviceError::cancelled()), {});
}

} // namespace transfer::detail
