// File actions: copies both ways, new folders, renames, deletes, app installs and drags out.
#include "AppModel.h"
#include "DragExport.h"
#include "FilePanels.h"
#include "apple/IOSBackend.h"
#include "apple/IPAPackage.h"
#include "device/AppSettings.h"
#include "device/DeviceError.h"
#include "device/ErrorText.h"
#include "runtime/Cancellation.h"
#include "transfer/TransferManager.h"
#include "transfer/UniqueName.h"

#include <QPointer>
#include <QStandardPaths>

namespace model {

using device::DeviceError;
using device::RemoteItem;
using device::StorageInfo;

namespace {

// Shared by lastDestination, which reads it, and the panel callback in copyToComputer, which
// writes it.
const QString lastDestinationKey = QStringLiteral("LastDestination");

// The iPhone and iPad backend itself; a demo of the Apple kind or a camera roll alone is not one.
std::shared_ptr<apple::IOSBackend> asIOSBackend(const DevicePtr &backend)
{
    // The cast gives null for a null backend as well as for one of another type, so callers need a
    // single test for both.
    return std::dynamic_pointer_cast<apple::IOSBackend>(backend);
}

} // namespace

// Built on the first call and kept until exit, so the returned reference stays valid.
const QList<AppModel::Destination> &AppModel::macDestinations()
{
    static const QList<Destination> destinations{
        {QStringLiteral("Desktop"), QStringLiteral("menubar.dock.rectangle"),
         QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)},
        {QStringLiteral("Downloads"), QStringLiteral("arrow.down.circle"),
         QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)},
        {QStringLiteral("Pictures"), QStringLiteral("photo"),
         QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)},
        {QStringLiteral("Videos"), QStringLiteral("film"),
         QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)},
    };
    return destinations;
}

QString AppModel::lastDestination() const
{
    // A key that was never written reads as an empty string, which leads to the Downloads folder
    // below.
    const QString stored = device::AppSettings().value(lastDestinationKey).toString();
    if (!stored.isEmpty())
        return stored;
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

void AppModel::setFilePanels(std::shared_ptr<FilePanels> panels)
{
    m_panels = std::move(panels);
}

// With a destination the job is queued at once and the remembered folder stays as it was. Without
// one a panel asks first, and only a folder picked there is remembered.
void AppModel::copyToComputer(const QSet<quint32> &ids, std::optional<QString> destination)
{
    QList<RemoteItem> chosen = itemsWithIDs(displayedItems(), ids);
    const DevicePtr backend = m_device;
    if (!backend || chosen.isEmpty())
        return;
    if (destination) {
        m_transfers->copy(std::move(chosen), backend, *destination);
        return;
    }
    if (!m_panels)
        return;
    PanelRequest request;
    request.kind = PanelRequest::Kind::destinationFolder;
    request.prompt = QStringLiteral("Copy Here");
    request.message = QStringLiteral("Choose where on your computer to copy ") +
                      transfer::countOf(chosen.size(), QStringLiteral("item")) + QStringLiteral(".");
    request.startFolder = lastDestination();
    // The callback can outlive the model; the guarded pointer turns null then. The captured
    // backend pointer keeps that object alive while the panel is open, so comparing it with
    // m_device stays meaningful.
    QPointer<AppModel> self(this);
    m_panels->open(std::move(request), [self, chosen, backend](const QStringList &paths) {
        // A panel opened on one phone never copies from another one.
        if (!self || paths.isEmpty() || self->m_device != backend)
            return;
        device::AppSettings().setValue(lastDestinationKey, paths.first());
        self->m_transfers->copy(chosen, backend, paths.first());
    });
}

void AppModel::copyToPhone()
{
    if (!canModify() || !m_panels)
        return;
    PanelRequest request;
    request.kind = PanelRequest::Kind::filesAndFolders;
    request.prompt = QStringLiteral("Copy to Phone");
    request.message =
        QStringLiteral("Choose files or folders to copy to “") + title() + QStringLiteral("” on your phone.");
    QPointer<AppModel> self(this);
    const DevicePtr backend = m_device;
    m_panels->open(std::move(request), [self, backend](const QStringList &paths) {
        // An empty pick isn't tested here because upload refuses it. upload also repeats the
        // canModify check, since the state can change while the panel is open.
        if (!self || self->m_device != backend)
            return;
        self->upload(paths);
    });
}

// True means that the job was handed to the transfer manager, not that the files have arrived;
// false means nothing was queued.
bool AppModel::upload(const QStringList &paths)
{
    if (!canModify() || !m_device || !m_location.storageID || paths.isEmpty())
        return false;
    // The destination is read afresh when the job starts: the cached listing may be old, and a
    // question asked against it would let two items of one name onto the phone.
    m_transfers->copyToPhone(paths, m_device, *m_location.storageID, m_location.folderID(), title(),
                             std::nullopt);
    return true;
}

void AppModel::beginNewFolder()
{
    if (!canModify())
        return;
    // Names are compared in lower case, so an existing "NEW FOLDER" also makes the proposal "New
    // folder" taken.
    QSet<QString> taken;
    for (const RemoteItem &item : std::as_const(m_items))
        taken.insert(item.name.toLower());
    QString proposal = QStringLiteral("New folder");
    if (taken.contains(proposal.toLower()))
        proposal = transfer::uniqueName(proposal, true, taken);
    setNameDraft(proposal);
    setIsCreatingFolder(true);
}

// Gives the trimmed name, or nothing if it can't be used: " Trip " becomes "Trip", but is refused
// with a notice if a sibling is called "trip". Blank names and the path names "." and ".." are
// refused without a notice.
std::optional<QString> AppModel::validatedName(const QString &draft,
                                               const std::optional<RemoteItem> &renaming)
{
    const QString name = draft.trimmed();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    if (name.contains(QLatin1Char('/'))) {
        setNotice(QStringLiteral("Names can't contain “/”."));
        return std::nullopt;
    }
    // Keeping the name, or changing only its case, clashes with nothing.
    if (renaming && name.compare(renaming->name, Qt::CaseInsensitive) == 0)
        return name;
    // The media view shows no folder, so it has no siblings to compare; the phone refuses a
    // taken name itself.
    if (!m_location.isMedia) {
        // The item being renamed is in this list too, but a match with its own name has already
        // returned above, so a match found here is another item.
        for (const RemoteItem &sibling : std::as_const(m_items)) {
            if (sibling.name.compare(name, Qt::CaseInsensitive) == 0) {
                setNotice(QStringLiteral("There's already an item named “") + name +
                          QStringLiteral("” here."));
                return std::nullopt;
            }
        }
    }
    return name;
}

void AppModel::commitNewFolder()
{
    // Cleared before the name is checked, so naming ends even when the name is refused.
    setIsCreatingFolder(false);
    const std::optional<QString> name = validatedName(m_nameDraft, std::nullopt);
    if (!name || !m_device || !m_location.storageID)
        return;
    keepTask(
        runtime::spawn(createFolderOnPhone(m_device, *name, *m_location.storageID, m_location.folderID())));
}

// The parameters are taken by value because the coroutine is suspended while the phone works, and
// references to the caller's variables could dangle by then.
runtime::Task<void> AppModel::createFolderOnPhone(DevicePtr backend, QString name, quint32 storage,
                                                  quint32 parent)
{
    std::optional<RemoteItem> created;
    // Held until the device check is done, so that a failure on a phone that is no longer the
    // current one is not presented.
    std::exception_ptr error;
    try {
        created = co_await backend->createFolder(name, storage, parent);
    } catch (...) {
        error = std::current_exception();
    }
    if (m_device != backend)
        co_return;
    if (error) {
        present(error);
        co_return;
    }
    handlePhoneChange(transfer::PhoneChange{transfer::PhoneChange::Kind::added, {}});
    if (m_loadTask) {
        // The handle is copied because m_loadTask may be reset or replaced while this coroutine
        // waits. Waiting lets a running load finish before the new folder is selected.
        const runtime::TaskHandle<void> load = *m_loadTask;
        co_await load;
    }
    // Checked again because the phone may have changed during the wait. A value in created is
    // certain here, as the error path has returned.
    if (m_device == backend)
        setSelection({created->id});
}

void AppModel::beginRename(const QSet<quint32> &ids)
{
    if (m_phase.kind != Phase::Kind::connected || currentAccess() != StorageInfo::Access::full)
        return;
    const QList<RemoteItem> chosen = itemsWithIDs(displayedItems(), ids);
    // Both tests count: two ids of which only one is displayed would leave one chosen item, yet
    // must not start a rename.
    if (ids.size() != 1 || chosen.isEmpty())
        return;
    setNameDraft(chosen.first().name);
    setRenameTarget(chosen.first());
}

void AppModel::commitRename()
{
    if (!m_renameTarget)
        return;
    // Copied first, since clearing the rename target on the next line empties the optional it
    // comes from.
    const RemoteItem target = *m_renameTarget;
    setRenameTarget(std::nullopt);
    const std::optional<QString> name = validatedName(m_nameDraft, target);
    // This comparison is case-sensitive, unlike the one in validatedName: "photo" to "Photo" goes
    // to the phone, while an unchanged name ends here.
    if (!name || *name == target.name || !m_device)
        return;
    keepTask(runtime::spawn(renameOnPhone(m_device, target, *name)));
}

runtime::Task<void> AppModel::renameOnPhone(DevicePtr backend, RemoteItem item, QString name)
{
    std::exception_ptr error;
    try {
        co_await backend->rename(item, name);
    } catch (...) {
        error = std::current_exception();
    }
    if (m_device != backend)
        co_return;
    if (error) {
        present(error);
        co_return;
    }
    // Only the name differs; the id is kept, which is why the selection at the end can use the old
    // one.
    const RemoteItem renamed(item.id, item.storageID, item.parentID, name, item.size, item.modified,
                             item.isFolder);
    QList<RemoteItem> media = m_media;
    for (RemoteItem &found : media) {
        if (found.id == item.id) {
            found = renamed;
            break;
        }
    }
    m_media = std::move(media);
    noteMediaRenamed(renamed);
    // Cached listings may still hold the old name, so they are dropped before the folder is loaded
    // again. The media view needs no load: it is filled from the list corrected above.
    m_listings.clear();
    if (m_location.isMedia) {
        setItems(m_media);
    } else {
        loadFolder(true);
        if (m_loadTask) {
            const runtime::TaskHandle<void> load = *m_loadTask;
            co_await load;
        }
    }
    if (m_device == backend)
        setSelection({item.id});
}

// Nothing is deleted yet: the items are only set aside for confirmDelete. Any access but copyOnly
// is enough, whereas a rename needs full access.
void AppModel::requestDelete(const QSet<quint32> &ids)
{
    if (m_phase.kind != Phase::Kind::connected || currentAccess() == StorageInfo::Access::copyOnly)
        return;
    setPendingDelete(itemsWithIDs(displayedItems(), ids));
}

void AppModel::confirmDelete()
{
    // Taken before the pending list is cleared, which happens even if the phone has gone and
    // nothing is deleted.
    QList<RemoteItem> chosen = m_pendingDelete;
    setPendingDelete({});
    if (m_device && !chosen.isEmpty())
        m_transfers->delete_(std::move(chosen), m_device);
}

void AppModel::installApp()
{
    if (m_phase.kind != Phase::Kind::connected || !asIOSBackend(m_device) || !m_panels)
        return;
    PanelRequest request;
    request.kind = PanelRequest::Kind::appPackage;
    request.prompt = QStringLiteral("Install");
    request.message =
        QStringLiteral("Choose an app (.ipa file) to install on “") + m_deviceName + QStringLiteral("”.");
    QPointer<AppModel> self(this);
    const DevicePtr backend = m_device;
    m_panels->open(std::move(request), [self, backend](const QStringList &paths) {
        if (!self || paths.isEmpty() || self->m_device != backend)
            return;
        self->keepTask(runtime::spawn(self->installFrom(paths.first(), backend)));
    });
}

// Loads the package, then asks the backend whether it fits the device, and queues the install only
// if no problem is reported.
runtime::Task<void> AppModel::installFrom(QString path, DevicePtr backend)
{
    const std::shared_ptr<apple::IOSBackend> iPhone = asIOSBackend(backend);
    if (!iPhone)
        co_return;
    std::optional<apple::IPAPackage> package;
    std::exception_ptr error;
    try {
        package = co_await apple::IPAPackage::load(path);
    } catch (...) {
        error = std::current_exception();
    }
    // The phone may have been changed while the package was loading; neither an error nor an
    // install should then reach the new one.
    if (m_device != backend)
        co_return;
    if (error) {
        present(error);
        co_return;
    }
    if (const std::optional<QString> problem = iPhone->compatibilityProblem(*package)) {
        setNotice(*problem);
        co_return;
    }
    m_transfers->install(std::move(*package), iPhone);
}

QMimeData *AppModel::dragData(const QSet<quint32> &ids)
{
    QList<RemoteItem> chosen = itemsWithIDs(displayedItems(), ids);
    if (!m_device || chosen.isEmpty())
        return nullptr;
    // An export queued behind a running copy would not be there when the drop asks for it.
    const runtime::TaskHandle<void> &tail = m_transfers->tail();
    // Both an invalid tail and a finished one let the drag go ahead.
    if (tail.isValid() && !tail.isDone()) {
        setNotice(QStringLiteral("Wait until the transfer has finished, then drag the items again."));
        return nullptr;
    }
    return new DragExport(this, std::move(chosen), m_device);
}

void AppModel::startDragExport(QList<RemoteItem> items, DevicePtr backend,
                               std::shared_ptr<DragExportState> state)
{
    keepTask(runtime::spawn(exportForDrag(std::move(items), std::move(backend), std::move(state))));
}

// Exports the items one after another and reports through the shared state, all or nothing: if the
// second of three fails, the third is not started and no URLs are handed over.
runtime::Task<void> AppModel::exportForDrag(QList<RemoteItem> items, DevicePtr backend,
                                            std::shared_ptr<DragExportState> state)
{
    QList<QUrl> urls;
    std::exception_ptr error;
    // The job of each item, so that a drag that is given up cancels the one running.
    auto started = [state](transfer::JobPtr job) {
        // Stored before the flag is read, so a drag given up before the job existed is still
        // caught here.
        state->job = job;
        if (state->abandoned)
            job->token()->cancel();
    };
    for (const RemoteItem &item : std::as_const(items)) {
        if (state->abandoned) {
            // Leaves through the common error path, where a cancellation shows no notice.
            error = std::make_exception_ptr(device::DeviceError::cancelled());
            break;
        }
        try {
            const QString path = co_await m_transfers->export_(item, backend, started);
            urls.append(QUrl::fromLocalFile(path));
        } catch (...) {
            error = std::current_exception();
            break;
        }
    }
    if (error && !device::isCancellation(error))
        setNotice(device::localizedDescription(error));
    if (!error)
        state->urls = std::move(urls);
    // Set on failure as well, and before the loops are told to quit, so that whoever was waiting
    // wakes to a finished state.
    state->done = true;
    for (QEventLoop *loop : state->waiting)
        loop->quit();
}

} // namespace model
