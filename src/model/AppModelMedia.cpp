// The media scan: every photo and video of the phone, found by walking its folders.
#include "AppModel.h"
#include "apple/IOSBackend.h"
#include "device/DeviceError.h"
#include "device/Log.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/Continuation.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <utility>
#include <vector>

namespace model {

using device::RemoteItem;
using device::StorageInfo;
using namespace std::chrono_literals;

namespace {

constexpr auto publicationInterval = 600ms;
// The most items one turn of the event loop adds to what is shown: merging them into the months
// stays within a few milliseconds.
constexpr qsizetype publicationSlice = 500;

// Lets the event loop run a turn (input, paint) before the caller goes on: a posted event waits
// for the events that were already there, where the runtime's own queue would resume at once.
runtime::Task<void> nextTurn()
{
    auto start = [](runtime::Continuation<void> continuation) {
        QTimer::singleShot(0, QCoreApplication::instance(), [continuation] { continuation.resume(); });
    };
    co_await runtime::withContinuation<void>(std::move(start));
}

int folderRank(const Location &location)
{
    static const QHash<QString, int> ranks{
        {QStringLiteral("dcim"), 0},        {QStringLiteral("camera"), 1}, {QStringLiteral("pictures"), 2},
        {QStringLiteral("screenshots"), 3}, {QStringLiteral("movies"), 4}, {QStringLiteral("download"), 5},
        {QStringLiteral("android"), 6},     {QStringLiteral("media"), 7},
    };
    if (location.path.isEmpty())
        return 100;
    return ranks.value(location.path.last().name.toLower(), 100);
}

double secondsSince(runtime::Clock::TimePoint start)
{
    return std::chrono::duration<double>(runtime::Clock::current().now() - start).count();
}

} // namespace

void AppModel::resetMedia()
{
    if (m_mediaTask)
        m_mediaTask->cancel();
    m_mediaTask.reset();
    if (m_sourceTask)
        m_sourceTask->cancel();
    m_sourceTask.reset();
    m_sources.clear();
    setSourceProgress(std::nullopt);
    setMediaSource(device::MediaSource::all);
    m_media.clear();
    m_mediaFolders.clear();
    m_mediaComplete = false;
    m_mediaProblem.reset();
    setIsScanningMedia(false);
    setMediaScanFolder(QString());
}

void AppModel::startMediaScan()
{
    if (m_mediaTask)
        m_mediaTask->cancel();
    m_media.clear();
    m_mediaFolders.clear();
    m_mediaComplete = false;
    setIsScanningMedia(true);
    m_mediaTask = runtime::spawn(runMediaScan(true, runtime::Clock::current().now()));
}

runtime::Task<void> AppModel::runMediaScan(bool initial, runtime::Clock::TimePoint start)
{
    const bool finished = co_await walkMedia(initial);
    if (!finished) {
        if (runtime::isCancelled())
            co_return;
        // The phone reported itself gone: the scan ends, and so does the phone.
        m_mediaTask.reset();
        setIsScanningMedia(false);
        setMediaScanFolder(QString());
        if (m_device)
            handleDisconnect();
        co_return;
    }
    m_mediaComplete = true;
    setIsScanningMedia(false);
    setMediaScanFolder(QString());
    m_mediaTask.reset();
    showMediaProblem();
    watchForUnlock();
    // The publications have shown every item, with its source where its folder tells it.
    device::log(
        QString::asprintf("Found %d photos and videos in %.1fs", int(m_media.size()), secondsSince(start)));
    if (!sourcesByFolder())
        classifySources();
}

void AppModel::rescanMedia()
{
    if (!m_mediaComplete || m_mediaTask)
        return;
    m_mediaTask = runtime::spawn(runRescan(runtime::Clock::current().now()));
}

runtime::Task<void> AppModel::runRescan(runtime::Clock::TimePoint start)
{
    const bool finished = co_await walkMedia(false);
    if (!finished) {
        if (runtime::isCancelled())
            co_return;
        m_mediaTask.reset();
        if (m_device)
            handleDisconnect();
        co_return;
    }
    m_mediaTask.reset();
    QSet<quint32> present;
    present.reserve(m_media.size());
    for (const RemoteItem &item : std::as_const(m_media))
        present.insert(item.id);
    m_sources.removeIf([&present](const auto &entry) { return !present.contains(entry.key()); });
    const bool byFolder = sourcesByFolder();
    if (byFolder)
        classifyByFolder();
    if (m_location.isMedia)
        setItems(m_media);
    device::log(QString::asprintf("Rescanned: %d photos and videos in %.1fs", int(m_media.size()),
                                  secondsSince(start)));
    if (!byFolder)
        classifySources();
}

runtime::Task<bool> AppModel::walkMedia(bool initial)
{
    m_mediaProblem.reset();
    std::vector<Location> stack;
    {
        QList<Location> roots;
        for (const StorageInfo &storage : std::as_const(m_storages))
            if (m_deviceKind != device::DeviceKind::apple || storage.role == StorageInfo::Role::cameraRoll)
                roots.append(Location{storage.id, storage.name, {}, false});
        for (auto root = roots.crbegin(); root != roots.crend(); ++root)
            stack.push_back(*root);
    }
    QList<RemoteItem> found;
    MediaFolders folders;
    std::optional<runtime::Clock::TimePoint> lastPublication;
    m_mediaRemovedSinceWalk.clear();
    m_mediaRenamedSinceWalk.clear();
    // A phone's folders should form a tree; one that shows a folder again below itself is not
    // walked twice.
    QSet<FolderKey> visited;

    while (!stack.empty()) {
        const Location location = std::move(stack.back());
        stack.pop_back();
        if (runtime::isCancelled())
            co_return false;
        if (!location.storageID)
            continue;
        const FolderKey key{*location.storageID, location.folderID()};
        if (visited.contains(key))
            continue;
        visited.insert(key);
        if (initial) {
            QStringList names;
            for (const Crumb &crumb : location.path)
                names.append(crumb.name);
            setMediaScanFolder(names.join(QStringLiteral(" › ")));
        }

        QList<RemoteItem> list;
        try {
            list = co_await listing(key.storage, key.folder, false);
        } catch (...) {
            if (device::isDisconnection(std::current_exception()))
                co_return false;
            // Any other failure skips this folder and what is below it; the phone's reason for
            // refusing a whole root is kept to be shown in place of an empty list.
            if (location.path.isEmpty())
                m_mediaProblem = device::DeviceError::userMessage(std::current_exception(), QString());
            continue;
        }
        // A cancelled walk publishes nothing more, not even what this listing brought.
        if (runtime::isCancelled())
            co_return false;

        QList<Location> subfolders;
        const bool inTopLevelAndroid = location.path.size() == 1 && location.path.first().name.compare(
                                                                        u"Android", Qt::CaseInsensitive) == 0;
        for (const RemoteItem &item : std::as_const(list)) {
            if (item.isFolder) {
                if (item.name.startsWith(QLatin1Char('.')))
                    continue;
                if (inTopLevelAndroid && item.name.compare(u"media", Qt::CaseInsensitive) == 0)
                    continue;
                Location inside = location;
                inside.path.append(Crumb{item.id, item.name});
                subfolders.append(std::move(inside));
            } else if (item.mediaKind) {
                found.append(item);
                folders.insert(item.id, location);
            }
        }
        orderMediaFolders(subfolders);
        for (auto sub = subfolders.crbegin(); sub != subfolders.crend(); ++sub)
            stack.push_back(*sub);

        const runtime::Clock::TimePoint now = runtime::Clock::current().now();
        if (initial && (!lastPublication || now - *lastPublication > publicationInterval)) {
            co_await publishFound(std::exchange(found, {}), std::exchange(folders, {}));
            if (runtime::isCancelled())
                co_return false;
            lastPublication = now;
        }
    }
    if (runtime::isCancelled())
        co_return false;
    if (initial) {
        co_await publishFound(std::move(found), std::move(folders));
        if (runtime::isCancelled())
            co_return false;
    } else {
        publishMedia(std::move(found), std::move(folders));
    }
    m_mediaRemovedSinceWalk.clear();
    m_mediaRenamedSinceWalk.clear();
    co_return true;
}

void AppModel::publishMedia(QList<RemoteItem> found, MediaFolders folders)
{
    if (!m_mediaRemovedSinceWalk.isEmpty()) {
        found.removeIf([this](const RemoteItem &item) { return m_mediaRemovedSinceWalk.contains(item.id); });
        for (quint32 id : std::as_const(m_mediaRemovedSinceWalk))
            folders.remove(id);
    }
    if (!m_mediaRenamedSinceWalk.isEmpty()) {
        for (RemoteItem &item : found) {
            const auto renamed = m_mediaRenamedSinceWalk.constFind(item.id);
            if (renamed != m_mediaRenamedSinceWalk.constEnd())
                item = *renamed;
        }
    }
    m_media = std::move(found);
    m_mediaFolders = std::move(folders);
}

runtime::Task<void> AppModel::publishFound(QList<RemoteItem> found, MediaFolders folders)
{
    for (qsizetype first = 0; first < found.size(); first += publicationSlice) {
        if (first > 0) {
            co_await nextTurn();
            if (runtime::isCancelled())
                co_return;
        }
        // Taken out of what was found as they go, so that no turn frees the whole of it.
        const qsizetype end = std::min(found.size(), first + publicationSlice);
        QList<RemoteItem> slice;
        slice.reserve(end - first);
        for (qsizetype i = first; i < end; ++i)
            slice.append(std::move(found[i]));
        appendMedia(std::move(slice), folders);
    }
}

void AppModel::appendMedia(QList<RemoteItem> slice, const MediaFolders &folders)
{
    if (!m_mediaRemovedSinceWalk.isEmpty())
        slice.removeIf([this](const RemoteItem &item) { return m_mediaRemovedSinceWalk.contains(item.id); });
    if (!m_mediaRenamedSinceWalk.isEmpty()) {
        for (RemoteItem &item : slice) {
            const auto renamed = m_mediaRenamedSinceWalk.constFind(item.id);
            if (renamed != m_mediaRenamedSinceWalk.constEnd())
                item = *renamed;
        }
    }
    for (const RemoteItem &item : std::as_const(slice)) {
        if (const Location *folder = folders.find(item.id))
            m_mediaFolders.insert(item.id, *folder);
    }
    if (sourcesByFolder())
        classifyByFolder(slice);
    // What is shown grows by the slice only when it shows the media list as it stands.
    const bool inStep =
        m_location.isMedia && m_items.constData() == m_media.constData() && m_items.size() == m_media.size();
    if (inStep)
        m_items = {}; // so that the media list grows in place instead of being copied
    m_media.append(slice);
    if (!m_location.isMedia)
        return;
    if (!inStep) {
        setItems(m_media);
        return;
    }
    m_items = m_media;
    appendDisplayedMedia(slice);
    emit itemsChanged();
}

void AppModel::noteMediaRemoved(const QSet<quint32> &ids)
{
    if (!m_mediaTask)
        return;
    m_mediaRemovedSinceWalk.unite(ids);
    // A first scan's slices already shown keep no trace of what is gone.
    for (quint32 id : ids) {
        m_mediaFolders.remove(id);
        m_sources.remove(id);
    }
}

void AppModel::noteMediaRenamed(const RemoteItem &item)
{
    if (m_mediaTask)
        m_mediaRenamedSinceWalk.insert(item.id, item);
}

void AppModel::showMediaProblem()
{
    if (m_location.isMedia && m_mediaComplete && m_media.isEmpty() && m_mediaProblem &&
        !m_mediaProblem->isEmpty())
        setLoadError(*m_mediaProblem);
}

void AppModel::watchForUnlock()
{
    const auto iPhone = std::dynamic_pointer_cast<apple::IOSBackend>(m_device);
    if (!iPhone || !m_mediaProblem)
        return;
    keepTask(runtime::spawn(watchLockOf(iPhone)));
}

runtime::Task<void> AppModel::watchLockOf(std::shared_ptr<apple::IOSBackend> iPhone)
{
    QPointer<AppModel> self(this);
    std::weak_ptr<apple::IOSBackend> watched = iPhone;
    auto onSwitch = [self, watched] {
        if (self)
            self->lockSwitched(watched.lock());
    };
    // A phone that refuses is left to Try Again; the backend watches at most once. The lock may
    // have switched before the watch began, unseen: a new watch looks once at once.
    if (co_await iPhone->watchLockState(std::move(onSwitch)))
        lockSwitched(iPhone);
}

void AppModel::lockSwitched(const std::shared_ptr<apple::IOSBackend> &iPhone)
{
    // The news tells no state: only a refusal still shown, and not being read again, is retried.
    if (!iPhone || iPhone != m_device || m_phase.kind != Phase::Kind::connected || !m_mediaProblem ||
        m_mediaTask)
        return;
    device::log(QStringLiteral("Reading the photos and videos of a locked phone again"));
    if (m_location.isMedia)
        reload();
    else
        resetMedia();
}

void AppModel::orderMediaFolders(QList<Location> &folders)
{
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Location &a, const Location &b) { return folderRank(a) < folderRank(b); });
}

} // namespace model
