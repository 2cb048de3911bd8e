#pragma once

#include <cstdint>
#include <libmtp.h>

namespace device {

// One object's transfer through libmtp's PTP layer with what a listing already knows: a download
// in one transaction (GetObject) and an upload in two (SendObjectInfo, SendObject). libmtp's own
// calls first read the object's info and property list again, and after an upload read them back
// into a cache that the quick listing never uses. Each call answers as the libmtp call it stands
// for (0 or -1, its errors on the device's error stack in libmtp's words, the same progress
// reports, so the same early-stop rule) and leaves the work to that call wherever libmtp would
// treat the device or the object differently.
class MTPObjectTransfer
{
public:
    // Whether libmtp's USB state for `device` is laid out as this build reads it (checked against
    // the raw device it was opened from); when not, every call below takes libmtp's own path.
    explicit MTPObjectTransfer(LIBMTP_mtpdevice_t *device, const LIBMTP_raw_device_t *raw);

    bool isDirect() const { return m_direct; }

    // LIBMTP_Get_File_To_Handler for an object that the listing found to be a file (not
    // `isFolder`) of `size` bytes.
    int getFileToHandler(LIBMTP_mtpdevice_t *device, uint32_t id, bool isFolder, uint64_t size,
                         MTPDataPutFunc put, void *priv, LIBMTP_progressfunc_t callback,
                         const void *data) const;

    // LIBMTP_Send_File_From_File_Descriptor. On success `file->item_id` is the new object and its
    // parent and storage are those the phone answered.
    int sendFileFromDescriptor(LIBMTP_mtpdevice_t *device, int fd, LIBMTP_file_t *file,
                               LIBMTP_progressfunc_t callback, const void *data) const;

    // libmtp's object format for one of its file types.
    static uint16_t objectFormat(LIBMTP_filetype_t type);

    // Puts an error on the device's error stack as libmtp does.
    static void addError(LIBMTP_mtpdevice_t *device, LIBMTP_error_number_t number, const char *text);

private:
    bool m_direct = false;
};

} // namespace device
