/*
 * Presents an iPhone's or iPad's camera roll as a storage that can be listed, copied from and
 * deleted from, but not written to. Camera objects get numeric ids when they are first listed, and
 * later calls find them again by id. Listing waits until the catalogue is complete, which either
 * the camera's notice or a periodic check reports, whichever comes first. Camera requests that
 * answer by callback are turned into awaitable ones through continuations. Closing refuses new
 * work at once and leaves the rest of the teardown to the main thread, where the camera's notices
 * are handled too.
 */
#include "AppleBackend.h"

#include "CameraMetadata.h"
#include "device/CancelToken.h"
#include "device/DeviceError.h"
#include "device/FileNames.h"
#include "device/Log.h"
#include "device/Printable.h"
#include "device/ThumbnailHelpers.h"
#include "runtime/Cancellation.h"
#include "runtime/MainThread.h"
#include "runtime/Sleep.h"

#include <QtGlobal>
#include <cmath>
#include <mutex>

namespace apple {

using device::DeviceError;
using device::RemoteItem;
using device::StorageInfo;

namespace {

const QString refusal = QStringLiteral(
    "iPhone and iPad only let a computer copy photos and videos off them, not add or rename files.");

// Gives the first date present, in the order the caller prefers them; it does not look for the
// earliest one.
std::optional<QDateTime> firstDate(std::initializer_list<std::optional<QDateTime>> dates)
{
    for (const std::optional<QDateTime> &date : dates)
        if (date)
            return date;
    return std::nullopt;
}

// size × fraction cut toward zero, with the fraction held to [0, 1] whatever the camera says.
quint64 bytesDone(quint64 size, double fraction)
{
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0 and never reaches the conversion below.
    if (!(fraction > 0))
        return 0;
    if (fraction >= 1)
        return size;
    // For example, 1000 bytes at 0.2567 give 256. The two tests above keep the product between 0
    // and `size`.
    return quint64(double(size) * fraction);
}

} // namespace

// The camera's view of the backend: it lives apart from the backend and refers to it weakly,
// so a notice on the camera's thread never keeps the backend alive or reaches it once it is gone.
class AppleBackend::Delegate final : public CameraDeviceDelegate
{
public:
    explicit Delegate(std::weak_ptr<AppleBackend> backend) : m_backend(std::move(backend)) {}

    void cameraDidBecomeReadyWithCompleteContentCatalog() override
    {
        // The weak reference is locked only once the main thread runs this, so a backend that went
        // away in the meantime is simply skipped.
        runtime::postToMain([backend = m_backend] {
            if (std::shared_ptr<AppleBackend> b = backend.lock())
                b->markReady();
        });
    }
    void cameraDidRemoveItems(QList<std::shared_ptr<CameraItem>> items) override
    {
        // The list holds shared references, so the items stay alive until forget() has looked up
        // their addresses.
        runtime::postToMain([backend = m_backend, items = std::move(items)] {
            if (std::shared_ptr<AppleBackend> b = backend.lock())
                b->forget(items);
        });
    }
    void cameraDidRemoveAccessRestriction() override { device::log(QStringLiteral("Apple device unlocked")); }
    void cameraDidEnableAccessRestriction() override { device::log(QStringLiteral("Apple device locked")); }

private:
    const std::weak_ptr<AppleBackend> m_backend;
};

AppleBackend::AppleBackend(std::shared_ptr<CameraDevice> camera) : m_camera(std::move(camera))
{
    Q_ASSERT(m_camera);
    const QString productKind = m_camera->productKind();
    // Falls back from the camera's name to its product kind and then to a fixed text, so the name
    // is never empty.
    m_name = !m_camera->name().isEmpty() ? m_camera->name()
             : !productKind.isEmpty()    ? productKind
                                         : QStringLiteral("iPhone");
    m_vendorID = m_camera->usbVendorID();
    m_productID = m_camera->usbProductID();
    m_symbol = productKind.contains(QLatin1String("iPad"), Qt::CaseInsensitive) ? QStringLiteral("ipad")
                                                                                : QStringLiteral("iphone");
}

std::shared_ptr<AppleBackend> AppleBackend::make(std::shared_ptr<CameraDevice> camera)
{
    return std::shared_ptr<AppleBackend>(new AppleBackend(std::move(camera)));
}

AppleBackend::~AppleBackend()
{
    m_catalogWatcher.cancel();
    // Only reached without close() when the last owner let go while callers waited; they hold
    // no reference to the backend past the wait, so failing them is safe.
    failWaiters();
}

// Opens the camera session and gives a backend whose catalogue may still be loading;
// waitUntilReady() covers that gap. A refused session throws the camera's own error text.
runtime::Task<std::shared_ptr<AppleBackend>> AppleBackend::open(std::shared_ptr<CameraDevice> camera)
{
    std::shared_ptr<AppleBackend> backend = make(camera);
    backend->m_delegate = std::make_shared<Delegate>(backend);
    // Set before the session is requested, so a ready notice that arrives while it opens is not
    // missed.
    camera->setDelegate(backend->m_delegate);
    auto start = [camera](runtime::Continuation<CameraError> continuation) {
        camera->requestOpenSession(
            [continuation](CameraError error) { continuation.resume(std::move(error)); });
    };
    const CameraError error = co_await runtime::withContinuation<CameraError>(std::move(start));
    if (error) {
        // The camera may outlive this failed attempt, so it is told to stop reporting to the
        // delegate.
        camera->setDelegate({});
        throw DeviceError::failed(*error);
    }
    const QString productKind = camera->productKind();
    device::log(QStringLiteral("Opened %1 (%2)")
                    .arg(device::printable(backend->m_name), productKind.isEmpty()
                                                                 ? QStringLiteral("Apple device")
                                                                 : device::printable(productKind)));
    // The watcher gets only a weak reference. A strong one would let the running task keep the
    // backend alive, and the destructor, which cancels the task, would not run.
    backend->m_catalogWatcher = runtime::spawn(watchCatalogue(backend));
    co_return backend;
}

// Checks the catalogue's progress at intervals, so that readiness doesn't depend on the camera's
// notice alone. It ends when the backend is gone or ready, or when the task is cancelled.
runtime::Task<void> AppleBackend::watchCatalogue(std::weak_ptr<AppleBackend> weakBackend)
{
    for (;;) {
        {
            // The strong reference lives only within this block. It has to be gone before the
            // sleep, or the backend would be kept alive for the whole interval.
            const std::shared_ptr<AppleBackend> backend = weakBackend.lock();
            if (!backend || backend->m_isReady || runtime::isCancelled())
                co_return;
            if (backend->m_camera->contentCatalogPercentCompleted() >= 100) {
                device::log(device::printable(backend->m_name) + QStringLiteral(" catalog reached 100%"));
                backend->markReady();
                co_return;
            }
        }
        try {
            co_await runtime::sleepFor(catalogueCheckInterval);
        } catch (const runtime::CancellationError &) {
            co_return;
        }
    }
}

void AppleBackend::markReady()
{
    // Both the notice and the watcher can get here; the second arrival does nothing.
    if (m_isReady)
        return;
    m_isReady = true;
    device::log(device::printable(m_name) + QStringLiteral(" is ready"));
    // The list is swapped out before anyone is resumed, so a waiter that runs at once can't change
    // the list being walked, and none is resumed twice.
    for (const runtime::Continuation<void> &waiter : std::exchange(m_readyWaiters, {}))
        waiter.resume();
}

// Returns at once when the catalogue is complete, otherwise parks the caller in m_readyWaiters.
// markReady() lets it go on, and failWaiters() makes it throw a disconnection.
runtime::Task<void> AppleBackend::waitUntilReady()
{
    requireOpen();
    if (m_isReady)
        co_return;
    auto start = [this](runtime::Continuation<void> continuation) { m_readyWaiters.push_back(continuation); };
    co_await runtime::withContinuation<void>(std::move(start));
}

// Builds the record for one camera item. An item already seen keeps its id, so records from
// repeated listings refer to the same object until forget() drops it.
RemoteItem AppleBackend::remoteItem(const std::shared_ptr<CameraItem> &item, quint32 parent)
{
    quint32 id;
    if (auto found = m_ids.find(item.get()); found != m_ids.end()) {
        id = found->second;
    } else {
        // rootFolderID can't be handed out, because list() would take an item with that id for the
        // top level.
        if (m_nextID == device::rootFolderID)
            throw DeviceError::failed(QStringLiteral("The device shows more items than can be listed."));
        id = m_nextID++;
        // The two maps change together. m_items keeps the item alive, so the address used as key
        // in m_ids can't be reused by another object while the entry exists.
        m_ids.emplace(item.get(), id);
        m_items.emplace(id, item);
    }
    const QString name = item->name().isEmpty() ? QStringLiteral("Untitled") : item->name();
    if (const auto file = std::dynamic_pointer_cast<CameraFile>(item)) {
        // A size of zero or less counts as 0; converted directly, a negative one would become a
        // huge unsigned number.
        const quint64 size = file->fileSize() < 1 ? 0 : quint64(file->fileSize());
        // The Exif date comes first, then the file's creation date, and the modification date only
        // when both are missing.
        const std::optional<QDateTime> modified =
            firstDate({file->exifCreationDate(), file->creationDate(), file->modificationDate()});
        return RemoteItem(id, cameraRollStorageID, parent, name, size, modified, false);
    }
    const std::optional<QDateTime> modified = firstDate({item->creationDate(), item->modificationDate()});
    const bool isFolder = bool(std::dynamic_pointer_cast<CameraFolder>(item));
    return RemoteItem(id, cameraRollStorageID, parent, name, 0, modified, isFolder);
}

QList<RemoteItem> AppleBackend::remoteItems(const QList<std::shared_ptr<CameraItem>> &items, quint32 parent)
{
    QList<RemoteItem> records;
    records.reserve(items.size());
    for (const std::shared_ptr<CameraItem> &item : items)
        if (item) // a listing from outside: an empty entry names nothing
            records.append(remoteItem(item, parent));
    return records;
}

// Drops removed items from both maps. Their ids are not given out again, so an old record finds
// nothing instead of another file; items that were never listed are passed over.
void AppleBackend::forget(const QList<std::shared_ptr<CameraItem>> &items)
{
    for (const std::shared_ptr<CameraItem> &item : items) {
        const auto found = m_ids.find(item.get());
        if (found == m_ids.end())
            continue;
        const quint32 id = found->second;
        m_ids.erase(found);
        m_items.erase(id);
    }
}

void AppleBackend::requireOpen() const
{
    if (m_closed.load(std::memory_order_acquire))
        throw DeviceError::disconnected();
}

// Finds the item behind an id as a `T`. An unknown id and an item of another kind both give null,
// so a folder's id can't be used for a download.
template <class T>
std::shared_ptr<T> AppleBackend::known(quint32 id) const
{
    const auto found = m_items.find(id);
    return found == m_items.end() ? nullptr : std::dynamic_pointer_cast<T>(found->second);
}

runtime::Task<QList<StorageInfo>> AppleBackend::storages()
{
    requireOpen();
    // Asked before the wait: a locked device gives an empty list at once instead of holding the
    // caller until its catalogue is complete.
    if (m_camera->isAccessRestrictedAppleDevice())
        co_return QList<StorageInfo>();
    co_await waitUntilReady();
    StorageInfo roll;
    roll.id = cameraRollStorageID;
    roll.name = QStringLiteral("Camera Roll");
    roll.role = StorageInfo::Role::cameraRoll;
    roll.access = StorageInfo::Access::copyAndDelete;
    co_return QList<StorageInfo>{roll};
}

// Lists the top level or one folder, ignoring the storage id because there is only one storage. A
// subfolder must have been listed before, since its id is looked up among the known items.
runtime::Task<QList<RemoteItem>> AppleBackend::list(quint32, quint32 parent)
{
    co_await waitUntilReady();
    QList<std::shared_ptr<CameraItem>> children;
    if (parent == device::rootFolderID) {
        children = m_camera->contents();
    } else {
        const std::shared_ptr<CameraFolder> folder = known<CameraFolder>(parent);
        if (!folder)
            throw DeviceError::failed(QStringLiteral("That folder is no longer on the device."));
        children = folder->contents();
    }
    co_return remoteItems(children, parent);
}

// Copies one file to the path `to`, replacing a file already there. The progress function can stop
// the copy by returning false, which ends here as a cancellation.
runtime::Task<void> AppleBackend::download(RemoteItem item, QString to, device::ProgressFunction progress)
{
    requireOpen();
    const std::shared_ptr<CameraFile> file = known<CameraFile>(item.id);
    if (!file)
        throw DeviceError::failed(QStringLiteral("“%1” is no longer on the device.").arg(item.name));
    DownloadOptions options;
    const qsizetype slash = to.lastIndexOf(QLatin1Char('/'));
    // "/tmp/a.jpg" splits into "/tmp" and "a.jpg". For "/a.jpg" the part before the slash is
    // empty, so the root is named outright.
    options.downloadsDirectory = slash == 0 ? QStringLiteral("/") : to.left(slash);
    options.saveAsFileName = to.mid(slash + 1);
    options.overwrite = true;
    // A path without any slash names no folder and is refused along with unsuitable file names,
    // before the camera is asked for anything.
    if (slash < 0 || !device::isSafeFileName(options.saveAsFileName))
        throw DeviceError::failed(QStringLiteral("The name “%1” can't be used.").arg(to));

    // Shared with the camera's thread, where progress is reported and the token set.
    struct Transfer
    {
        device::CancelToken token;
        quint64 size = 0;
        device::ProgressFunction progress;
    };
    auto transfer = std::make_shared<Transfer>();
    transfer->size = item.size;
    transfer->progress = std::move(progress);
    auto observer = [transfer](DownloadProgress &observed, double fraction) {
        if (!transfer->progress)
            return;
        if (!transfer->progress(bytesDone(transfer->size, fraction), transfer->size)) {
            // The token records that the caller stopped the copy, and cancelling the observed
            // progress tells the camera. Without the token the end of the copy could not be told
            // from a failure.
            transfer->token.cancel();
            observed.cancel();
        }
    };
    auto tracker = std::make_shared<DownloadProgress>(std::move(observer));
    auto start = [file, options, tracker](runtime::Continuation<CameraError> continuation) {
        // The callback holds the tracker, which keeps it alive until the camera is done.
        // Observation stops before the waiting coroutine is resumed.
        file->requestDownload(options, tracker, [tracker, continuation](CameraError error) {
            tracker->stopObserving();
            continuation.resume(std::move(error));
        });
    };
    const CameraError error = co_await runtime::withContinuation<CameraError>(std::move(start));
    // Looked at before the error, so a copy the caller stopped is reported as cancelled whatever
    // the camera answered, even success.
    if (transfer->token.isCancelled())
        throw DeviceError::cancelled();
    if (error)
        throw DeviceError::failed(*error);
}

runtime::Task<RemoteItem> AppleBackend::upload(QString, QString, quint64, quint32, quint32,
                                               device::ProgressFunction)
{
    throw DeviceError::failed(refusal);
    // Never reached, but it makes this function a coroutine: the refusal is then thrown where the
    // task is awaited, not out of the call itself.
    co_return RemoteItem(0, 0, 0, {}, 0, std::nullopt, false);
}

runtime::Task<RemoteItem> AppleBackend::createFolder(QString, quint32, quint32)
{
    throw DeviceError::failed(refusal);
    co_return RemoteItem(0, 0, 0, {}, 0, std::nullopt, false);
}

runtime::Task<void> AppleBackend::rename(RemoteItem, QString)
{
    throw DeviceError::failed(refusal);
    co_return;
}

// Deletes one item. An id that is no longer known counts as already deleted and succeeds. The maps
// are left alone here; forget() clears them when the camera reports the removal.
runtime::Task<void> AppleBackend::delete_(RemoteItem item)
{
    requireOpen();
    const std::shared_ptr<CameraItem> target = known<CameraItem>(item.id);
    if (!target)
        co_return;
    if (!m_camera->capabilities().contains(CameraCapability::deleteOneFile))
        throw DeviceError::failed(QStringLiteral("This device doesn't allow deleting from a computer."));

    // The per-item failures arrive before the completion, possibly on another thread.
    struct Failures
    {
        std::mutex mutex;
        QStringList reasons;
    };
    auto failures = std::make_shared<Failures>();
    // Takes the camera and the target by shared reference, so the request doesn't depend on the
    // backend's own members while it runs.
    auto start = [camera = m_camera, target, failures](runtime::Continuation<CameraError> continuation) {
        auto failed = [failures](std::shared_ptr<CameraItem>, QString reason) {
            std::lock_guard lock(failures->mutex);
            failures->reasons.append(std::move(reason));
        };
        camera->requestDeleteFiles({target}, std::move(failed), [continuation](CameraError error) {
            continuation.resume(std::move(error));
        });
    };
    const CameraError error = co_await runtime::withContinuation<CameraError>(std::move(start));
    // An error for the whole request comes first; the reasons given per item matter only when the
    // request itself succeeded.
    if (error)
        throw DeviceError::failed(*error);
    std::lock_guard lock(failures->mutex);
    if (!failures->reasons.isEmpty()) {
        // One item was asked for, so the first reason is enough. An empty one is replaced by a
        // text naming the file.
        const QString reason = failures->reasons.first();
        throw DeviceError::failed(
            reason.isEmpty() ? QStringLiteral("“%1” couldn't be deleted from the device.").arg(item.name)
                             : reason);
    }
}

// Three outcomes must stay apart: no value means there is no thumbnail, CancellationError that
// nobody wants it any more, and ThumbnailFailure that the attempt failed only for now.
runtime::Task<std::optional<QByteArray>> AppleBackend::thumbnail(RemoteItem item)
{
    const std::shared_ptr<CameraFile> file = known<CameraFile>(item.id);
    if (!file || m_closed.load(std::memory_order_acquire))
        co_return std::nullopt;
    // Nobody waits once the task is cancelled: the request is dropped before the device or a
    // helper is asked, and a later one asks again.
    const auto waiter = std::make_shared<device::CancelToken>();
    runtime::CancellationHandlerScope onCancel([waiter] { device::ThumbnailHelpers::cancel(*waiter); });
    using Data = std::optional<QByteArray>;
    struct Made
    {
        Data data;
        bool passing = false;
    };
    // The request carries two tokens: `waiter` belongs to this call alone, while m_open is shared
    // by all thumbnail requests of the backend and cancelled by close().
    auto start =
        [file, waiters = device::ThumbnailWaiters{waiter, m_open}](runtime::Continuation<Made> continuation) {
            file->requestThumbnailData(thumbnailMaxPixelSize, waiters,
                                       [continuation](Data data, CameraError, bool passing) {
                                           continuation.resume(Made{std::move(data), passing});
                                       });
        };
    Made made = co_await runtime::withContinuation<Made>(std::move(start));
    // Data that arrived despite a cancellation is still returned; only an empty answer is taken
    // for the cancelled one.
    if (!made.data && (waiter->isCancelled() || m_open->isCancelled()))
        throw runtime::CancellationError();
    // Not "no thumbnail": the store asks again later.
    if (!made.data && made.passing)
        throw device::ThumbnailFailure();
    co_return std::move(made.data);
}

// Describes where the picture came from, using the file's metadata. An unknown id, a closed
// backend and missing metadata all give none instead of throwing.
runtime::Task<std::optional<device::MediaSource>> AppleBackend::source(RemoteItem item)
{
    const std::shared_ptr<CameraFile> file = known<CameraFile>(item.id);
    if (!file || m_closed.load(std::memory_order_acquire))
        co_return std::nullopt;
    using Metadata = std::optional<QVariantMap>;
    auto start = [file](runtime::Continuation<Metadata> continuation) {
        file->requestMetadataDictionary(
            [continuation](Metadata metadata, CameraError) { continuation.resume(std::move(metadata)); });
    };
    const Metadata metadata = co_await runtime::withContinuation<Metadata>(std::move(start));
    if (!metadata)
        co_return std::nullopt;
    co_return mediaSource(*metadata);
}

// May be called on any thread that holds the backend through a shared pointer, which
// shared_from_this() requires. Calls that check m_closed are refused from here on, while callers
// already waiting are failed later, on the main thread.
void AppleBackend::close()
{
    m_closed.store(true, std::memory_order_release);
    device::ThumbnailHelpers::cancel(*m_open);
    // Holds the backend until its camera is let go, even when the caller drops it at once.
    runtime::postToMain([backend = shared_from_this()] { backend->finishClose(); });
}

// Can run twice without harm: by then the waiter list is empty, and the session is closed only if
// it is still open.
void AppleBackend::finishClose()
{
    m_catalogWatcher.cancel();
    failWaiters();
    // Detached before the session is closed, so notices caused by the closing find no delegate.
    m_camera->setDelegate({});
    if (m_camera->hasOpenSession())
        m_camera->requestCloseSession();
}

void AppleBackend::failWaiters()
{
    // Swapped out first, as in markReady(), so each waiter is resumed exactly once even if
    // resuming it leads back here.
    for (const runtime::Continuation<void> &waiter : std::exchange(m_readyWaiters, {}))
        waiter.resumeThrowing(DeviceError::disconnected());
}

} // namespace apple
