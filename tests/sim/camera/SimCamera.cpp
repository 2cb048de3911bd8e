/*
 * Presents a folder on disk as a camera. create() reads the folder once into a tree of SimFolder
 * and SimFile items; afterwards the tree changes only through explicit calls, not when the disk
 * does. Session requests, deletions and delegate notices run as tasks on m_queue, while download()
 * does its work within the call. m_mutex guards the delegate and the two failure texts, and is
 * released before a delegate or completion is called, so these may call back into the camera.
 */
#include "SimCamera.h"

#include "device/FileNames.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace sim {

namespace {

std::optional<QDateTime> validDate(const QDateTime &date)
{
    // File systems that record no birth time give an invalid date, which becomes nullopt rather
    // than a false one.
    return date.isValid() ? std::optional<QDateTime>(date.toUTC()) : std::nullopt;
}

QString pathOf(const std::shared_ptr<apple::CameraItem> &item)
{
    if (const auto file = std::dynamic_pointer_cast<SimFile>(item))
        return file->path();
    // Whatever isn't a SimFile is taken to be a SimFolder without a check, so items of another
    // class must not get here.
    return std::static_pointer_cast<SimFolder>(item)->path();
}

} // namespace

SimCamera::SimCamera(QString root, SimCameraConfig config)
    : m_rootPath(std::move(root)), m_config(std::move(config)),
      m_root(std::make_shared<SimFolder>(this, QString(), QString())), m_percent(m_config.catalogPercent),
      m_restricted(m_config.accessRestricted), m_canDelete(m_config.canDeleteOneFile)
{}

std::shared_ptr<SimCamera> SimCamera::create(const QString &root, SimCameraConfig config)
{
    std::shared_ptr<SimCamera> camera(new SimCamera(root, std::move(config)));
    // Without a root the catalog stays empty; QDir would take an empty path as the working
    // directory and list that.
    if (!root.isEmpty())
        camera->load(camera->m_root, QString());
    return camera;
}

SimCamera::~SimCamera() = default;

// Fills a folder depth first, so a subfolder is complete before its parent receives it. Paths are
// relative to the root and joined with slashes: the entry 100APPLE in DCIM becomes DCIM/100APPLE,
// and the root itself is the empty path.
void SimCamera::load(const std::shared_ptr<SimFolder> &folder, const QString &path)
{
    const QDir dir(path.isEmpty() ? m_rootPath : diskPath(path));
    QList<std::shared_ptr<apple::CameraItem>> items;
    for (const QFileInfo &entry :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        const QString childPath =
            path.isEmpty() ? entry.fileName() : path + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            auto child = std::make_shared<SimFolder>(this, childPath, entry.fileName());
            child->setDates(validDate(entry.birthTime()), validDate(entry.lastModified()));
            load(child, childPath);
            items.append(child);
        } else {
            items.append(makeFile(childPath));
        }
    }
    folder->setContents(std::move(items));
}

std::shared_ptr<SimFile> SimCamera::makeFile(const QString &path)
{
    const QFileInfo info(diskPath(path));
    auto file = std::make_shared<SimFile>(this, path, info.fileName(), info.size());
    file->setDates(validDate(info.birthTime()), validDate(info.lastModified()));
    return file;
}

QList<apple::CameraCapability> SimCamera::capabilities() const
{
    if (m_canDelete)
        return {apple::CameraCapability::deleteOneFile};
    return {};
}

void SimCamera::setDelegate(std::weak_ptr<apple::CameraDeviceDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

bool SimCamera::delegateCleared() const
{
    // Tells a delegate that was reset from one that merely died. An expired weak_ptr still refers
    // to its control block and so orders differently from an empty one, whereas lock() would give
    // null for both. A delegate that was never set counts as cleared too.
    std::lock_guard lock(m_mutex);
    const std::weak_ptr<apple::CameraDeviceDelegate> none;
    return !m_delegate.owner_before(none) && !none.owner_before(m_delegate);
}

// The delegate is looked up when the task runs, not when it is posted, so a notice goes to whoever
// is set by then, or to nobody. The shared_ptr keeps it alive during the call.
void SimCamera::tell(std::function<void(apple::CameraDeviceDelegate &)> notice)
{
    m_queue.post([this, notice = std::move(notice)] {
        std::shared_ptr<apple::CameraDeviceDelegate> delegate;
        {
            std::lock_guard lock(m_mutex);
            delegate = m_delegate.lock();
        }
        if (delegate)
            notice(*delegate);
    });
}

void SimCamera::requestOpenSession(SessionCompletion completion)
{
    m_queue.post([this, completion = std::move(completion)] {
        QString failure;
        {
            std::lock_guard lock(m_mutex);
            // Read when the task runs, so a reason set after the request but before its turn still
            // counts. An empty reason lets the session open.
            failure = m_openFailure;
        }
        if (!failure.isEmpty()) {
            completion(failure);
            return;
        }
        m_sessionOpen = true;
        completion(std::nullopt);
    });
}

void SimCamera::requestCloseSession()
{
    // The request is counted at once, but the session remains open until the queued task runs.
    ++m_closeRequests;
    m_queue.post([this] { m_sessionOpen = false; });
}

void SimCamera::announceCatalogComplete()
{
    // Raised before the notice is posted, so the catalog already stands at 100 when the delegate
    // hears of it.
    m_percent = 100;
    tell([](apple::CameraDeviceDelegate &d) { d.cameraDidBecomeReadyWithCompleteContentCatalog(); });
}

void SimCamera::setAccessRestricted(bool restricted)
{
    m_restricted = restricted;
    if (restricted)
        tell([](apple::CameraDeviceDelegate &d) { d.cameraDidEnableAccessRestriction(); });
    else
        tell([](apple::CameraDeviceDelegate &d) { d.cameraDidRemoveAccessRestriction(); });
}

void SimCamera::failOpenWith(const QString &reason)
{
    std::lock_guard lock(m_mutex);
    m_openFailure = reason;
}

void SimCamera::failDownloadsWith(const QString &reason)
{
    std::lock_guard lock(m_mutex);
    m_downloadFailure = reason;
}

// Walks down from the root one path part at a time, comparing with the last part of each item's
// path. If several items match, the last one wins. An empty path finds nothing; it does not return
// the root.
std::shared_ptr<apple::CameraItem> SimCamera::item(const QString &path) const
{
    std::shared_ptr<apple::CameraItem> found;
    QList<std::shared_ptr<apple::CameraItem>> level = m_root->contents();
    for (const QString &part : path.split(QLatin1Char('/'))) {
        found = nullptr;
        for (const auto &candidate : level) {
            if (pathOf(candidate).section(QLatin1Char('/'), -1) == part)
                found = candidate;
        }
        if (!found)
            return nullptr;
        if (const auto folder = std::dynamic_pointer_cast<SimFolder>(found))
            level = folder->contents();
    }
    return found;
}

std::shared_ptr<SimFile> SimCamera::file(const QString &path) const
{
    return std::dynamic_pointer_cast<SimFile>(item(path));
}

std::shared_ptr<SimFolder> SimCamera::folder(const QString &path) const
{
    return std::dynamic_pointer_cast<SimFolder>(item(path));
}

// DCIM/IMG_1.JPG gives the folder DCIM; IMG_1.JPG, having no slash, gives the root. Null if the
// parent isn't a folder in the catalog.
std::shared_ptr<SimFolder> SimCamera::parentOf(const QString &path) const
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? m_root : folder(path.left(slash));
}

// Changes the catalog only; no file is deleted here. The notice holds the item, keeping it alive
// until the delegate has seen it. A second call for the same path finds nothing and sends no
// notice.
void SimCamera::remove(const QString &path)
{
    const std::shared_ptr<apple::CameraItem> gone = item(path);
    if (!gone || !parentOf(path)->removeChild(gone.get()))
        return;
    tell([gone](apple::CameraDeviceDelegate &d) { d.cameraDidRemoveItems({gone}); });
}

// The file must already be on disk, as its size and dates are read now, and its parent folder must
// be in the catalog. The delegate isn't told.
std::shared_ptr<SimFile> SimCamera::addFromDisk(const QString &path)
{
    std::shared_ptr<SimFile> file = makeFile(path);
    parentOf(path)->append(file);
    return file;
}

void SimCamera::requestDeleteFiles(QList<std::shared_ptr<apple::CameraItem>> items, DeleteFailed deleteFailed,
                                   DeleteCompletion completion)
{
    ++m_deleteRequests;
    m_queue.post([this, items = std::move(items), deleteFailed = std::move(deleteFailed),
                  completion = std::move(completion)] {
        // Copied once, so one setting governs the whole batch. With completionError nothing is
        // tried and completion carries the error. With perItem the refusals go through
        // deleteFailed and completion still reports no error, so success there doesn't mean that
        // the items are gone.
        const DeleteRefusal refusal = m_refusal;
        if (refusal == DeleteRefusal::completionError) {
            completion(QStringLiteral("The device didn't delete the items."));
            return;
        }
        QList<std::shared_ptr<apple::CameraItem>> deleted;
        for (const std::shared_ptr<apple::CameraItem> &target : items) {
            const bool isFile = bool(std::dynamic_pointer_cast<SimFile>(target));
            const QString path = pathOf(target);
            if (refusal == DeleteRefusal::perItem) {
                deleteFailed(target, QStringLiteral("“%1” is protected.").arg(target->name()));
                continue;
            }
            const bool removed =
                isFile ? QFile::remove(diskPath(path)) : QDir(diskPath(path)).removeRecursively();
            // The disk comes first: if deletion there fails, the item keeps its place in the
            // catalog. A folder goes with its whole contents.
            if (!removed || !parentOf(path)->removeChild(target.get())) {
                deleteFailed(target, QString());
                continue;
            }
            deleted.append(target);
        }
        // One notice covers the batch. The delegate is called directly because tell() would only
        // queue the notice, and here it must arrive before completion.
        if (!deleted.isEmpty()) {
            std::shared_ptr<apple::CameraDeviceDelegate> delegate;
            {
                std::lock_guard lock(m_mutex);
                delegate = m_delegate.lock();
            }
            if (delegate)
                delegate->cameraDidRemoveItems(deleted);
        }
        completion(std::nullopt);
    });
}

// Copies chunk by chunk inside the call and reports through completion exactly once on each path,
// before returning.
void SimCamera::download(std::shared_ptr<SimFile> file, apple::DownloadOptions options,
                         std::shared_ptr<apple::DownloadProgress> progress,
                         apple::CameraFile::DownloadCompletion completion)
{
    QString failure;
    {
        std::lock_guard lock(m_mutex);
        failure = m_downloadFailure;
    }
    if (!failure.isEmpty()) {
        completion(failure);
        return;
    }
    // A camera writes only where it was told: one safe name in an existing folder.
    const QString target = options.downloadsDirectory + QLatin1Char('/') + options.saveAsFileName;
    if (!device::isSafeFileName(options.saveAsFileName) || !QFileInfo(options.downloadsDirectory).isDir() ||
        (!options.overwrite && QFileInfo::exists(target))) {
        completion(QStringLiteral("The file couldn't be saved."));
        return;
    }
    QFile source(diskPath(file->path()));
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a cancelled or
    // failed download leaves no partial file and an existing target stays as it was.
    QSaveFile out(target);
    if (!source.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
        completion(QStringLiteral("The file couldn't be read."));
        return;
    }
    const qint64 total = source.size();
    qint64 done = 0;
    while (done < total) {
        // Checked before each chunk, so a cancellation that comes after the last one no longer
        // stops the download.
        if (progress->isCancelled()) {
            out.cancelWriting();
            completion(QStringLiteral("The download was cancelled."));
            return;
        }
        const QByteArray chunk = source.read(m_config.chunkSize);
        // An empty chunk before the expected total means that the source failed or shrank; without
        // this test the loop would never end.
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            completion(QStringLiteral("The file couldn't be copied."));
            return;
        }
        done += chunk.size();
        // With 10 bytes and a chunk size of 4 the fractions are 0.4, 0.8 and 1.
        progress->setFractionCompleted(double(done) / double(total));
    }
    // The loop never runs for an empty file, so its progress is completed here, without dividing
    // by zero.
    if (total == 0)
        progress->setFractionCompleted(1);
    if (!out.commit()) {
        completion(QStringLiteral("The file couldn't be saved."));
        return;
    }
    completion(std::nullopt);
}

} // namespace sim
