/*
 * Talks to a phone over MTP through libmtp and, in places, the PTP calls beneath it. detect opens
 * the first device found and gives it out as a shared object; after that each request is a
 * coroutine that runs a job on the MTP worker and awaits it. A job keeps the object alive and goes
 * through withDevice, which refuses a closed phone and empties libmtp's error stack. What libmtp
 * then leaves on that stack becomes a DeviceError, and a progress callback carries the user's stop
 * back into the transfer. Closing and destruction release the handle on the same worker.
 */
#include "MTPBackend.h"

#include "AppSettings.h"
#include "DesktopMTPService.h"
#include "FileError.h"
#include "FileNames.h"
#include "LocalDates.h"
#include "Log.h"
#include "MTPObjectTransfer.h"
#include "MediaKind.h"
#include "Printable.h"
#include "USBMonitor.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimeZone>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libmtp.h>
#include <libusb.h>
#include <mutex>
#include <ptp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace device {

namespace {

// As a parent, this stands for the top level of a storage, which is not an object with a handle.
constexpr quint32 root = LIBMTP_FILES_AND_FOLDERS_ROOT;

// The context libmtp hands back to progressCallback. It lives on the stack of the job that runs
// the transfer, so it must not be used after that call returns.
struct ProgressBox
{
    ProgressFunction report;
    // Once set it stays set: the job reads it after the transfer to tell a stop from a failure.
    bool stopped = false;
};

// libmtp 1.1.20 counts a transfer's request (up to 32 bytes) and the first packet of its reply (512
// bytes) in the progress it reports, and a stop answered while those move returns without reading
// the phone's reply or sending a cancel request: the next transaction then reads stale data. So a
// stop is passed on only once the transfer is past them; until then it is remembered.
constexpr uint64_t safeToStopAfter = 32 + 512;

// Once report has answered false it is not asked again, but the transfer goes on until more than
// 544 bytes have moved: a stop at 512 still returns 0, and a call at 1024 returns 1. A transfer
// that ends before that succeeds, so callers must look at `stopped` as well as at the result.
int progressCallback(uint64_t sent, uint64_t total, void const *const context)
{
    if (!context)
        return 0;
    auto *box = static_cast<ProgressBox *>(const_cast<void *>(context));
    if (!box->stopped && box->report && !box->report(sent, total))
        box->stopped = true;
    return box->stopped && sent > safeToStopAfter ? 1 : 0;
}

// yyyyMMddTHHmmss in this computer's time zone; anything after the first 15 characters is ignored.
std::optional<QDateTime> mtpDate(const char *text, LocalDates &dates)
{
    // The length is checked before any character is read, so the positions used below, up to 14,
    // are inside the text.
    if (!text || std::strlen(text) < 15 || text[8] != 'T')
        return std::nullopt;
    // Read by hand: a folder of thousands of photos makes QDateTime's format parser the
    // costliest part of a listing.
    auto number = [text](int from, int digits) {
        int value = 0;
        for (int i = from; i < from + digits; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const QDate day(number(0, 4), number(4, 2), number(6, 2));
    const QTime time(number(9, 2), number(11, 2), number(13, 2));
    // Digits alone are not enough: 20240230T101500 names no real day and gives no date.
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    // 20240115T120000 in a zone one hour ahead of UTC becomes 11:00 UTC.
    return dates.toUTC(day, time);
}

// Whether the phone still answers a cheap request. libmtp answers a request to a phone that was
// unplugged between two transfers with a generic error ("Could not get object info"), which alone
// would not tell a lost phone from a refused item.
bool answers(LIBMTP_mtpdevice_t *device)
{
    auto *params = static_cast<PTPParams *>(device->params);
    if (!params)
        return false;
    PTPStorageIDs ids{};
    const uint16_t rc = ptp_getstorageids(params, &ids);
    // ids starts zeroed, so this frees null when the request brought nothing.
    std::free(ids.Storage);
    // The probe's own errors must not be taken for those of a later request.
    LIBMTP_Clear_Errorstack(device);
    // Any PTP response, even a refusal, shows that the phone is there. Only an I/O error counts as
    // silence.
    return rc != PTP_ERROR_IO;
}

// A plain failure of a phone that no longer answers is its loss.
DeviceError confirmed(DeviceError error, LIBMTP_mtpdevice_t *device)
{
    // The probe costs an exchange with the phone, so it is made only for a plain failure; the
    // other codes pass through unchanged.
    if (error.code() == DeviceError::Code::failed && !answers(device))
        return DeviceError::disconnected();
    return error;
}

// Whether the storage, as the phone reports it now, has less free space than bytes.
bool lacksSpace(LIBMTP_mtpdevice_t *device, quint32 storage, quint64 bytes)
{
    // Refreshes device->storage, which the loop reads: figures from before a failed copy would
    // still show the space it used up.
    LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED);
    LIBMTP_Clear_Errorstack(device);
    // All ones means that the phone gives no figure. That, like a storage missing from the list,
    // is not taken as a lack of space.
    for (auto *s = device->storage; s; s = s->next)
        if (s->id == storage)
            return s->FreeSpaceInBytes != ~0ull && bytes > s->FreeSpaceInBytes;
    return false;
}

// Makes the error for a request that failed. The stack is emptied first, even after a stop, so
// that nothing is left on it. A stop then wins over whatever libmtp noted, and `fixed` is used
// only when libmtp noted nothing.
DeviceError failure(bool stopped, LIBMTP_mtpdevice_t *device, const QString &fixed)
{
    auto taken = MTPBackend::takeError(device);
    if (stopped)
        return DeviceError::cancelled();
    return confirmed(taken ? *taken : DeviceError::failed(fixed), device);
}

// Where a download's bytes go. A failed write is kept with the system's reason, because libmtp
// reports it as a cancelled transfer although nobody stopped it.
struct LocalFile
{
    // Borrowed: whoever opened the descriptor closes it.
    int fd = -1;
    // The errno of the failed write, or 0; writeItem reads it when the transfer is over.
    int writeError = 0;
};

uint16_t writeToLocalFile(void *, void *priv, uint32_t length, unsigned char *data, uint32_t *written)
{
    auto *file = static_cast<LocalFile *>(priv);
    *written = 0;
    // write may take fewer bytes than offered. If it takes 10000 of 16384, the next round offers
    // the other 6384.
    while (*written < length) {
        const ssize_t n = ::write(file->fd, data + *written, length - *written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so EIO is kept instead: 0 would tell
            // writeItem that no write failed.
            file->writeError = n < 0 ? errno : EIO;
            return LIBMTP_HANDLER_RETURN_ERROR;
        }
        *written += uint32_t(n);
    }
    return LIBMTP_HANDLER_RETURN_OK;
}

QString quoted(const QString &name)
{
    return QStringLiteral("\u201C") + name + QStringLiteral("\u201D");
}

} // namespace

void MTPBackend::initLibrary()
{
    // Detection runs again and again, but libmtp is set up once per process; a second caller waits
    // here until the first has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        LIBMTP_Init();
        if (AppSettings().value(QStringLiteral("MTPDebug"), false).toBool())
            LIBMTP_Set_Debug(255);
    });
}

void stopDesktopMTPService(int busNumber, int deviceAddress)
{
    DesktopMTPService::release(busNumber, deviceAddress);
}

// Looks only at the first device listed and gives one of three answers: Nothing, Busy with a name
// to show, or a backend that owns the open phone. With takeOver it makes six attempts instead of
// three and calls takeOverDesktop, if there is one, before each retry.
MTPBackend::Detection MTPBackend::detect(bool takeOver, const TakeOver &takeOverDesktop)
{
    initLibrary();
    LIBMTP_raw_device_t *list = nullptr;
    int count = 0;
    auto err = LIBMTP_Detect_Raw_Devices(&list, &count);
    if (err != LIBMTP_ERROR_NONE || count < 1 || !list) {
        std::free(list);
        return Nothing{};
    }
    // A copy of the one entry lets the whole list go. The backend takes it over together with the
    // device; if no attempt succeeds it is freed here.
    auto *raw = static_cast<LIBMTP_raw_device_t *>(std::calloc(1, sizeof(LIBMTP_raw_device_t)));
    if (!raw) {
        std::free(list);
        return Nothing{};
    }
    *raw = list[0]; // vendor and product point into libmtp's own table
    std::free(list);
    QString display =
        raw->device_entry.vendor ? QString::fromUtf8(raw->device_entry.vendor) : QStringLiteral("your phone");
    log(QString::asprintf("Found MTP device %04x:%04x (", raw->device_entry.vendor_id,
                          raw->device_entry.product_id) +
        printable(display) + QStringLiteral(")"));
    Busy busy{display};
    const int attempts = takeOver ? 6 : 3;
    for (int k = 1; k <= attempts; ++k) {
        if (k > 1) {
            if (takeOver && takeOverDesktop)
                takeOverDesktop(int(raw->bus_location), raw->devnum);
            // Waits 250 ms before the second attempt, 500 before the third and so on: 0.75 s in
            // all for three attempts, 3.75 s for six.
            std::this_thread::sleep_for(std::chrono::microseconds(250'000 * (k - 1)));
        }
        // Uncached, so libmtp does not read in every object on the phone while opening.
        // LIBMTP_Get_Files_And_Folders, which listFolder falls back on, works only in this mode.
        if (auto *device = LIBMTP_Open_Raw_Device_Uncached(raw)) {
            log(QStringLiteral("Opened device on attempt %1").arg(k));
            // From here on the backend owns both device and raw.
            return std::shared_ptr<MTPBackend>(new MTPBackend(device, raw));
        }
        log(QStringLiteral("Open attempt %1 failed").arg(k));
        // A null device does not say why the open failed, so the permission is checked separately,
        // once, after the first failure. A refusal ends the attempts; other failures are tried
        // again.
        if (k == 1 && accessDenied(raw->bus_location, raw->devnum)) {
            log(QStringLiteral("No permission to open the USB device"));
            std::free(raw);
            busy.accessDenied = true;
            return busy;
        }
    }
    std::free(raw);
    return busy;
}

// Opens the device through a libusb context of its own, just to learn the error code. Only
// LIBUSB_ERROR_ACCESS gives true: a device that is gone or fails in another way gives false, as
// does a libusb that does not start.
bool MTPBackend::accessDenied(int busNumber, int deviceAddress)
{
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS)
        return false;
    bool denied = false;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) != busNumber ||
            libusb_get_device_address(list[i]) != deviceAddress)
            continue;
        libusb_device_handle *handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        if (opened == LIBUSB_SUCCESS)
            libusb_close(handle);
        denied = opened == LIBUSB_ERROR_ACCESS;
        break;
    }
    // A negative count is an error code and comes without a list. The 1 also drops the references
    // that the listing took to its devices, so nothing may use them afterwards.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
    return denied;
}

// Takes over device and raw. Only detect knows the object yet, so no request made through it can
// use the phone while its names are read here.
MTPBackend::MTPBackend(LIBMTP_mtpdevice_t *device, LIBMTP_raw_device_t *raw)
    : m_vendorID(raw->device_entry.vendor_id), m_productID(raw->device_entry.product_id), m_device(device),
      m_raw(raw), m_transfers(std::make_unique<MTPObjectTransfer>(device, raw)), m_worker(DeviceWorker::mtp())
{
    if (!m_transfers->isDirect())
        log(QStringLiteral("Transfers go through libmtp's metadata lookups"));
    m_usbSerial = USBMonitor::serialAt(int(raw->bus_location), raw->devnum);
    auto friendly = cleanName(LIBMTP_Get_Friendlyname(device));
    auto maker = cleanName(LIBMTP_Get_Manufacturername(device));
    auto model = cleanName(LIBMTP_Get_Modelname(device));
    // The friendly name wins if there is one. Otherwise maker “Acme” and model “Five” give “Acme
    // Five”, while a model “ACME Five” already contains the maker and stands alone.
    if (friendly)
        m_name = *friendly;
    else if (maker && model)
        m_name = model->contains(*maker, Qt::CaseInsensitive) ? *model : *maker + QLatin1Char(' ') + *model;
    else if (maker)
        m_name = *maker;
    else if (model)
        m_name = *model;
    else
        m_name = QStringLiteral("Android phone");
    // A phone may refuse some of these names; the errors that leaves are of no interest.
    LIBMTP_Clear_Errorstack(device);
    log(QStringLiteral("Connected to ") + printable(m_name));
}

MTPBackend::~MTPBackend()
{
    if (!m_device && !m_raw)
        return;
    auto *device = m_device;
    auto *raw = m_raw;
    // The job copies the two pointers, because the object itself is gone by the time it runs. No
    // request of this object can still be waiting then, as each holds a shared pointer to it.
    m_worker.enqueue(Priority::urgent, [device, raw] {
        if (device) {
            LIBMTP_Release_Device(device);
            log(QStringLiteral("Released device"));
        }
        std::free(raw);
    });
}

// Takes over a string that libmtp allocated and frees it. Null, empty and blank text all give no
// name, which lets the constructor go on to its next choice.
std::optional<QString> MTPBackend::cleanName(char *text)
{
    if (!text)
        return std::nullopt;
    auto name = QString::fromUtf8(text).trimmed();
    std::free(text);
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

void MTPBackend::close()
{
    // The job shares ownership, so it finds a valid object even if it runs longer than the wait of
    // three seconds. shared_from_this needs a shared_ptr to exist already, so the destructor could
    // not do this.
    auto self = shared_from_this();
    m_worker.runAndWait(std::chrono::seconds(3), [self] { self->releaseDevice(); });
}

// Must run on the worker, between requests. The null pointers make a second call do nothing, make
// withDevice refuse later requests as disconnected, which also keeps m_transfers and its old
// handles out of use, and tell the destructor that nothing is left to release.
void MTPBackend::releaseDevice()
{
    if (!m_device)
        return;
    LIBMTP_Release_Device(m_device);
    m_device = nullptr;
    std::free(m_raw);
    m_raw = nullptr;
    log(QStringLiteral("Released device"));
}

// Turns libmtp's error stack into one DeviceError and empties it; none means that it said nothing.
// One failure can leave several entries, so the order of the checks decides: a lost phone outranks
// a cancel, and a cancel outranks a full phone. Text that fits no case becomes the message itself.
std::optional<DeviceError> MTPBackend::takeError(LIBMTP_mtpdevice_t *device)
{
    QStringList texts;
    bool disconnected = false, cancelled = false, full = false;
    for (auto *e = LIBMTP_Get_Errorstack(device); e; e = e->next) {
        if (e->error_text)
            texts << QString::fromUtf8(e->error_text);
        if (e->errornumber == LIBMTP_ERROR_USB_LAYER || e->errornumber == LIBMTP_ERROR_NO_DEVICE_ATTACHED)
            disconnected = true;
        if (e->errornumber == LIBMTP_ERROR_CANCELLED)
            cancelled = true;
        if (e->errornumber == LIBMTP_ERROR_STORAGE_FULL)
            full = true;
    }
    LIBMTP_Clear_Errorstack(device);
    // A known error number without text still counts; an entry with neither is treated as no
    // error.
    if (texts.isEmpty() && !disconnected && !cancelled && !full)
        return std::nullopt;
    auto joined = texts.join(QStringLiteral(" \u2014 "));
    log(QStringLiteral("libmtp: ") + printable(joined));
    // A loss may show only in the text, when the entry carries a general error number.
    if (disconnected || joined.contains(QLatin1String("PTP_ERROR_IO")) ||
        joined.contains(QLatin1String("PTP I/O")))
        return DeviceError::disconnected();
    if (cancelled)
        return DeviceError::cancelled();
    // libmtp 1.1.20 reports a full phone as its storage-full error number or as PTP response 0x200C.
    if (full || joined.contains(QLatin1String("storage full"), Qt::CaseInsensitive) ||
        joined.contains(QLatin1String("StoreFull")) || joined.contains(QLatin1String("Store Full")) ||
        joined.contains(QLatin1String("error 200c"), Qt::CaseInsensitive))
        return DeviceError::failed(QStringLiteral("The phone is out of space."));
    // PTP response 0xA809 Object_Too_Large: the storage's file system (a FAT card: 4 GB) refuses it.
    if (joined.contains(QLatin1String("error a809"), Qt::CaseInsensitive))
        return DeviceError::failed(QStringLiteral("The file is too large for the phone's storage."));
    return DeviceError::failed(joined);
}

int MTPBackend::fileType(const QString &name)
{
    return extensionFacts(pathExtension(name)).mtpFileType;
}

// The way each job reaches the phone, on the worker. Emptying the stack first means that what
// takeError finds later belongs to this request. The null pointer in the return type is never
// used: decltype only looks at the type of the call.
template <class F>
auto MTPBackend::withDevice(F body) -> decltype(body(static_cast<LIBMTP_mtpdevice_t *>(nullptr)))
{
    if (!m_device)
        throw DeviceError::disconnected();
    LIBMTP_Clear_Errorstack(m_device);
    return body(m_device);
}

QList<StorageInfo> MTPBackend::readStorages(LIBMTP_mtpdevice_t *device)
{
    // Only a lost phone is thrown. After any other error the storages that libmtp did read are
    // still listed.
    LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED);
    if (auto error = takeError(device); error && error->code() == DeviceError::Code::disconnected)
        throw *error;
    QList<StorageInfo> result;
    for (auto *s = device->storage; s; s = s->next) {
        StorageInfo info;
        info.id = s->id;
        // Android leaves the volume identifier empty, and a description may be empty too.
        info.name = QString::fromUtf8(s->StorageDescription ? s->StorageDescription : "");
        // Description, then volume identifier, then a plain word: a storage never reaches the user
        // without a name.
        if (info.name.isEmpty())
            info.name = QString::fromUtf8(s->VolumeIdentifier ? s->VolumeIdentifier : "");
        if (info.name.isEmpty())
            info.name = QStringLiteral("Storage");
        // All ones is what libmtp gives when the phone does not say: shown as "not reported".
        info.capacity = s->MaxCapacity == ~0ull ? 0 : s->MaxCapacity;
        info.free = s->FreeSpaceInBytes == ~0ull ? 0 : s->FreeSpaceInBytes;
        info.isRemovable = s->StorageType == PTP_ST_RemovableROM || s->StorageType == PTP_ST_RemovableRAM;
        result << info;
    }
    return result;
}

// Lists a folder with one request for its handles and four that each bring one property of all its
// children, instead of asking about every item. Whatever is in doubt, be it a refused request, an
// unexpected type or an item without name or format, gives nullopt, and listFolder then goes item
// by item. An empty folder gives an empty list, which is an answer.
std::optional<QList<RemoteItem>> MTPBackend::quickList(LIBMTP_mtpdevice_t *device, quint32 storage,
                                                       quint32 parent)
{
    // The property requests name the folder by its handle, and the top level has none.
    if (parent == root)
        return std::nullopt;
    auto *params = static_cast<PTPParams *>(device->params);
    if (!params)
        return std::nullopt;
    PTPObjectHandles handles{};
    // Format 0 asks for objects of every format, so files and folders come in one answer.
    auto rc = ptp_getobjecthandles(params, storage, 0, parent, &handles);
    if (rc != PTP_RC_OK) {
        log(QString::asprintf("Quick listing: GetObjectHandles failed (0x%04x)", rc));
        return std::nullopt;
    }
    struct Entry
    {
        std::optional<QString> name;
        std::optional<quint16> format;
        quint64 size = 0;
        std::optional<QDateTime> modified;
    };
    // The handles in order, each once; entries[i] is order[i]'s.
    std::vector<quint32> order(handles.Handler, handles.Handler + handles.n);
    std::free(handles.Handler);
    std::sort(order.begin(), order.end());
    // unique removes only neighbours, hence the sort before it, which the binary search needs too.
    // A handle kept twice could leave its second entry without a name and so fail the whole quick
    // listing.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::vector<Entry> entries(order.size());
    LocalDates dates;
    QList<RemoteItem> items;
    if (entries.empty())
        return items;
    for (quint32 code :
         {PTP_OPC_ObjectFileName, PTP_OPC_ObjectFormat, PTP_OPC_ObjectSize, PTP_OPC_DateModified}) {
        MTPProperties *props = nullptr;
        int count = 0;
        // Depth 1 stops at the direct children, and format 0 again means all of them; `code` picks
        // the property.
        rc = ptp_mtp_getobjectproplist_generic(params, parent, 0, code, 0, 1, &props, &count);
        if (rc != PTP_RC_OK) {
            log(QString::asprintf("Quick listing: GetObjectPropList(0x%04x) failed (0x%04x)", code, rc));
            if (props)
                ptp_destroy_object_prop_list(props, count);
            return std::nullopt;
        }
        // Not a failure yet: size and date may be missing, and a missing name or format is caught
        // at the end.
        if (!props)
            continue;
        bool unusable = false;
        // Phones answer in the order of the handles: the next one is tried before a search.
        std::size_t next = 0;
        for (int i = 0; i < count; ++i) {
            const auto &p = props[i];
            std::size_t at = next;
            // With handles 3, 5, 9 and answers for 3 and 9, the first fits at 0 and next becomes
            // 1; 5 is not 9, so the search finds position 2.
            if (at >= order.size() || order[at] != p.ObjectHandle) {
                const auto found = std::lower_bound(order.begin(), order.end(), p.ObjectHandle);
                // An answer about an object outside the handle list, such as the folder itself, is
                // passed over.
                if (found == order.end() || *found != p.ObjectHandle)
                    continue;
                at = std::size_t(found - order.begin());
            }
            next = at + 1;
            Entry *const it = &entries[at];
            // A value is read only as the type it carries; anything else means the item-by-item listing.
            switch (p.property) {
            case PTP_OPC_ObjectFileName:
                // propval is a union, so a number read as str would be followed as a pointer.
                if (p.datatype != PTP_DTC_STR)
                    unusable = true;
                else if (p.propval.str)
                    it->name = QString::fromUtf8(p.propval.str);
                break;
            case PTP_OPC_ObjectFormat:
                if (p.datatype != PTP_DTC_UINT16)
                    unusable = true;
                else
                    it->format = p.propval.u16;
                break;
            // The size may come in 32 or 64 bits. An item whose size is never sent stays at 0.
            case PTP_OPC_ObjectSize:
                if (p.datatype == PTP_DTC_UINT32)
                    it->size = p.propval.u32;
                else if (p.datatype == PTP_DTC_UINT64)
                    it->size = p.propval.u64;
                else
                    unusable = true;
                break;
            // A missing or malformed date leaves the item without one and does not spoil the
            // listing.
            case PTP_OPC_DateModified:
                if (p.datatype != PTP_DTC_STR)
                    unusable = true;
                else
                    it->modified = mtpDate(p.propval.str, dates);
                break;
            default:
                break;
            }
        }
        // Freed before `unusable` is looked at, so the early return leaks nothing. The names are
        // already copied into QStrings.
        ptp_destroy_object_prop_list(props, count);
        if (unusable) {
            log(QString::asprintf("Quick listing: unexpected data type for property 0x%04x", code));
            return std::nullopt;
        }
    }
    items.reserve(qsizetype(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry &e = entries[i];
        if (!e.name || !e.format) {
            log(QStringLiteral("Quick listing: no name or format for item %1 of %2")
                    .arg(order[i])
                    .arg(entries.size()));
            return std::nullopt;
        }
        // Association is the PTP format of a folder. The name is moved out, as the entries are not
        // read again.
        items.emplaceBack(order[i], storage, parent, std::move(*e.name), e.size, e.modified,
                          *e.format == PTP_OFC_Association);
    }
    return items;
}

QList<RemoteItem> MTPBackend::listFolder(LIBMTP_mtpdevice_t *device, quint32 storage, quint32 parent)
{
    QElapsedTimer timer;
    timer.start();
    // Tests the optional, not the list, so a folder found to be empty ends here and is not listed
    // a second time.
    if (auto quick = quickList(device, storage, parent)) {
        log(QString::asprintf("Listed %d items in %.2fs (quick)", int(quick->size()),
                              timer.elapsed() / 1000.0));
        return *quick;
    }
    // Its destructor logs the time on every way out below, by return or by throw.
    struct Logged
    {
        QElapsedTimer &timer;
        ~Logged()
        {
            log(QString::asprintf("Listed folder in %.2fs (item by item)", timer.elapsed() / 1000.0));
        }
    } logged{timer};
    QList<RemoteItem> items;
    auto *file = LIBMTP_Get_Files_And_Folders(device, storage, parent);
    // Null stands for an empty folder as well as for a failure; only the error stack tells them
    // apart.
    if (!file) {
        if (auto error = takeError(device))
            throw confirmed(*error, device);
        return items;
    }
    while (file) {
        std::optional<QDateTime> modified;
        // A time of 0 or less is taken as not given, so no item shows the year 1970 for want of a
        // date.
        if (file->modificationdate >= 1)
            modified = QDateTime::fromSecsSinceEpoch(file->modificationdate, QTimeZone::utc());
        items << RemoteItem(file->item_id, file->storage_id, file->parent_id,
                            file->filename ? QString::fromUtf8(file->filename) : QStringLiteral("Untitled"),
                            file->filesize, modified, file->filetype == LIBMTP_FILETYPE_FOLDER);
        // The link is read before the entry that holds it is destroyed.
        auto *next = file->next;
        LIBMTP_destroy_file_t(file);
        file = next;
    }
    return items;
}

runtime::Task<QList<StorageInfo>> MTPBackend::storages()
{
    // Keeps the object, and with it the open phone, alive until the job is done, even if every
    // caller lets go meanwhile. The requests below do the same.
    auto self = shared_from_this();
    auto job = [self] {
        return self->withDevice([&](LIBMTP_mtpdevice_t *d) { return self->readStorages(d); });
    };
    co_return co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<QList<RemoteItem>> MTPBackend::list(quint32 storage, quint32 parent)
{
    auto self = shared_from_this();
    auto job = [self, storage, parent] {
        return self->withDevice([&](LIBMTP_mtpdevice_t *d) { return self->listFolder(d, storage, parent); });
    };
    co_return co_await m_worker.run(Priority::urgent, std::move(job));
}

// The common part of the three kinds of download, called inside withDevice. It writes to fd but
// neither opens nor closes it, and `to` serves only the error text. It returns normally only if
// the transfer succeeded and nobody stopped it.
void MTPBackend::writeItem(LIBMTP_mtpdevice_t *d, const RemoteItem &item, int fd, const QString &to,
                           const ProgressFunction &progress) const
{
    LocalFile file{fd};
    ProgressBox box{progress};
    // The listing's facts stand in for libmtp's second look at the object.
    auto rc = m_transfers->getFileToHandler(d, item.id, item.isFolder, item.size, writeToLocalFile, &file,
                                            progressCallback, &box);
    // Looked at before rc, which a failed write makes nonzero too: a full disk should be reported
    // with its own reason. takeError is called only to empty the stack.
    if (file.writeError != 0 && !box.stopped) {
        takeError(d);
        throw FileError(QStringLiteral("write"), to, file.writeError);
    }
    if (rc != 0 || box.stopped) // a small file may arrive whole after a stop
        throw failure(box.stopped, d,
                      QStringLiteral("Couldn't copy ") + quoted(item.name) +
                          QStringLiteral(" from the phone."));
}

runtime::Task<void> MTPBackend::download(RemoteItem item, QString to, ProgressFunction progress)
{
    auto self = shared_from_this();
    auto job = [self, item, to, progress] {
        self->withDevice([&](LIBMTP_mtpdevice_t *d) {
            // Never written through a link planted at the destination. Emptied only when not
            // empty: ext4 starts writing back a file truncated at open as soon as it is closed,
            // which costs more than the copy of a small file (the engine's part files are empty).
            const int fd =
                ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            // A link at the destination ends here with ELOOP.
            if (fd < 0)
                throw FileError(QStringLiteral("write"), to, errno);
            struct stat existing
            {};
            // Without emptying, a file of 100 bytes written over one of 300 would keep the last
            // 200 old bytes.
            if (::fstat(fd, &existing) != 0 || (existing.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
                // Saved first, because close may change errno.
                const int error = errno;
                ::close(fd);
                throw FileError(QStringLiteral("write"), to, error);
            }
            try {
                self->writeItem(d, item, fd, to, progress);
            } catch (...) {
                ::close(fd);
                throw;
            }
            // Some file systems report a failed write only at close, so a failure here means that
            // the copy may be incomplete.
            if (::close(fd) != 0)
                throw FileError(QStringLiteral("write"), to, errno);
        });
    };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

// The descriptor stays the caller's: it is neither emptied nor closed here, and writing begins at
// its current offset.
runtime::Task<void> MTPBackend::download(RemoteItem item, WritableFile file, ProgressFunction progress)
{
    auto self = shared_from_this();
    auto job = [self, item, file, progress] {
        self->withDevice(
            [&](LIBMTP_mtpdevice_t *d) { self->writeItem(d, item, file.descriptor, file.path, progress); });
    };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<void> MTPBackend::downloadBatch(QList<DownloadRequest> files, BatchProgress progress,
                                              BatchOutcome outcome)
{
    auto self = shared_from_this();
    auto job = [self, files, progress, outcome] {
        // The batch is a single job, but each file passes through withDevice on its own, so errors
        // left by one file are not blamed on the next.
        const auto write = [&self](const DownloadRequest &request, const ProgressFunction &fileProgress) {
            self->withDevice([&](LIBMTP_mtpdevice_t *d) {
                self->writeItem(d, request.item, request.file.descriptor, request.file.path, fileProgress);
            });
        };
        downloadEach(files, progress, outcome, write);
    };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

// Fills in a record for the new object, sends the bytes and returns the item. The id in that
// record tells what to do after a stop or a failure: 0 means that there is nothing on the phone to
// take back.
runtime::Task<RemoteItem> MTPBackend::upload(QString source, QString name, quint64 size, quint32 storage,
                                             quint32 parent, ProgressFunction progress)
{
    auto self = shared_from_this();
    auto job = [=] {
        return self->withDevice([&](LIBMTP_mtpdevice_t *d) {
            auto *file = LIBMTP_new_file_t();
            if (!file)
                throw DeviceError::failed(QStringLiteral("Out of memory."));
            // A copy made with malloc, since LIBMTP_destroy_file_t frees the name along with the
            // record.
            file->filename = strdup(name.toUtf8().constData());
            file->filesize = size;
            file->filetype = static_cast<LIBMTP_filetype_t>(fileType(name));
            file->parent_id = parent;
            file->storage_id = storage;
            ProgressBox box{progress};
            int rc = -1;
            // Turns any escapes from decodedFileName back into their bytes, so that a source whose
            // name is not UTF-8 can still be opened.
            const int fd = ::open(encodedFileName(source).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // With the error on the stack and rc still -1, a source that can't be opened takes
                // the same way out as a failed send.
                MTPObjectTransfer::addError(d, LIBMTP_ERROR_GENERAL,
                                            "LIBMTP_Send_File_From_File(): Could not open source file.");
            } else {
                rc = self->m_transfers->sendFileFromDescriptor(d, fd, file, progressCallback, &box);
                ::close(fd);
            }
            // Both clean-ups below need the id, and the record is about to go.
            auto id = file->item_id;
            LIBMTP_destroy_file_t(file);
            if (box.stopped) {
                // A stopped copy may have reached the phone in part or, when small, whole: take it back.
                auto error = failure(true, d, {});
                // The caller gets the cancelled error whatever comes of the deletion, so the
                // deletion's own errors are dropped.
                if (id != 0) {
                    LIBMTP_Delete_Object(d, id);
                    LIBMTP_Clear_Errorstack(d);
                }
                throw error;
            }
            if (rc != 0) {
                // Whatever reached the phone of a failed copy is taken back, as for a stopped one.
                auto error = failure(false, d,
                                     QStringLiteral("Couldn't copy ") + quoted(name) +
                                         QStringLiteral(" to the phone."));
                // A phone that filled up during the copy answers its data with a general error (a
                // failed write); the space it then reports tells why.
                if (error.code() == DeviceError::Code::failed && lacksSpace(d, storage, size))
                    error = DeviceError::failed(QStringLiteral("The phone is out of space."));
                // A lost phone can't delete anything, so it is not asked.
                if (id != 0 && error.code() != DeviceError::Code::disconnected) {
                    LIBMTP_Delete_Object(d, id);
                    LIBMTP_Clear_Errorstack(d);
                }
                throw error;
            }
            // The date is this computer's and the size the one passed in; neither is read back
            // from the phone.
            return RemoteItem(id, storage, parent, name, size, QDateTime::currentDateTimeUtc(), false);
        });
    };
    co_return co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<RemoteItem> MTPBackend::createFolder(QString name, quint32 storage, quint32 parent)
{
    auto self = shared_from_this();
    auto job = [=] {
        return self->withDevice([&](LIBMTP_mtpdevice_t *d) {
            // libmtp takes a writable string, which it may alter if the phone can't store some
            // characters. It gets its own buffer, and `name` stays as it was.
            QByteArray writable = name.toUtf8();
            auto id = LIBMTP_Create_Folder(d, writable.data(), parent, storage);
            // 0 is never the handle of an object, so it can stand for failure.
            if (id == 0)
                throw failure(false, d,
                              QStringLiteral("Couldn't create the folder ") + quoted(name) +
                                  QStringLiteral("."));
            return RemoteItem(id, storage, parent, name, 0, QDateTime::currentDateTimeUtc(), true);
        });
    };
    co_return co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<void> MTPBackend::rename(RemoteItem item, QString to)
{
    auto self = shared_from_this();
    auto job = [=] {
        self->withDevice([&](LIBMTP_mtpdevice_t *d) {
            // A buffer of its own again, as libmtp takes the new name as writable text too.
            QByteArray writable = to.toUtf8();
            if (LIBMTP_Set_Object_Filename(d, item.id, writable.data()) != 0)
                throw failure(false, d,
                              QStringLiteral("Couldn't rename ") + quoted(item.name) + QStringLiteral("."));
        });
    };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

// The trailing underscore is there because delete is a C++ keyword.
runtime::Task<void> MTPBackend::delete_(RemoteItem item)
{
    auto self = shared_from_this();
    auto job = [=] {
        self->withDevice([&](LIBMTP_mtpdevice_t *d) {
            if (LIBMTP_Delete_Object(d, item.id) != 0)
                throw failure(false, d,
                              QStringLiteral("Couldn't delete ") + quoted(item.name) + QStringLiteral("."));
        });
    };
    co_await m_worker.run(Priority::urgent, std::move(job));
}

runtime::Task<std::optional<QByteArray>> MTPBackend::thumbnail(RemoteItem item)
{
    auto self = shared_from_this();
    auto job = [=] {
        return self->withDevice([&](LIBMTP_mtpdevice_t *d) -> std::optional<QByteArray> {
            unsigned char *data = nullptr;
            unsigned int size = 0;
            // The PTP call that LIBMTP_Get_Thumbnail wraps: libmtp 1.1.20 drops its response code and
            // records no error, which would make an unplugged phone look like one without a thumbnail.
            auto rc = ptp_getthumb(static_cast<PTPParams *>(d->params), item.id, &data, &size);
            // Taken before any return, so that the stack is empty on each way out.
            auto error = takeError(d);
            if (rc == PTP_ERROR_IO || (error && error->code() == DeviceError::Code::disconnected)) {
                std::free(data);
                throw DeviceError::disconnected();
            }
            // A refusal or an empty picture is an ordinary answer, no thumbnail, and not an error:
            // only a lost phone throws.
            if (rc != PTP_RC_OK || !data || size == 0) {
                std::free(data);
                return std::nullopt;
            }
            // Copies the bytes, so that the buffer allocated by the PTP call can be freed at once.
            QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
            std::free(data);
            return bytes;
        });
    };
    // The only request here with background priority; the others are urgent, since someone is
    // waiting for a listing or a copy.
    co_return co_await m_worker.run(Priority::background, std::move(job));
}

} // namespace device
