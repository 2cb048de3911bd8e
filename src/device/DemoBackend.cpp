/*
 * Serves a local folder as if it were a phone or tablet. Each public operation packs its arguments
 * and the shared State into a job, runs it on the worker and awaits the result. State maps numeric
 * item ids to paths and back; ids are handed out as folders are listed or items created, so a
 * folder must be listed before its contents can be used. State has no lock: its maps are touched
 * only inside those jobs and rely on the worker running them one at a time. File contents pass
 * through pump in every direction, with short sleeps that give the pace of a real device.
 */
#include "DemoBackend.h"

#include "AppSettings.h"
#include "DeviceError.h"
#include "FileError.h"
#include "FileNames.h"
#include "LocalRename.h"
#include "OnWhite.h"
#include "RemoveTree.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QStorageInfo>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace device {

namespace {

constexpr qint64 chunkSize = 524288;
constexpr int thumbnailSide = 480;

// Every byte of a name kept both ways, so that a name that is not UTF-8 still reaches its file.
QByteArray encoded(const QString &path)
{
    return encodedFileName(path);
}

QString joined(const QString &folder, const QString &name)
{
    return folder + QLatin1Char('/') + name;
}

QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

// The default argument reads errno at the call, so nothing that could change errno may stand
// between the failed system call and this one. Where the error is known otherwise, as with ENOTDIR
// in list, it is passed in.
[[noreturn]] void throwFileError(const QString &action, const QString &path, int errnum = errno)
{
    throw FileError(action, path, errnum);
}

// Closes its descriptor on every way out of a scope, a throw included. A negative descriptor, from
// a failed open, is left alone.
struct FileCloser
{
    int fd = -1;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// The two maps mirror each other: ids[path] == id exactly when paths[id] == path. Code that
// changes one must change the other, as item, forget and rename do. Jobs share ownership, so a
// State outlives its backend while a job still needs it.
struct DemoBackend::State
{
    QString root;
    DeviceKind kind;
    QHash<quint32, QString> paths;
    QHash<QString, quint32> ids;
    quint32 nextID = 1;

    // A folder argument: the root, or a folder this backend handed out.
    QString folderPath(quint32 id) const
    {
        if (id == rootFolderID)
            return root;
        return itemPath(id);
    }

    // An item argument: never the root itself.
    QString itemPath(quint32 id) const
    {
        auto it = paths.constFind(id);
        if (it == paths.constEnd())
            throw DeviceError::failed(QStringLiteral("That item no longer exists."));
        return *it;
    }

    // Reads an item's facts from disk and gives it an id, the same one as before if its path is
    // already known, so listing a folder twice yields equal ids. Throws when the item has gone.
    RemoteItem item(const QString &path, quint32 parent)
    {
        struct stat info
        {};
        if (::lstat(encoded(path).constData(), &info) != 0)
            throwFileError(QStringLiteral("read"), path);
        // A link is shown as a file, so a link to a folder is never entered.
        const bool isLink = S_ISLNK(info.st_mode);
        // A link to a regular file shows the size and date of that file, since opening it for a
        // download reads the file. A broken link, or one to anything else, keeps the facts of the
        // link itself.
        struct stat target = info;
        if (isLink && (::stat(encoded(path).constData(), &target) != 0 || !S_ISREG(target.st_mode)))
            target = info;
        const bool isFolder = S_ISDIR(info.st_mode);
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(target.st_mtim.tv_sec, Qt::UTC)
                                       .addMSecs(target.st_mtim.tv_nsec / 1000000);

        auto found = ids.constFind(path);
        quint32 id;
        if (found != ids.constEnd()) {
            id = *found;
        } else {
            id = nextID++;
            if (nextID == rootFolderID || nextID == 0)
                nextID = 1;
            ids.insert(path, id);
        }
        paths.insert(id, path);
        return RemoteItem(id, storageID, parent, path.section(QLatin1Char('/'), -1), quint64(target.st_size),
                          modified, isFolder);
    }

    // Drops the ids of `path` and everything below it, so no id outlives its item.
    void forget(const QString &path)
    {
        // The slash keeps neighbours apart: forgetting "/r/a" drops "/r/a/x" but leaves "/r/ab".
        const QString prefix = path + QLatin1Char('/');
        for (auto it = ids.begin(); it != ids.end();) {
            if (it.key() == path || it.key().startsWith(prefix)) {
                paths.remove(it.value());
                it = ids.erase(it);
            } else {
                ++it;
            }
        }
    }

    QList<StorageInfo> storages() const
    {
        StorageInfo storage;
        storage.id = storageID;
        storage.isRemovable = false;
        if (kind == DeviceKind::apple) {
            storage.name = QStringLiteral("Camera Roll");
            storage.role = StorageInfo::Role::cameraRoll;
            storage.access = StorageInfo::Access::copyAndDelete;
        } else {
            storage.name = QStringLiteral("Internal shared storage");
            const QStorageInfo volume(root);
            if (volume.isValid() && volume.isReady()) {
                // A negative byte count would turn into a huge number as quint64, so it is raised
                // to 0 first.
                storage.capacity = quint64(std::max<qint64>(0, volume.bytesTotal()));
                storage.free = quint64(std::max<qint64>(0, volume.bytesAvailable()));
            }
            storage.role = StorageInfo::Role::drive;
            storage.access = StorageInfo::Access::full;
        }
        return {storage};
    }

    QList<RemoteItem> list(quint32 parent)
    {
        const QString folder = folderPath(parent);
        struct stat info
        {};
        // lstat does not follow links, whereas opendir would: a folder replaced by a link since it
        // was listed is refused here with ENOTDIR. The root passes even if chosen through a link,
        // because the constructor resolved it.
        if (::lstat(encoded(folder).constData(), &info) != 0)
            throwFileError(QStringLiteral("open"), folder);
        if (!S_ISDIR(info.st_mode))
            throwFileError(QStringLiteral("open"), folder, ENOTDIR);
        DIR *dir = ::opendir(encoded(folder).constData());
        if (!dir)
            throwFileError(QStringLiteral("open"), folder);
        QStringList names;
        while (dirent *entry = ::readdir(dir)) {
            // Skips "." and ".." along with hidden files. The names are gathered first and the
            // directory closed before item runs, because item may throw and would leave it open.
            if (entry->d_name[0] != '.')
                names << decodedFileName(entry->d_name);
        }
        ::closedir(dir);
        QList<RemoteItem> items;
        items.reserve(names.size());
        for (const QString &name : std::as_const(names))
            items << item(joined(folder, name), parent);
        return items;
    }

    RemoteItem createFolder(const QString &name, quint32 parent)
    {
        requireSafeFileName(name);
        const QString path = joined(folderPath(parent), name);
        // mkdir fails if anything already has this name, so an existing folder is never returned
        // as a new one.
        if (::mkdir(encoded(path).constData(), 0777) != 0)
            throwFileError(QStringLiteral("create"), path);
        return item(path, parent);
    }

    // Here source is a path on this computer, not an item of the demo device. A regular file
    // already under the name is overwritten and keeps its id if it had one.
    RemoteItem upload(const QString &source, const QString &name, quint32 parent,
                      const ProgressFunction &progress)
    {
        requireSafeFileName(name);
        const QString path = joined(folderPath(parent), name);
        copy(source, path, progress);
        return item(path, parent);
    }

    void rename(quint32 id, const QString &to)
    {
        requireSafeFileName(to);
        const QString from = itemPath(id);
        const QString target = joined(parentOf(from), to);
        if (const int error = renameWithoutReplacing(from, target); error != 0)
            throwFileError(QStringLiteral("rename"), from, error);
        // The renamed item keeps its id, but ids below a renamed folder are dropped, so its
        // contents must be listed again. Nothing stood at the target when the rename succeeded, so
        // ids still held for that path are stale and go too. Both calls come before the inserts,
        // which they would otherwise undo.
        forget(from);
        forget(target);
        paths.insert(id, target);
        ids.insert(target, id);
    }

    void remove(quint32 id)
    {
        const QString path = itemPath(id);
        // The ids go only after the tree has been removed: if removeTree throws, the item can
        // still be reached by its id.
        removeTree(path);
        forget(path);
    }

    // Gives a JPEG of at most thumbnailSide on its longer side, or nothing when the file is no
    // readable image. An unknown id throws instead.
    std::optional<QByteArray> thumbnail(quint32 id) const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        QImageReader reader(itemPath(id));
        reader.setAutoTransform(true);
        if (!reader.canRead())
            return std::nullopt;
        const QSize size = reader.size();
        // Scaling while reading saves holding the full picture where the format allows it: 4000 by
        // 3000 comes out as 480 by 360. Smaller pictures are not enlarged. The size is that before
        // rotation, which does not matter, as a quarter turn leaves the longer side the same.
        if (size.isValid() && std::max(size.width(), size.height()) > thumbnailSide)
            reader.setScaledSize(size.scaled(thumbnailSide, thumbnailSide, Qt::KeepAspectRatio));
        const QImage image = reader.read();
        if (image.isNull())
            return std::nullopt;
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        // JPEG has no transparency, so the picture goes through onWhite before it is written.
        if (!writer.write(onWhite(image)))
            return std::nullopt;
        return data;
    }
};

DemoBackend::DemoBackend(const QString &root, DeviceWorker &worker)
    : m_worker(worker), m_state(std::make_shared<State>())
{
    AppSettings settings;
    // Anything but exactly "apple", a missing setting included, means Android. The kind is settled
    // first because the default name and the storage layout depend on it.
    m_kind = settings.value(QStringLiteral("DemoKind")).toString() == QLatin1String("apple")
                 ? DeviceKind::apple
                 : DeviceKind::android;
    const QVariant name = settings.value(QStringLiteral("DemoName"));
    // Only a missing setting takes the default; a name set to an empty string is kept.
    if (name.isValid())
        m_name = name.toString();
    else
        m_name = m_kind == DeviceKind::apple ? QStringLiteral("iPhone") : QStringLiteral("Demo Phone");
    // The chosen folder may itself be a link (~/Phone -> /mnt/data/Phone): resolved once here,
    // so that only the entries inside it are never followed.
    const QString chosen = QDir::cleanPath(QDir(root).absolutePath());
    const QString resolved = QFileInfo(chosen).canonicalFilePath();
    // canonicalFilePath is empty for a folder that does not exist. The plain path is then kept,
    // and the error appears when the folder is listed.
    m_state->root = resolved.isEmpty() ? chosen : resolved;
    m_state->kind = m_kind;
}

QString DemoBackend::root() const
{
    return m_state->root;
}

// Each job is named before it is awaited: GCC 12 destroys a lambda temporary inside a
// co_await expression twice.
runtime::Task<QList<StorageInfo>> DemoBackend::storages()
{
    // The job holds its own reference to the state and never captures this, so it does not depend
    // on the backend still being there when it runs. The jobs below do the same.
    auto job = [state = m_state] { return state->storages(); };
    co_return co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<QList<RemoteItem>> DemoBackend::list(quint32, quint32 parent)
{
    auto job = [state = m_state, parent] { return state->list(parent); };
    co_return co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<void> DemoBackend::download(RemoteItem item, QString to, ProgressFunction progress)
{
    auto job = [state = m_state, id = item.id, to, progress] { copy(state->itemPath(id), to, progress); };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<void> DemoBackend::download(RemoteItem item, WritableFile file, ProgressFunction progress)
{
    auto job = [state = m_state, id = item.id, file, progress] {
        copyInto(state->itemPath(id), file, progress);
    };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<void> DemoBackend::downloadBatch(QList<DownloadRequest> files, BatchProgress progress,
                                               BatchOutcome outcome)
{
    auto job = [state = m_state, files, progress, outcome] {
        // The id is looked up as each file's turn comes, not for the whole batch beforehand. This
        // inner function borrows the job's state by reference and must not be kept beyond the job.
        const auto write = [&state](const DownloadRequest &request, const ProgressFunction &fileProgress) {
            copyInto(state->itemPath(request.item.id), request.file, fileProgress);
        };
        downloadEach(files, progress, outcome, write);
    };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

// The announced size and the storage id are ignored: pump asks the source file for its size, and
// there is only one storage.
runtime::Task<RemoteItem> DemoBackend::upload(QString source, QString name, quint64, quint32, quint32 parent,
                                              ProgressFunction progress)
{
    auto job = [state = m_state, source, name, parent, progress] {
        return state->upload(source, name, parent, progress);
    };
    co_return co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<RemoteItem> DemoBackend::createFolder(QString name, quint32, quint32 parent)
{
    auto job = [state = m_state, name, parent] { return state->createFolder(name, parent); };
    co_return co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<void> DemoBackend::rename(RemoteItem item, QString to)
{
    auto job = [state = m_state, id = item.id, to] { state->rename(id, to); };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<void> DemoBackend::delete_(RemoteItem item)
{
    auto job = [state = m_state, id = item.id] { state->remove(id); };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<std::optional<QByteArray>> DemoBackend::thumbnail(RemoteItem item)
{
    auto job = [state = m_state, id = item.id] { return state->thumbnail(id); };
    // Thumbnails are the only background jobs here; everything else is queued as urgent.
    co_return co_await m_worker.run(Priority::background, std::move(job));
}

void DemoBackend::copy(const QString &from, const QString &to, const ProgressFunction &progress)
{
    // The source is opened first, so a missing source fails before O_TRUNC can empty a file at the
    // destination. If the destination cannot be opened, nothing is unlinked either.
    FileCloser source{::open(encoded(from).constData(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0)
        throwFileError(QStringLiteral("open"), from);
    // Never write through a link that stands at the destination.
    FileCloser destination{
        ::open(encoded(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (destination.fd < 0)
        throwFileError(QStringLiteral("write"), to);
    // What a copy that fails for any reason wrote goes: never a partial file under its name.
    try {
        pump(source.fd, from, WritableFile{destination.fd, to}, progress);
    } catch (...) {
        ::unlink(encoded(to).constData());
        throw;
    }
}

// Writes to a descriptor the caller opened. It is neither closed nor its file removed on failure,
// so both stay with the caller, unlike in copy.
void DemoBackend::copyInto(const QString &from, const WritableFile &to, const ProgressFunction &progress)
{
    FileCloser source{::open(encoded(from).constData(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0)
        throwFileError(QStringLiteral("open"), from);
    pump(source.fd, from, to, progress);
}

// Copies until end of file and reports after each chunk. With full reads, 1,200,000 bytes are
// reported as 524288, 1048576 and 1200000, then once more at the end. Throws on a read or write
// error, or as cancelled when progress returns false.
void DemoBackend::pump(int sourceFd, const QString &from, const WritableFile &to,
                       const ProgressFunction &progress)
{
    struct stat info
    {};
    // The total serves only the progress reports; if fstat fails it is 0 and the copy still runs
    // to the end of the file.
    const quint64 total = ::fstat(sourceFd, &info) == 0 ? quint64(info.st_size) : 0;

    QByteArray buffer(chunkSize, Qt::Uninitialized);
    quint64 done = 0;
    for (;;) {
        const ssize_t got = ::read(sourceFd, buffer.data(), size_t(chunkSize));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throwFileError(QStringLiteral("read"), from);
        if (got == 0)
            break;
        // write may take fewer bytes than it is given, so the rest is offered again until the
        // whole chunk is out. An interrupted call is simply repeated.
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(to.descriptor, buffer.constData() + written, size_t(got - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throwFileError(QStringLiteral("write"), to.path);
            written += n;
        }
        done += quint64(got);
        // At 12 ms for each 512 KiB chunk the copy stays below about 44 MB a second, so progress
        // can be seen and cancelled.
        std::this_thread::sleep_for(std::chrono::microseconds(12000));
        if (!progress(done, total))
            throw DeviceError::cancelled();
    }
    // An empty file gets its only report here. The answer is ignored, since everything is already
    // written and there is nothing left to cancel.
    progress(total, total);
}

} // namespace device
