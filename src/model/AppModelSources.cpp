// Where each photo and video came from: camera, screenshots or saved.
#include "AppModel.h"
#include "MediaOrder.h"
#include "apple/IOSBackend.h"
#include "apple/camera/AppleBackend.h"
#include "device/Log.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"

namespace model {

using device::MediaSource;
using device::RemoteItem;
using namespace std::chrono_literals;

namespace {

// Minimum time between two updates of the progress and display in classifyEach, so that not every
// item causes one.
constexpr auto progressInterval = 500ms;

// The folder an item lies in decides: a "screenshots" folder anywhere on the way, else DCIM/Camera
// and below, else saved.
MediaSource sourceByFolder(const std::optional<Location> &folder)
{
    QStringList names;
    if (folder)
        for (const Crumb &crumb : folder->path)
            names.append(crumb.name.toLower());
    if (names.contains(QStringLiteral("screenshots")))
        return MediaSource::screenshots;
    if (names.size() >= 2 && names[0] == QLatin1String("dcim") && names[1] == QLatin1String("camera"))
        return MediaSource::camera;
    return MediaSource::saved;
}

} // namespace

// An iPhone has to be asked item by item, which runs as a task that can be stopped. For other
// phones the folder gives the answer, so the work is done before this returns.
void AppModel::classifySources()
{
    if (m_sourceTask)
        m_sourceTask->cancel();
    const std::shared_ptr<apple::IOSBackend> iPhone = std::dynamic_pointer_cast<apple::IOSBackend>(m_device);
    if (iPhone) {
        QList<RemoteItem> pending;
        // Answers from an earlier run are kept, so a restarted classification takes up only what
        // is left.
        for (const RemoteItem &item : std::as_const(m_media))
            if (!m_sources.contains(item.id))
                pending.append(item);
        // The newest items are asked about first and so get their answers first.
        sortNewestFirst(pending);
        if (pending.isEmpty())
            return;
        const runtime::Clock::TimePoint start = runtime::Clock::current().now();
        setSourceProgress(0);
        m_sourceTask = runtime::spawn(classifyEach(std::move(pending), m_device, start));
        return;
    }
    classifyByFolder();
    updateDisplayedItems();
}

// Also true when no phone is open.
bool AppModel::sourcesByFolder() const
{
    return !std::dynamic_pointer_cast<apple::IOSBackend>(m_device);
}

void AppModel::classifyByFolder()
{
    // Makes room for one answer per item up front, which avoids repeated rehashing with large
    // libraries.
    m_sources.reserve(m_media.size());
    classifyByFolder(m_media);
}

void AppModel::classifyByFolder(const QList<RemoteItem> &items)
{
    // The items of one folder share its answer: each folder is looked at once.
    QHash<FolderKey, MediaSource> folderSources;
    for (const RemoteItem &item : items) {
        const Location *folder = m_mediaFolders.find(item.id);
        // An item whose folder isn't known counts as saved.
        if (!folder) {
            m_sources.insert(item.id, sourceByFolder(std::nullopt));
            continue;
        }
        const FolderKey key{folder->storageID.value_or(0), folder->folderID()};
        auto known = folderSources.constFind(key);
        // For 300 photos in one folder, sourceByFolder runs once and the other 299 find its answer
        // here.
        if (known == folderSources.constEnd())
            known = folderSources.insert(key, sourceByFolder(*folder));
        m_sources.insert(item.id, *known);
    }
}

runtime::Task<void> AppModel::classifyEach(QList<RemoteItem> pending, DevicePtr backend,
                                           runtime::Clock::TimePoint start)
{
    const std::shared_ptr<apple::IOSBackend> iPhone = std::dynamic_pointer_cast<apple::IOSBackend>(backend);
    runtime::Clock::TimePoint lastPublication = runtime::Clock::current().now();
    for (qsizetype i = 0; i < pending.size(); ++i) {
        // Stops between items, before another request goes to the phone.
        if (runtime::isCancelled())
            co_return;
        const RemoteItem item = pending[i];
        std::optional<MediaSource> source;
        try {
            // Chooses how to ask. Camera roll items go through image capture when it is available;
            // failing that, a video is taken to be from the camera without asking, and anything
            // else is looked up on the worker at background priority, behind urgent requests.
            if (item.storageID == apple::AppleBackend::cameraRollStorageID && iPhone->imageCapture()) {
                source = co_await iPhone->imageCapture()->source(item);
            } else if (item.mediaKind == device::MediaKind::video) {
                source = MediaSource::camera;
            } else {
                // The job holds its own copies of the item and the backend pointer, so both last
                // until it has run.
                auto job = [iPhone, item] { return iPhone->source(item); };
                source = co_await iPhone->worker().run(device::Priority::background, std::move(job));
            }
        } catch (...) {
            // Unclassified: counted under all only, and looked at again next time.
        }
        // A lookup that returns after the classification was stopped records nothing.
        if (runtime::isCancelled() || m_device != backend)
            co_return;
        if (source)
            m_sources.insert(item.id, *source);
        const runtime::Clock::TimePoint now = runtime::Clock::current().now();
        if (now - lastPublication > progressInterval) {
            // Counts the items before this one: at i = 50 of 200 it gives 25. It stays below 100,
            // as i is less than the size.
            setSourceProgress(int(i * 100 / pending.size()));
            // The sources are recorded in any case, but the display is rebuilt only while the
            // media are shown.
            if (m_location.isMedia)
                updateDisplayedItems();
            lastPublication = now;
        }
    }
    // No value means that no classification is running, unlike 0, which marks its start.
    setSourceProgress(std::nullopt);
    // An empty handle counts as done in choresDone.
    m_sourceTask.reset();
    // Shows the answers recorded since the last timed update.
    if (m_location.isMedia)
        updateDisplayedItems();
    device::log(
        QString::asprintf("Sorted %d of %d by source in %.1fs", int(m_sources.size()), int(pending.size()),
                          std::chrono::duration<double>(runtime::Clock::current().now() - start).count()));
}

} // namespace model
