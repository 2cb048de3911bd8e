/*
 * Reaches a device's photos through libgphoto2: it opens a session, lists the folders, and
 * deletes, copies and previews files. Public requests only queue a job on one shared worker, and
 * the job calls the blocking library there. Opening leads either straight to the catalogue or,
 * while no storage shows, to a polling job that starts the catalogue later. The catalogue handles
 * one folder per job and queues itself again until none is left. Files hold their camera weakly
 * and look it up when their job runs, so a request made after the camera is gone ends in an error.
 */
#include "GPhotoCamera.h"

#include "device/DesktopMTPService.h"
#include "device/DeviceWorker.h"
#include "device/FileNames.h"
#include "device/Log.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gphoto2/gphoto2.h>
#include <libexif/exif-data.h>
#include <thread>
#include <unistd.h>

namespace apple {

namespace {

const QString gone = QStringLiteral("The device is no longer connected.");

QString gpText(int result)
{
    return QString::fromUtf8(gp_result_as_string(result));
}

// Errors after which the device cannot answer any more: it went away.
bool isDisconnection(int result)
{
    // A timeout counts too. Both the lock poll and the catalogue stop for good on these codes,
    // while another error only costs the catalogue the rest of one folder.
    return result == GP_ERROR_IO_USB_FIND || result == GP_ERROR_IO || result == GP_ERROR_IO_READ ||
           result == GP_ERROR_IO_WRITE || result == GP_ERROR_TIMEOUT || result == GP_ERROR_IO_INIT;
}

// A name libgphoto2 can address inside a folder path.
bool isAddressable(const QString &name)
{
    return device::isSafeFileName(name);
}

QString join(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QList<QString> names(CameraList *list)
{
    QList<QString> result;
    const int count = gp_list_count(list);
    for (int i = 0; i < count; ++i) {
        const char *name = nullptr;
        if (gp_list_get_name(list, i, &name) == GP_OK && name)
            result.append(QString::fromUtf8(name));
    }
    return result;
}

// Every camera driver's abilities, read once: loading them opens every driver.
CameraAbilitiesList *abilities(GPContext *context)
{
    // The list is built on the first call, with that caller's context, and is never freed; later
    // sessions reuse it. It must therefore not be released along with a session's own lists.
    static CameraAbilitiesList *list = [context] {
        CameraAbilitiesList *loaded = nullptr;
        gp_abilities_list_new(&loaded);
        gp_abilities_list_load(loaded, context);
        return loaded;
    }();
    return list;
}

// The storages that hold content: the device's "not trusted" placeholder (0xFEEDFACE) and ids
// without a volume part are none.
bool isRealStorage(const QString &basedir)
{
    const QString prefix = QStringLiteral("/store_");
    // A base folder that does not follow this naming is taken as it is, as long as it is not
    // empty.
    if (!basedir.startsWith(prefix))
        return !basedir.isEmpty();
    bool ok = false;
    const uint id = basedir.mid(prefix.size()).toUInt(&ok, 16);
    // The low 16 bits are the volume part: "/store_00010001" gives 0x00010001, whose low half is
    // 1, so it counts. "/store_00010000" has a low half of 0 and is skipped, as is anything after
    // the prefix that is not a whole hexadecimal number.
    return ok && id != 0xFEEDFACE && (id & 0xFFFF) != 0;
}

// A text entry of an EXIF block, without padding.
QString exifText(ExifData *data, ExifIfd ifd, ExifTag tag)
{
    ExifEntry *entry = exif_content_get_entry(data->ifd[ifd], tag);
    if (!entry)
        return {};
    char buffer[1024] = {};
    // The buffer starts zeroed and its last byte is kept out of reach, so the text is terminated
    // even when a long value is cut.
    exif_entry_get_value(entry, buffer, sizeof buffer - 1);
    return QString::fromUtf8(buffer).trimmed();
}

// The image properties of the EXIF block in `bytes` (found by its "Exif\0\0" header), grouped
// as image files group them; empty groups without one.
QVariantMap exifProperties(const QByteArray &bytes)
{
    QVariantMap tiff, exif;
    // The header holds two NUL bytes, so its length is given explicitly; taken as a C string it
    // would end after "Exif". In a JPEG whose first segment is the EXIF one, the match is at
    // offset 6, after the two-byte start marker, the two-byte segment marker and the two-byte
    // length.
    const qsizetype start = bytes.indexOf(QByteArrayView("Exif\0\0", 6));
    ExifData *data =
        start < 0
            ? nullptr
            : exif_data_new_from_data(reinterpret_cast<const unsigned char *>(bytes.constData() + start),
                                      static_cast<unsigned>(bytes.size() - start));
    if (!data)
        return QVariantMap{{QStringLiteral("{TIFF}"), tiff}, {QStringLiteral("{Exif}"), exif}};
    // Only the entries that are present and not blank are inserted, so a reader can treat a
    // missing key and an empty text alike.
    if (const QString model = exifText(data, EXIF_IFD_0, EXIF_TAG_MODEL); !model.isEmpty())
        tiff.insert(QStringLiteral("Model"), model);
    if (const QString comment = exifText(data, EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT); !comment.isEmpty())
        exif.insert(QStringLiteral("UserComment"), comment);
    if (const QString date = exifText(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL); !date.isEmpty())
        exif.insert(QStringLiteral("DateTimeOriginal"), date);
    // The entries belong to this block, so it is released only after their texts have been copied
    // into the maps.
    exif_data_unref(data);
    return QVariantMap{{QStringLiteral("{TIFF}"), tiff}, {QStringLiteral("{Exif}"), exif}};
}

// Progress and cancellation of a whole-file download through the camera's context.
struct WholeFileProgress
{
    DownloadProgress *progress = nullptr;
    float target = 0;
};

unsigned int progressStart(GPContext *, float target, const char *, void *data)
{
    // The target is the total that later updates are measured against. The returned id is the same
    // for each operation, because progressUpdate does not tell operations apart.
    static_cast<WholeFileProgress *>(data)->target = target;
    return 1;
}

void progressUpdate(GPContext *, unsigned int, float current, void *data)
{
    auto *state = static_cast<WholeFileProgress *>(data);
    // Without a positive target there is nothing to divide by, so the fraction stays put. The cap
    // covers a device that sends more than it announced: 120 of 100 is reported as 1.0, not 1.2.
    if (state->target > 0)
        state->progress->setFractionCompleted(std::min(1.0, double(current) / double(state->target)));
}

void progressStop(GPContext *, unsigned int, void *) {}

GPContextFeedback cancelled(GPContext *, void *data)
{
    // libgphoto2 asks this during a transfer, which is the only way to stop a whole-file copy
    // before it has ended.
    return static_cast<WholeFileProgress *>(data)->progress->isCancelled() ? GP_CONTEXT_FEEDBACK_CANCEL
                                                                           : GP_CONTEXT_FEEDBACK_OK;
}

} // namespace

// ---- the camera ----

device::DeviceWorker &GPhotoCamera::worker()
{
    // One worker serves all cameras. It is never deleted, so no static destructor ends it at exit
    // while a camera's destructor may still queue its last job.
    static auto *worker = new device::DeviceWorker(QStringLiteral("Camera"));
    return *worker;
}

std::shared_ptr<GPhotoCamera> GPhotoCamera::make(Identity identity)
{
    // The requests call shared_from_this(), which needs an object that a shared_ptr already owns.
    return std::shared_ptr<GPhotoCamera>(new GPhotoCamera(std::move(identity)));
}

GPhotoCamera::GPhotoCamera(Identity identity) : m_identity(std::move(identity)) {}

GPhotoCamera::~GPhotoCamera()
{
    if (!m_camera)
        return;
    // The last owner let go with the session open; libgphoto2 is only entered on the worker.
    worker().enqueue(device::Priority::urgent, [camera = m_camera, context = m_context] {
        gp_camera_exit(camera, context);
        gp_camera_unref(camera);
        gp_context_unref(context);
    });
}

QString GPhotoCamera::portPath() const
{
    // Bus 3, address 12 gives "usb:003,012". open() compares this text with the port paths that
    // libgphoto2 detects, so the zero padding must match theirs.
    return QString::asprintf("usb:%03d,%03d", m_identity.busNumber, m_identity.deviceAddress);
}

QList<CameraCapability> GPhotoCamera::capabilities() const
{
    if (m_canDelete.load())
        return {CameraCapability::deleteOneFile};
    return {};
}

QList<std::shared_ptr<CameraItem>> GPhotoCamera::contents() const
{
    QList<std::shared_ptr<GPhotoFolder>> roots;
    {
        // The list of roots is copied first, so the camera's mutex is not held while each folder
        // takes its own. The storages themselves do not appear in the result; their contents are
        // joined into one list.
        std::lock_guard lock(m_mutex);
        roots = m_roots;
    }
    QList<std::shared_ptr<CameraItem>> items;
    for (const std::shared_ptr<GPhotoFolder> &root : roots)
        items += root->contents();
    return items;
}

void GPhotoCamera::setDelegate(std::weak_ptr<CameraDeviceDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<CameraDeviceDelegate> GPhotoCamera::delegate() const
{
    std::lock_guard lock(m_mutex);
    // Null once the delegate is gone. The caller gets a strong reference, which keeps the delegate
    // alive for the length of the call made on it.
    return m_delegate.lock();
}

void GPhotoCamera::tell(void (CameraDeviceDelegate::*notice)())
{
    // The delegate is fetched under m_mutex but called without it, so a notice may call back into
    // setDelegate() or contents() without deadlock.
    if (const std::shared_ptr<CameraDeviceDelegate> told = delegate())
        (told.get()->*notice)();
}

void GPhotoCamera::requestOpenSession(SessionCompletion completion)
{
    worker().enqueue(device::Priority::urgent,
                     [self = shared_from_this(), completion = std::move(completion)] {
                         const CameraError error = self->open();
                         if (error) {
                             completion(error);
                             return;
                         }
                         // Set before the completion and before any listing starts, because
                         // watchLock() and catalogueNext() do nothing while no session is open.
                         // The completion comes first, so the requester knows the outcome before
                         // the delegate hears of a restriction or a finished catalogue.
                         self->m_sessionOpen.store(true);
                         completion(std::nullopt);
                         if (self->m_restricted.load()) {
                             self->tell(&CameraDeviceDelegate::cameraDidEnableAccessRestriction);
                             self->watchLock();
                         } else {
                             self->catalogueNext();
                         }
                     });
}

CameraError GPhotoCamera::open()
{
    // A second request while the camera is open succeeds without touching the device.
    if (m_camera)
        return std::nullopt;
    if (m_detached.load())
        return gone;
    m_context = gp_context_new();
    const QByteArray path = portPath().toLatin1();

    GPPortInfoList *ports = nullptr;
    gp_port_info_list_new(&ports);
    gp_port_info_list_load(ports);
    CameraAbilitiesList *known = abilities(m_context);
    CameraList *found = nullptr;
    gp_list_new(&found);
    // Detection yields pairs of model name and port path for the cameras it finds. The path picks
    // out this device among others of the same model, and the name then leads to its driver's
    // abilities.
    gp_abilities_list_detect(known, ports, found, m_context);
    int model = -1;
    for (int i = 0; i < gp_list_count(found); ++i) {
        const char *name = nullptr;
        const char *value = nullptr;
        gp_list_get_name(found, i, &name);
        gp_list_get_value(found, i, &value);
        if (name && value && path == value) {
            model = gp_abilities_list_lookup_model(known, name);
            break;
        }
    }
    gp_list_free(found);
    const int port = gp_port_info_list_lookup_path(ports, path.constData());
    // A negative index means that detection did not see the device at this path, or that the port
    // is unknown. The context is dropped and nulled, so that a later request starts from nothing.
    if (model < 0 || port < 0) {
        gp_port_info_list_free(ports);
        gp_context_unref(m_context);
        m_context = nullptr;
        return QStringLiteral("The device's photos can't be reached.");
    }
    CameraAbilities modelAbilities{};
    gp_abilities_list_get_abilities(known, model, &modelAbilities);
    GPPortInfo portInfo = nullptr;
    gp_port_info_list_get_info(ports, port, &portInfo);

    int result = GP_OK;
    // Only a claimed, locked or busy device is worth another try; any other error ends the loop at
    // once. Each try uses a new camera object, since the failed one has been released.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Camera *camera = nullptr;
        gp_camera_new(&camera);
        gp_camera_set_abilities(camera, modelAbilities);
        gp_camera_set_port_info(camera, portInfo);
        result = gp_camera_init(camera, m_context);
        if (result == GP_OK) {
            m_camera = camera;
            break;
        }
        gp_camera_unref(camera);
        if (result != GP_ERROR_IO_USB_CLAIM && result != GP_ERROR_IO_LOCK && result != GP_ERROR_CAMERA_BUSY)
            break;
        // The desktop's camera volume service opens such a device as soon as it is plugged in.
        device::DesktopMTPService::release(m_identity.busNumber, m_identity.deviceAddress,
                                           device::DesktopMTPService::Volume::camera);
        // Gives the other holder time to let go, longer after each failure: 250 ms after the
        // first, 500 ms after the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
    }
    // portInfo points into this list, so the list has to outlive the last attempt.
    gp_port_info_list_free(ports);
    if (!m_camera) {
        gp_context_unref(m_context);
        m_context = nullptr;
        return QStringLiteral("The device's photos can't be opened (%1).").arg(gpText(result));
    }
    // Has to be stored before readStorages(), which checks it for the delete operation.
    m_fileOperations = modelAbilities.file_operations;
    device::log(QStringLiteral("Opened the camera of the device at %1").arg(portPath()));
    // No usable storage is taken as a locked device. The session still counts as open, and
    // watchLock() waits for the storage to appear.
    m_restricted.store(!readStorages());
    return std::nullopt;
}

bool GPhotoCamera::readStorages()
{
    CameraStorageInformation *infos = nullptr;
    int count = 0;
    QStringList folders;
    bool canDelete = false;
    // A failed query leaves the folder list empty, which reads the same as a locked device: the
    // function returns false and the caller keeps waiting.
    if (gp_camera_get_storageinfo(m_camera, &infos, &count, m_context) == GP_OK) {
        for (int i = 0; i < count; ++i) {
            const CameraStorageInformation &info = infos[i];
            const QString basedir = QString::fromUtf8(info.basedir);
            if (!(info.fields & GP_STORAGEINFO_BASE) || !isRealStorage(basedir))
                continue;
            folders.append(basedir);
            // One storage that permits deletion is enough for the whole camera, and a storage that
            // does not state its access is taken as permitting it. The driver must support
            // deletion as well, which is checked below.
            if (!(info.fields & GP_STORAGEINFO_ACCESS) || info.access == GP_STORAGEINFO_AC_READWRITE ||
                info.access == GP_STORAGEINFO_AC_READONLY_WITH_DELETE)
                canDelete = true;
        }
    }
    // The array was allocated by libgphoto2 with malloc and belongs to the caller; on failure the
    // pointer is still null, which free() accepts.
    std::free(infos);
    m_storageFolders = folders;
    m_canDelete.store(canDelete && (m_fileOperations & GP_FILE_OPERATION_DELETE));
    return !folders.isEmpty();
}

// While the device is locked: drains its events (an unlocked device announces its storage) and
// reads its storages again, about four times a second, in jobs that let requests pass.
void GPhotoCamera::watchLock()
{
    // This check ends the polling: close() clears the session flag, so a job that was still queued
    // returns here without queueing another.
    if (!usable() || !m_sessionOpen.load())
        return;
    CameraEventType type = GP_EVENT_UNKNOWN;
    void *data = nullptr;
    // Waits up to 100 ms for an event. Together with the 150 ms pause below that makes 250 ms a
    // round. The event's data belongs to the caller and is freed unread.
    const int result = gp_camera_wait_for_event(m_camera, 100, &type, &data, m_context);
    std::free(data);
    if (result < GP_OK && isDisconnection(result))
        return;
    if (readStorages()) {
        // The flag is cleared before the delegate is told, so a delegate that asks about the
        // restriction in its notice gets the new state.
        m_restricted.store(false);
        device::log(QStringLiteral("The device's camera opened its storage"));
        tell(&CameraDeviceDelegate::cameraDidRemoveAccessRestriction);
        gp_filesystem_reset(m_camera->fs); // it listed no storage before
        catalogueNext();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The next round is a new job instead of a loop, as a loop would hold the worker, and with it
    // the requests of all cameras, for as long as the device stays locked.
    worker().enqueue(device::Priority::background, [self = shared_from_this()] { self->watchLock(); });
}

// One folder per job: its subfolders and files become items, the subfolders wait their turn.
void GPhotoCamera::catalogueNext()
{
    if (!usable() || !m_sessionOpen.load() || m_catalogued)
        return;
    // Nothing done and nothing pending means a fresh session, so the storages become the roots.
    // Later in the same session an empty queue means that the last folder is finished, since the
    // count is then above zero.
    if (m_foldersDone == 0 && m_pending.empty()) {
        QList<std::shared_ptr<GPhotoFolder>> roots;
        // A root has no parent and no name, only its path. That is also why a delete request for a
        // root is refused as not supported.
        for (const QString &folder : m_storageFolders)
            roots.append(std::make_shared<GPhotoFolder>(std::weak_ptr<GPhotoFolder>(), folder, QString()));
        {
            std::lock_guard lock(m_mutex);
            m_roots = roots;
        }
        m_pending.assign(roots.cbegin(), roots.cend());
    }
    if (m_pending.empty()) {
        finishCatalogue();
        return;
    }
    // Folders are taken from the front and their subfolders added at the back, so the tree is
    // walked level by level.
    const std::shared_ptr<GPhotoFolder> folder = m_pending.front();
    m_pending.pop_front();
    const QByteArray path = folder->path().toUtf8();
    QList<std::shared_ptr<CameraItem>> items;
    CameraList *list = nullptr;
    gp_list_new(&list);
    int result = gp_camera_folder_list_folders(m_camera, path.constData(), list, m_context);
    if (result == GP_OK) {
        for (const QString &name : names(list)) {
            // A name that fails the check is left out entirely, because it would otherwise become
            // part of a path given to the library.
            if (!isAddressable(name))
                continue;
            auto child = std::make_shared<GPhotoFolder>(folder, join(folder->path(), name), name);
            items.append(child);
            m_pending.push_back(child);
        }
        gp_list_reset(list);
        result = gp_camera_folder_list_files(m_camera, path.constData(), list, m_context);
    }
    if (result == GP_OK) {
        // Files get a weak reference, so an item that someone still holds does not keep the camera
        // and its session alive.
        const std::weak_ptr<GPhotoCamera> self = shared_from_this();
        for (const QString &name : names(list)) {
            if (!isAddressable(name))
                continue;
            CameraFileInfo info{};
            GPhotoFile::Facts facts;
            // When the query fails or leaves a field out, the file is still listed and that fact
            // keeps its default. A size beyond the signed range is capped, and a time of 0 counts
            // as unknown.
            if (gp_camera_file_get_info(m_camera, path.constData(), name.toUtf8().constData(), &info,
                                        m_context) == GP_OK) {
                if ((info.file.fields & GP_FILE_INFO_SIZE))
                    facts.size = qint64(std::min<uint64_t>(info.file.size, uint64_t(INT64_MAX)));
                if ((info.file.fields & GP_FILE_INFO_MTIME) && info.file.mtime > 0)
                    facts.date = QDateTime::fromSecsSinceEpoch(qint64(info.file.mtime), Qt::UTC);
                if (info.file.fields & GP_FILE_INFO_PERMISSIONS)
                    facts.deletable = info.file.permissions & GP_FILE_PERM_DELETE;
            }
            items.append(std::make_shared<GPhotoFile>(self, folder, folder->path(), name, facts));
        }
    }
    gp_list_free(list);
    // After a disconnection the folder is not published and no further job is queued, so the
    // catalogue never reports itself complete. After any other error the folder keeps what was
    // read so far and the walk goes on.
    if (result < GP_OK && isDisconnection(result)) {
        device::log(QStringLiteral("The device's camera stopped answering: ") + gpText(result));
        return;
    }
    // The whole list is put in place at once, so a reader on another thread sees the folder either
    // empty or complete.
    folder->setContents(items);
    ++m_foldersDone;
    // Measures finished folders against those known so far: 3 done and 9 pending give 300 / 12 =
    // 25. The value can fall when a folder brings many subfolders. It is held at 99 because 100 is
    // left to finishCatalogue().
    m_percent.store(
        std::min(99, int(100 * qint64(m_foldersDone) / (m_foldersDone + qint64(m_pending.size())))));
    worker().enqueue(device::Priority::urgent, [self = shared_from_this()] { self->catalogueNext(); });
}

void GPhotoCamera::finishCatalogue()
{
    // Keeps a repeated open request from listing everything and announcing it a second time.
    m_catalogued = true;
    m_percent.store(100);
    tell(&CameraDeviceDelegate::cameraDidBecomeReadyWithCompleteContentCatalog);
}

void GPhotoCamera::requestCloseSession()
{
    worker().enqueue(device::Priority::urgent, [self = shared_from_this()] { self->close(); });
}

void GPhotoCamera::close()
{
    // Cleared first, so that catalogue and lock-watching jobs still in the queue find the session
    // closed and return.
    m_sessionOpen.store(false);
    // A later session catalogues afresh; the items given out so far stay with their holders.
    m_pending.clear();
    m_foldersDone = 0;
    m_catalogued = false;
    m_percent.store(0);
    {
        std::lock_guard lock(m_mutex);
        m_roots.clear();
    }
    if (!m_camera)
        return;
    gp_camera_exit(m_camera, m_context);
    gp_camera_unref(m_camera);
    gp_context_unref(m_context);
    // The null handle tells open() to start afresh and the destructor that nothing is left to
    // release.
    m_camera = nullptr;
    m_context = nullptr;
}

void GPhotoCamera::requestDeleteFiles(QList<std::shared_ptr<CameraItem>> items, DeleteFailed deleteFailed,
                                      DeleteCompletion completion)
{
    auto job = [self = shared_from_this(), items = std::move(items), deleteFailed = std::move(deleteFailed),
                completion = std::move(completion)] {
        // The device may have gone between the request and this job. In that case no single item
        // is reported as failed, only the request as a whole.
        if (!self->usable()) {
            completion(gone);
            return;
        }
        QList<std::shared_ptr<CameraItem>> removed;
        for (const std::shared_ptr<CameraItem> &item : items) {
            // Stands unless a branch below asks the device. A null item, an item of another kind,
            // a file marked as not deletable and a root folder all end up as not supported.
            int result = GP_ERROR_NOT_SUPPORTED;
            std::shared_ptr<GPhotoFolder> parent;
            if (const auto file = std::dynamic_pointer_cast<GPhotoFile>(item)) {
                parent = file->parent();
                if (file->deletable())
                    result = gp_camera_file_delete(self->m_camera, file->folder().toUtf8().constData(),
                                                   file->name().toUtf8().constData(), self->m_context);
            } else if (const auto folder = std::dynamic_pointer_cast<GPhotoFolder>(item)) {
                parent = folder->parent();
                if (parent)
                    result =
                        gp_camera_folder_remove_dir(self->m_camera, parent->path().toUtf8().constData(),
                                                    folder->name().toUtf8().constData(), self->m_context);
            }
            if (result < GP_OK) {
                if (deleteFailed)
                    deleteFailed(item, result == GP_ERROR_NOT_SUPPORTED
                                           ? QStringLiteral("The device doesn't let “%1” be deleted.")
                                                 .arg(item ? item->name() : QString())
                                           : QStringLiteral("The device didn't delete “%1” (%2).")
                                                 .arg(item ? item->name() : QString(), gpText(result)));
                continue;
            }
            // The folder is updated before the delegate hears of the removal, so contents() read
            // inside the notice no longer lists the item.
            if (parent)
                parent->remove(item.get());
            removed.append(item);
        }
        // Reports no error even when some items failed, since those have gone through deleteFailed
        // one by one. The delegate is told afterwards, and only of items that were really removed.
        completion(std::nullopt);
        if (!removed.isEmpty())
            if (const std::shared_ptr<CameraDeviceDelegate> told = self->delegate())
                told->cameraDidRemoveItems(removed);
    };
    worker().enqueue(device::Priority::urgent, std::move(job));
}

// ---- folders ----

QList<std::shared_ptr<CameraItem>> GPhotoFolder::contents() const
{
    std::lock_guard lock(m_mutex);
    return m_contents;
}

void GPhotoFolder::setContents(QList<std::shared_ptr<CameraItem>> items)
{
    std::lock_guard lock(m_mutex);
    m_contents = std::move(items);
}

void GPhotoFolder::remove(const CameraItem *item)
{
    std::lock_guard lock(m_mutex);
    // Compares addresses and not names, as the object itself is the item's identity.
    m_contents.removeIf([item](const std::shared_ptr<CameraItem> &entry) { return entry.get() == item; });
}

// ---- files ----

void GPhotoFile::requestDownload(DownloadOptions options, std::shared_ptr<DownloadProgress> progress,
                                 DownloadCompletion completion)
{
    auto job = [self = shared_from_this(), options = std::move(options), progress = std::move(progress),
                completion = std::move(completion)] { completion(self->download(options, *progress)); };
    GPhotoCamera::worker().enqueue(device::Priority::urgent, std::move(job));
}

CameraError GPhotoFile::download(const DownloadOptions &options, DownloadProgress &progress) const
{
    // The strong reference is held for the whole copy, so the camera's handle is not released in
    // the middle of it.
    const std::shared_ptr<GPhotoCamera> camera = m_camera.lock();
    if (!camera || !camera->usable())
        return gone;
    if (!device::isSafeFileName(options.saveAsFileName) || !QFileInfo(options.downloadsDirectory).isDir())
        return QStringLiteral("“%1” can't be saved there.").arg(options.saveAsFileName);
    const QString target = join(options.downloadsDirectory, options.saveAsFileName);
    if (!options.overwrite && QFileInfo::exists(target))
        return QStringLiteral("“%1” already exists.").arg(options.saveAsFileName);

    // The copy lands beside the target and replaces it in one step once it is whole.
    QTemporaryFile part(join(options.downloadsDirectory, QStringLiteral(".download-XXXXXX")));
    if (!part.open())
        return QStringLiteral("“%1” can't be saved there: %2")
            .arg(options.saveAsFileName, part.errorString());
    const QByteArray folder = m_folder.toUtf8();
    const QByteArray name = m_name.toUtf8();
    const qint64 size = m_facts.size;
    // Partial reads need a known size. The margin of one chunk keeps the offset plus a full chunk
    // within 32 bits. An unknown, negative size takes the other branch, and a size of 0 stays
    // here, skips the loop and yields an empty file.
    if (size >= 0 && size < qint64(0xFFFFFFFFu) - GPhotoCamera::downloadChunk) {
        // In pieces, so that progress moves and a stop is noticed between them.
        QByteArray buffer(int(std::min(size, GPhotoCamera::downloadChunk)), Qt::Uninitialized);
        qint64 done = 0;
        while (done < size) {
            // Goes in as the number of bytes wanted and comes back as the number received. With a
            // size of 10 and a chunk of 4 the reads ask for 4, 4 and 2 bytes. A shorter answer is
            // fine, as the next read starts at the new offset.
            uint64_t got = uint64_t(std::min(size - done, GPhotoCamera::downloadChunk));
            const int result = gp_camera_file_read(camera->handle(), folder.constData(), name.constData(),
                                                   GP_FILE_TYPE_NORMAL, uint64_t(done), buffer.data(), &got,
                                                   camera->context());
            if (result < GP_OK)
                return QStringLiteral("“%1” couldn't be copied from the device (%2).")
                    .arg(m_name, gpText(result));
            // An answer of 0 bytes would repeat the loop forever, and a count above the buffer's
            // size would make the write read past its end.
            if (got == 0 || got > uint64_t(buffer.size()))
                return QStringLiteral("“%1” ended early on the device.").arg(m_name);
            if (part.write(buffer.constData(), qint64(got)) != qint64(got))
                return QStringLiteral("“%1” couldn't be written: %2").arg(m_name, part.errorString());
            done += qint64(got);
            progress.setFractionCompleted(double(done) / double(size));
            if (progress.isCancelled())
                return QStringLiteral("The copy was stopped.");
        }
        // Matters for an empty file, which never entered the loop. Otherwise the fraction is
        // already 1.0 and the observer is not called again.
        progress.setFractionCompleted(1.0);
    } else {
        // Too large for the device's 32-bit partial reads: the whole object in one transfer,
        // written as it arrives.
        ::CameraFile *file = nullptr;
        // The file object closes its descriptor when it is released, so it gets a duplicate and
        // the temporary file keeps its own open.
        if (gp_file_new_from_fd(&file, dup(part.handle())) < GP_OK)
            return QStringLiteral("“%1” can't be saved there.").arg(m_name);
        WholeFileProgress state{&progress, 0};
        gp_context_set_progress_funcs(camera->context(), progressStart, progressUpdate, progressStop, &state);
        gp_context_set_cancel_func(camera->context(), cancelled, &state);
        const int result = gp_camera_file_get(camera->handle(), folder.constData(), name.constData(),
                                              GP_FILE_TYPE_NORMAL, file, camera->context());
        // The callbacks point at a state on this stack frame, while the context lives on for later
        // jobs. They must be removed before the function returns, whatever the result was.
        gp_context_set_progress_funcs(camera->context(), nullptr, nullptr, nullptr, nullptr);
        gp_context_set_cancel_func(camera->context(), nullptr, nullptr);
        gp_file_unref(file);
        // Checked before the result, because a cancelled transfer also returns an error and would
        // otherwise be shown as a failed copy.
        if (progress.isCancelled())
            return QStringLiteral("The copy was stopped.");
        if (result < GP_OK)
            return QStringLiteral("“%1” couldn't be copied from the device (%2).")
                .arg(m_name, gpText(result));
        progress.setFractionCompleted(1.0);
    }
    // Buffered bytes must reach the file before it takes the target's name; a full disk may show
    // up only here.
    if (!part.flush())
        return QStringLiteral("“%1” couldn't be written: %2").arg(m_name, part.errorString());
    if (::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        return QStringLiteral("“%1” couldn't be saved: %2")
            .arg(m_name, QString::fromLocal8Bit(std::strerror(errno)));
    // The temporary name no longer exists and the data now belongs to the target, so the
    // destructor has nothing left to clean up.
    part.setAutoRemove(false);
    return std::nullopt;
}

void GPhotoFile::requestThumbnailData(int maxPixelSize, device::ThumbnailWaiters waiters,
                                      ThumbnailCompletion completion)
{
    auto job = [self = shared_from_this(), maxPixelSize, waiters = std::move(waiters),
                completion = std::move(completion)]() mutable {
        // Asked when the job starts and not when it is queued, so a request given up while waiting
        // costs the device nothing. Such a drop carries no error, unlike a missing camera.
        const bool dropped = device::nobodyWaits(waiters);
        const std::shared_ptr<GPhotoCamera> camera = self->m_camera.lock();
        if (dropped || !camera || !camera->usable()) {
            completion(std::nullopt, dropped ? CameraError() : CameraError(gone), false);
            return;
        }
        ::CameraFile *file = nullptr;
        gp_file_new(&file);
        const int result = gp_camera_file_get(camera->handle(), self->m_folder.toUtf8().constData(),
                                              self->m_name.toUtf8().constData(), GP_FILE_TYPE_PREVIEW, file,
                                              camera->context());
        const char *data = nullptr;
        unsigned long size = 0;
        QByteArray bytes;
        // The data belongs to the file object, so it is copied before the object is released
        // below.
        if (result == GP_OK && gp_file_get_data_and_size(file, &data, &size) == GP_OK && data && size > 0)
            bytes = QByteArray(data, qsizetype(size));
        gp_file_unref(file);
        const std::shared_ptr<device::ThumbnailHelpers> helpers = device::ThumbnailHelpers::shared();
        if (result != GP_OK || bytes.isEmpty() || !helpers) {
            completion(std::nullopt, result == GP_OK ? CameraError() : CameraError(gpText(result)), false);
            return;
        }
        // The device's bytes are outside input: decoded by a helper process, never here.
        auto decoded = [completion = std::move(completion)](device::ThumbnailHelpers::Result made) {
            // Read before the JPEG is moved out of the result, since the answer may depend on it.
            const bool passing = device::ThumbnailHelpers::passing(made);
            completion(std::move(made.jpeg), CameraError(), passing);
        };
        // The worker does not wait for the decoding. The completion was moved into the callback,
        // and the waiters go along so that the request can still be dropped later.
        helpers->decode(
            {std::move(bytes), maxPixelSize, std::min(device::shownSide, maxPixelSize), false, self->m_name},
            std::move(waiters), std::move(decoded));
    };
    GPhotoCamera::worker().enqueue(device::Priority::background, std::move(job));
}

void GPhotoFile::requestMetadataDictionary(MetadataCompletion completion)
{
    auto job = [self = shared_from_this(), completion = std::move(completion)] {
        const std::shared_ptr<GPhotoCamera> camera = self->m_camera.lock();
        if (!camera || !camera->usable()) {
            completion(std::nullopt, gone);
            return;
        }
        // The EXIF block sits near the start of a photo (JPEG and HEIC alike).
        const qint64 wanted = self->m_facts.size < 0
                                  ? GPhotoCamera::metadataReadLimit
                                  : std::min(self->m_facts.size, GPhotoCamera::metadataReadLimit);
        QByteArray head(int(wanted), Qt::Uninitialized);
        uint64_t got = uint64_t(head.size());
        // An empty file holds no properties, so the device is not asked and the request ends with
        // a general error.
        const int result = wanted == 0
                               ? GP_ERROR
                               : gp_camera_file_read(camera->handle(), self->m_folder.toUtf8().constData(),
                                                     self->m_name.toUtf8().constData(), GP_FILE_TYPE_NORMAL,
                                                     0, head.data(), &got, camera->context());
        if (result < GP_OK) {
            completion(std::nullopt, gpText(result));
            return;
        }
        // The device may send less than was asked for. The rest of the buffer was never
        // initialised and must not be searched for an EXIF header.
        head.truncate(qsizetype(std::min<uint64_t>(got, uint64_t(head.size()))));
        completion(exifProperties(head), std::nullopt);
    };
    GPhotoCamera::worker().enqueue(device::Priority::background, std::move(job));
}

} // namespace apple
