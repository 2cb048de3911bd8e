/*
 * Moves single files between an MTP phone and a data handler or file descriptor by calling the PTP
 * layer inside libmtp directly, with libmtp's public calls as the fallback. The constructor checks
 * once whether libmtp's internal structures read as expected, and both transfers follow that
 * result. A direct transfer sets up progress on the device's USB state, blocks in a PTP call, then
 * turns the result code into 0, or -1 with entries on the device's error stack. Since the progress
 * fields and timeout live in that shared USB state, transfers on one device must not overlap.
 */
#include "MTPObjectTransfer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libusb.h>
#include <ptp.h>

// libmtp's USB state (PTP_USB) is declared for the USB library it was built with: libusb-1.0.
#ifndef HAVE_LIBUSB1
#define HAVE_LIBUSB1 1
#endif
#include <libusb-glue.h>

namespace device {

namespace {

// The cast is unchecked: the pointer is only worth dereferencing as far as the constructor's
// comparison has confirmed the layout.
PTP_USB *usbOf(LIBMTP_mtpdevice_t *device)
{
    return static_cast<PTP_USB *>(device->usbinfo);
}

// Pushes two entries: the caller's text, then the PTP layer's own wording for the code, looked up
// with the vendor extension because vendors define codes of their own. A code of 0x2002 gives "PTP
// Layer error 2002: ..." followed by "Error 2002: ...". Lines over 255 characters are cut, and the
// buffer can be reused because addError copies it.
void addPTPError(LIBMTP_mtpdevice_t *device, uint16_t code, const char *text)
{
    auto *params = static_cast<PTPParams *>(device->params);
    char line[256];
    std::snprintf(line, sizeof line, "PTP Layer error %04x: %s", code, text);
    MTPObjectTransfer::addError(device, LIBMTP_ERROR_PTP_LAYER, line);
    std::snprintf(line, sizeof line, "Error %04x: %s", code,
                  ptp_strerror(code, params->deviceinfo.VendorExtensionID));
    MTPObjectTransfer::addError(device, LIBMTP_ERROR_PTP_LAYER, line);
}

// libmtp's translation of a data handler's answer into the PTP layer's.
struct PutHandler
{
    MTPDataPutFunc put;
    void *priv;
};

// Called by the PTP layer for each piece of an incoming object; `priv` is the PutHandler that
// getFileToHandler keeps on its stack.
uint16_t putThrough(PTPParams *params, void *priv, unsigned long length, unsigned char *data)
{
    auto *handler = static_cast<PutHandler *>(priv);
    uint32_t written = 0;
    switch (handler->put(params, handler->priv, uint32_t(length), data, &written)) {
    case LIBMTP_HANDLER_RETURN_OK:
        // A short write is a failure even if the handler reports success: 1000 bytes taken out of
        // 4096 ends the transfer with an I/O error instead of leaving a gap in the file.
        return written == length ? PTP_RC_OK : PTP_ERROR_IO;
    case LIBMTP_HANDLER_RETURN_CANCEL:
        // Cancelling keeps a code of its own so that getFileToHandler can tell it from a real
        // failure.
        return PTP_ERROR_CANCEL;
    default:
        return PTP_ERROR_IO;
    }
}

// Progress reports as libmtp sets them up for one transfer, and taken down after it.
class ProgressScope
{
public:
    // The completed count must restart at zero, because the same USB state serves one transfer
    // after another.
    ProgressScope(PTP_USB *usb, uint64_t total, LIBMTP_progressfunc_t callback, const void *data) : m_usb(usb)
    {
        usb->callback_active = 1;
        usb->current_transfer_total = total;
        usb->current_transfer_complete = 0;
        usb->current_transfer_callback = callback;
        usb->current_transfer_callback_data = data;
    }
    // Clearing the callback keeps later commands on this device from reporting into `data` that
    // may be gone by then.
    ~ProgressScope()
    {
        m_usb->callback_active = 0;
        m_usb->current_transfer_callback = nullptr;
        m_usb->current_transfer_callback_data = nullptr;
    }
    // A copy's destructor would switch the reports off while the first scope is still running.
    ProgressScope(const ProgressScope &) = delete;
    ProgressScope &operator=(const ProgressScope &) = delete;

private:
    PTP_USB *m_usb;
};

} // namespace

MTPObjectTransfer::MTPObjectTransfer(LIBMTP_mtpdevice_t *device, const LIBMTP_raw_device_t *raw)
{
    // The checks run left to right, so the null tests guard the dereferences after them. A
    // mismatch or a null `raw` is not an error: it only leaves m_direct false, and transfers then
    // use libmtp's public calls.
    auto *params = static_cast<PTPParams *>(device->params);
    PTP_USB *usb = usbOf(device);
    // The raw device sits behind every member this file touches: where it reads right, they do.
    // (libmtp adds flags of its own to its copy, so those may differ.)
    m_direct = params && usb && raw && usb->params == params && params->data == usb &&
               usb->rawdevice.bus_location == raw->bus_location && usb->rawdevice.devnum == raw->devnum &&
               usb->rawdevice.device_entry.vendor_id == raw->device_entry.vendor_id &&
               usb->rawdevice.device_entry.product_id == raw->device_entry.product_id;
}

// Appends to the end of the list, so entries read oldest first. Both the entry and its text come
// from malloc, since libmtp releases its error stack with free.
void MTPObjectTransfer::addError(LIBMTP_mtpdevice_t *device, LIBMTP_error_number_t number, const char *text)
{
    auto *error = static_cast<LIBMTP_error_t *>(std::malloc(sizeof(LIBMTP_error_t)));
    // Without memory the entry is dropped; the caller still returns -1.
    if (!error)
        return;
    error->errornumber = number;
    error->error_text = strdup(text);
    error->next = nullptr;
    // Walking the links rather than the entries lets an empty stack need no special case.
    LIBMTP_error_t **end = &device->errorstack;
    while (*end)
        end = &(*end)->next;
    *end = error;
}

// Returns 0, or -1 with the reason on the error stack. On the direct path `size` only sets the
// progress total, so a wrong value skews the reports but not the bytes fetched.
int MTPObjectTransfer::getFileToHandler(LIBMTP_mtpdevice_t *device, uint32_t id, bool isFolder, uint64_t size,
                                        MTPDataPutFunc put, void *priv, LIBMTP_progressfunc_t callback,
                                        const void *data) const
{
    if (!m_direct)
        return LIBMTP_Get_File_To_Handler(device, id, put, priv, callback, data);
    if (isFolder) {
        addError(device, LIBMTP_ERROR_GENERAL, "LIBMTP_Get_File_To_File_Descriptor(): Bad object format.");
        return -1;
    }
    // Both structures can live on the stack because the PTP call returns only after its last use
    // of them.
    PutHandler handler{put, priv};
    PTPDataHandler through{};
    through.putfunc = putThrough;
    through.priv = &handler;
    // Declared outside the block so that the result outlives the progress scope, which is taken
    // down before errors are handled.
    uint16_t rc;
    {
        // The request (one parameter) counts, as in libmtp.
        ProgressScope progress(usbOf(device), size + PTP_USB_BULK_HDR_LEN + sizeof(uint32_t), callback, data);
        rc = ptp_getobject_to_handler(static_cast<PTPParams *>(device->params), id, &through);
    }
    // Must come before the general test, which would record a cancelled transfer as a PTP failure.
    if (rc == PTP_ERROR_CANCEL) {
        addError(device, LIBMTP_ERROR_CANCELLED,
                 "LIBMTP_Get_File_From_File_Descriptor(): Cancelled transfer.");
        return -1;
    }
    if (rc != PTP_RC_OK) {
        addPTPError(device, rc, "LIBMTP_Get_File_To_File_Descriptor(): Could not get file from device.");
        return -1;
    }
    return 0;
}

// Sends in two steps: the object's description, for which the phone assigns a handle, then its
// data. Nothing may be sent to the phone in between, as PTP ties the data to the description just
// before it.
int MTPObjectTransfer::sendFileFromDescriptor(LIBMTP_mtpdevice_t *device, int fd, LIBMTP_file_t *file,
                                              LIBMTP_progressfunc_t callback, const void *data) const
{
    auto *params = static_cast<PTPParams *>(device->params);
    // A null `usb` stands for the indirect path, and is tested first below so that the flag macros
    // never dereference it.
    PTP_USB *usb = m_direct ? usbOf(device) : nullptr;
    // libmtp's own path for: an unknown layout; no storage or folder given (libmtp picks them, and
    // a default folder by type); names cut to 7 bits; phones that take the object's properties in
    // a list (SendObjectPropList) or have no SendObjectInfo.
    const bool listPhone = usb && ptp_operation_issupported(params, PTP_OC_MTP_SendObjectPropList) &&
                           !FLAG_BROKEN_SEND_OBJECT_PROPLIST(usb);
    if (!usb || file->storage_id == 0 || file->parent_id == 0 || FLAG_ONLY_7BIT_FILENAMES(usb) || listPhone ||
        !ptp_operation_issupported(params, PTP_OC_SendObjectInfo))
        return LIBMTP_Send_File_From_File_Descriptor(device, fd, file, callback, data);

    uint16_t format = objectFormat(file->filetype);
    // Phones flagged as not knowing Ogg or FLAC get the file as an undefined object.
    if ((FLAG_OGG_IS_UNKNOWN(usb) && format == PTP_OFC_MTP_OGG) ||
        (FLAG_FLAC_IS_UNKNOWN(usb) && format == PTP_OFC_MTP_FLAC))
        format = PTP_OFC_Undefined;
    PTPObjectInfo info{};
    info.Filename = file->filename; // not owned: never freed through `info`
    // MTP's mark of an object over 4 GiB.
    info.ObjectCompressedSize = file->filesize > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(file->filesize);
    info.ObjectFormat = format;
    info.StorageID = file->storage_id;
    info.ParentObject = file->parent_id;
    info.ModificationDate = std::time(nullptr);
    // Copies, because the call overwrites them with the phone's answer; `file` stays unchanged if
    // the phone refuses.
    uint32_t storage = file->storage_id;
    uint32_t parent = file->parent_id;
    uint32_t handle = 0;
    uint16_t rc = ptp_sendobjectinfo(params, &storage, &parent, &handle, &info);
    if (rc != PTP_RC_OK) {
        addPTPError(device, rc, "send_file_object_info(): Could not send object info.");
        if (rc == PTP_RC_AccessDenied)
            addPTPError(device, rc, "ACCESS DENIED.");
        return -1;
    }
    // Filled in before the data goes out, so `file` names the new object even when the next step
    // fails and -1 is returned.
    file->item_id = handle;
    file->parent_id = parent;
    file->storage_id = storage;

    {
        // Both bulk headers count (request and data, no parameters), as in libmtp; large files
        // get the time their size needs at the speed libmtp guesses.
        const uint64_t total = file->filesize + PTP_USB_BULK_HDR_LEN * 2;
        ProgressScope progress(usb, total, callback, data);
        // The extra time is in whole seconds, turned into milliseconds: at a guessed 20,000,000
        // bytes per second, a total of 1,000,000,000 adds 50,000 ms. A total below one second's
        // worth adds nothing.
        int timeout = 0;
        get_usb_device_timeout(usb, &timeout);
        set_usb_device_timeout(usb, int(timeout + (total / uint64_t(guess_usb_speed(usb))) * 1000));
        // Takes the full 64-bit size, unlike the description: a 5 GiB file is announced as
        // 0xFFFFFFFF but sent with its real length.
        rc = ptp_sendobject_fromfd(params, fd, file->filesize);
        // Restored before the result is looked at, so that failed transfers do not leave later
        // commands with the long timeout.
        set_usb_device_timeout(usb, timeout);
    }
    if (rc == PTP_ERROR_CANCEL) {
        addError(device, LIBMTP_ERROR_CANCELLED,
                 "LIBMTP_Send_File_From_File_Descriptor(): Cancelled transfer.");
        return -1;
    }
    if (rc != PTP_RC_OK) {
        addPTPError(device, rc, "LIBMTP_Send_File_From_File_Descriptor(): Could not send object.");
        return -1;
    }
    return 0;
}

// Gives the PTP format code under which sendFileFromDescriptor announces a file.
uint16_t MTPObjectTransfer::objectFormat(LIBMTP_filetype_t type)
{
    // libmtp's own table of file types (its LIBMTP_Init).
    switch (type) {
    case LIBMTP_FILETYPE_FOLDER:
        return PTP_OFC_Association;
    case LIBMTP_FILETYPE_MEDIACARD:
        return PTP_OFC_MTP_MediaCard;
    case LIBMTP_FILETYPE_WAV:
        return PTP_OFC_WAV;
    case LIBMTP_FILETYPE_MP3:
        return PTP_OFC_MP3;
    case LIBMTP_FILETYPE_MP2:
        return PTP_OFC_MTP_MP2;
    case LIBMTP_FILETYPE_WMA:
        return PTP_OFC_MTP_WMA;
    // This and the FLAC format are the ones the caller may replace with the undefined format.
    case LIBMTP_FILETYPE_OGG:
        return PTP_OFC_MTP_OGG;
    case LIBMTP_FILETYPE_FLAC:
        return PTP_OFC_MTP_FLAC;
    case LIBMTP_FILETYPE_AAC:
        return PTP_OFC_MTP_AAC;
    case LIBMTP_FILETYPE_M4A:
        return PTP_OFC_MTP_M4A;
    case LIBMTP_FILETYPE_MP4:
        return PTP_OFC_MTP_MP4;
    case LIBMTP_FILETYPE_AUDIBLE:
        return PTP_OFC_MTP_AudibleCodec;
    case LIBMTP_FILETYPE_UNDEF_AUDIO:
        return PTP_OFC_MTP_UndefinedAudio;
    case LIBMTP_FILETYPE_WMV:
        return PTP_OFC_MTP_WMV;
    case LIBMTP_FILETYPE_AVI:
        return PTP_OFC_AVI;
    case LIBMTP_FILETYPE_MPEG:
        return PTP_OFC_MPEG;
    case LIBMTP_FILETYPE_ASF:
        return PTP_OFC_ASF;
    case LIBMTP_FILETYPE_QT:
        return PTP_OFC_QT;
    case LIBMTP_FILETYPE_UNDEF_VIDEO:
        return PTP_OFC_MTP_UndefinedVideo;
    case LIBMTP_FILETYPE_JPEG:
        return PTP_OFC_EXIF_JPEG;
    case LIBMTP_FILETYPE_JP2:
        return PTP_OFC_JP2;
    case LIBMTP_FILETYPE_JPX:
        return PTP_OFC_JPX;
    case LIBMTP_FILETYPE_JFIF:
        return PTP_OFC_JFIF;
    case LIBMTP_FILETYPE_TIFF:
        return PTP_OFC_TIFF;
    case LIBMTP_FILETYPE_BMP:
        return PTP_OFC_BMP;
    case LIBMTP_FILETYPE_GIF:
        return PTP_OFC_GIF;
    case LIBMTP_FILETYPE_PICT:
        return PTP_OFC_PICT;
    case LIBMTP_FILETYPE_PNG:
        return PTP_OFC_PNG;
    case LIBMTP_FILETYPE_WINDOWSIMAGEFORMAT:
        return PTP_OFC_MTP_WindowsImageFormat;
    case LIBMTP_FILETYPE_VCALENDAR1:
        return PTP_OFC_MTP_vCalendar1;
    case LIBMTP_FILETYPE_VCALENDAR2:
        return PTP_OFC_MTP_vCalendar2;
    case LIBMTP_FILETYPE_VCARD2:
        return PTP_OFC_MTP_vCard2;
    case LIBMTP_FILETYPE_VCARD3:
        return PTP_OFC_MTP_vCard3;
    case LIBMTP_FILETYPE_WINEXEC:
        return PTP_OFC_MTP_UndefinedWindowsExecutable;
    case LIBMTP_FILETYPE_TEXT:
        return PTP_OFC_Text;
    case LIBMTP_FILETYPE_HTML:
        return PTP_OFC_HTML;
    case LIBMTP_FILETYPE_XML:
        return PTP_OFC_MTP_XMLDocument;
    case LIBMTP_FILETYPE_DOC:
        return PTP_OFC_MTP_MSWordDocument;
    case LIBMTP_FILETYPE_XLS:
        return PTP_OFC_MTP_MSExcelSpreadsheetXLS;
    case LIBMTP_FILETYPE_PPT:
        return PTP_OFC_MTP_MSPowerpointPresentationPPT;
    case LIBMTP_FILETYPE_MHT:
        return PTP_OFC_MTP_MHTCompiledHTMLDocument;
    case LIBMTP_FILETYPE_FIRMWARE:
        return PTP_OFC_MTP_Firmware;
    case LIBMTP_FILETYPE_ALBUM:
        return PTP_OFC_MTP_AbstractAudioAlbum;
    case LIBMTP_FILETYPE_PLAYLIST:
        return PTP_OFC_MTP_AbstractAudioVideoPlaylist;
    default:
        // A type without a case is still sent, just without a specific format.
        return PTP_OFC_Undefined;
    }
}

} // namespace device
