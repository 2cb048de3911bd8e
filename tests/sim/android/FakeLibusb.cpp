// The libusb-1.0 functions that libmtp 1.1.20 and libgphoto2's usb1 port driver call, answered by
// the simulated phones of UsbBus.
// Linked into an executable, these definitions take the place of the system's libusb.

#include "AndroidPhone.h"
#include "IPhoneCamera.h"
#include "ObjectStore.h"
#include "PhoneCore.h"
#include "UsbBus.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <libusb-1.0/libusb.h>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The libusb header only declares this type, so callers can do no more than pass pointers to it.
// It stays empty because the state lives in UsbBus and in the globals of this file.
struct libusb_context
{};

// What callers hold as an opaque device. deviceFor() makes one for each phone core and keeps it,
// so two lists that contain the same phone give the same pointer.
struct libusb_device
{
    // Shared ownership keeps the core alive after its phone has left the bus, so a device pointer
    // that a caller still holds can be asked whether it is plugged and get a proper no.
    std::shared_ptr<sim::PhoneCore> phone;
};

// Made by libusb_open and deleted by libusb_close. Opening a device twice gives two handles onto
// the same phone.
struct libusb_device_handle
{
    // A plain pointer is enough, because devices outlive their handles.
    libusb_device *device;
};

namespace {

// Guards both the device cache in deviceFor() and pendingTransfers. It is not recursive, so it
// must not be held while a transfer's callback runs, since that callback may submit or cancel a
// transfer.
std::mutex registryMutex;

// libmtp keeps device pointers after freeing the list without unreferencing them, as libusb caches
// its devices; so do we, for the life of the process.
libusb_device *deviceFor(const std::shared_ptr<sim::PhoneCore> &phone)
{
    // Keyed by the core's address. The cached device owns its core, so that address cannot be
    // given to a later phone and the key stays unique.
    static std::map<sim::PhoneCore *, std::unique_ptr<libusb_device>> devices;
    std::lock_guard lock(registryMutex);
    auto &slot = devices[phone.get()];
    // Only the first request for a core finds an empty slot; later ones reuse the device made
    // then.
    if (!slot)
        slot = std::make_unique<libusb_device>(libusb_device{phone});
    // The device has its own heap allocation, so this pointer holds while the map grows.
    return slot.get();
}

// One configuration with one still-image interface: bulk in, bulk out, interrupt in.
libusb_config_descriptor *configuration()
{
    // Static because the descriptors point at each other and callers get the address of the
    // outermost one. The interrupt packet size of 28 must agree with libusb_get_max_packet_size.
    static libusb_endpoint_descriptor endpoints[3] = {
        {7, LIBUSB_DT_ENDPOINT, sim::PhoneCore::BulkIn, LIBUSB_TRANSFER_TYPE_BULK, sim::PhoneCore::MaxPacket,
         0, 0, 0, nullptr, 0},
        {7, LIBUSB_DT_ENDPOINT, sim::PhoneCore::BulkOut, LIBUSB_TRANSFER_TYPE_BULK, sim::PhoneCore::MaxPacket,
         0, 0, 0, nullptr, 0},
        {7, LIBUSB_DT_ENDPOINT, sim::PhoneCore::InterruptIn, LIBUSB_TRANSFER_TYPE_INTERRUPT, 28, 6, 0, 0,
         nullptr, 0},
    };
    // Interface 0, alternate setting 0, with the three endpoints above. The last 1 before the
    // endpoint pointer is the index of the interface's name, which
    // libusb_get_string_descriptor_ascii answers with "MTP".
    static libusb_interface_descriptor altsetting = {
        9, LIBUSB_DT_INTERFACE, 0, 0, 3, LIBUSB_CLASS_PTP, 1, 1, 1, endpoints, nullptr, 0};
    static libusb_interface interface = {&altsetting, 1};
    // The total length of 39 is 9 bytes of configuration, 9 of interface and 3 × 7 of endpoints,
    // so it changes with the number of endpoints. The maximum power of 250 counts in units of 2
    // mA, which makes 500 mA.
    static libusb_config_descriptor config = {9,   LIBUSB_DT_CONFIG, 39,      1, 1, 0, 0x80,
                                              250, &interface,       nullptr, 0};
    return &config;
}

// Transfers submitted but not yet reported, in the order of submission, so the earliest one takes
// a phone's next event. The list does not own them: a transfer must stay allocated until event
// handling has taken it out. Guarded by registryMutex.
std::list<libusb_transfer *> pendingTransfers;

// Follows the handle without a check, so the handle must come from libusb_open and must not be
// closed yet.
sim::PhoneCore &phoneOf(libusb_device_handle *handle)
{
    return *handle->device->phone;
}

} // namespace

#ifdef TOVARINDO_SIM_FROM_ENV
namespace {

// An unset variable and one set to nothing both come back as an empty string, so the callers treat
// them alike.
std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Every field between separators, empty ones too.
std::vector<std::string> splitFields(const std::string &text, char separator)
{
    // Positions matter to the caller, so nothing is dropped: "a||b" gives "a", "" and "b", and an
    // empty text gives one empty field.
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

// Unlike splitFields(), this drops empty parts: ";a;;b" gives "a" and "b", and an empty text gives
// an empty list, which is how the callers notice that a variable is not set.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // With no separator left, end is clamped to the size of the text, so the last part is taken
    // whole and start then lies one past the size, which ends the loop.
    while (start <= text.size()) {
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A byte count: digits, optionally followed by K, M, G or T (powers of 1024) or KB, MB, GB or TB
// (powers of 1000), as coreutils writes sizes. Nothing when the text is not one.
std::optional<std::uint64_t> byteCount(const std::string &text)
{
    // The suffix must match the whole rest of the text, case included, so "K" does not match "5KB"
    // and "5k" matches nothing. The empty suffix stands for plain bytes.
    static const std::pair<const char *, std::uint64_t> units[] = {{"", 1},
                                                                   {"K", 1ull << 10},
                                                                   {"M", 1ull << 20},
                                                                   {"G", 1ull << 30},
                                                                   {"T", 1ull << 40},
                                                                   {"KB", 1000ull},
                                                                   {"MB", 1000'000ull},
                                                                   {"GB", 1000'000'000ull},
                                                                   {"TB", 1000'000'000'000ull}};
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    // The largest number of 19 digits is still below 2^64, so the conversion below cannot
    // overflow.
    if (digits == 0 || digits > 19)
        return std::nullopt;
    const std::uint64_t number = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    // "64G" gives 64 × 2^30 = 68,719,476,736. The division tests for overflow before multiplying:
    // with T, 16,777,215 is the largest number accepted, and "16777216T" falls through to no
    // value.
    for (const auto &[suffix, factor] : units)
        if (text.compare(digits, std::string::npos, suffix) == 0 && number <= UINT64_MAX / factor)
            return number * factor;
    return std::nullopt;
}

// For unmodified programs (mtp-files, mtp-getfile): one phone, plugged in when the program starts
// libusb, set up from the environment:
//   TOVARINDO_SIM_ANDROID_FOLDER    one storage, "Internal shared storage", serving this folder
//   TOVARINDO_SIM_ANDROID_STORAGES  storages instead, joined by ';', each
//                                   "folder|description[|type[|capacity[|free[|largest file]]]]":
//                                   type 3 fixed (default) or 4 removable; sizes as byteCount()
//                                   reads them (default 64G capacity, 32G free, no file limit;
//                                   4294967295 is a FAT card's); empty fields keep the default
//   TOVARINDO_SIM_ANDROID_DELAY_US  microseconds every transaction takes
//   TOVARINDO_SIM_ANDROID_LOCKED    1: the phone is locked and lists no storage
//   TOVARINDO_SIM_ANDROID_BUSY      1: another program holds the phone
//   TOVARINDO_SIM_ANDROID_FAIL      "opcode=response" pairs (hexadecimal) joined by ','; each
//                                   operation always fails with its response code
void plugPhoneFromEnvironment()
{
    // Kept for the life of the process, so a program that calls libusb_init several times goes on
    // with the phone it already has instead of plugging in another.
    static std::unique_ptr<sim::AndroidPhone> phone;
    if (phone)
        return;
    // The list of storages wins; the single folder counts only when the list has no part in it.
    std::vector<std::string> storages = split(environment("TOVARINDO_SIM_ANDROID_STORAGES"), ';');
    if (storages.empty() && !environment("TOVARINDO_SIM_ANDROID_FOLDER").empty())
        storages.push_back(environment("TOVARINDO_SIM_ANDROID_FOLDER") + "|Internal shared storage");
    // Without a folder to serve, no phone is made at all and the other variables have no effect.
    if (storages.empty())
        return;
    phone = std::make_unique<sim::AndroidPhone>();
    for (const std::string &storage : storages) {
        std::vector<std::string> fields = splitFields(storage, '|');
        // Fills up missing fields with empty ones and cuts surplus ones, so the fixed indices
        // below exist. "/srv/a|Card|4" becomes a folder, a description, a type and three empty
        // fields.
        fields.resize(6);
        const std::uint16_t type =
            fields[2].empty() ? 3 : static_cast<std::uint16_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
        // A storage without a description is shown under its folder path.
        const std::uint32_t id =
            phone->addStorage(fields[0], fields[1].empty() ? fields[0] : fields[1], type);
        const sim::Storage defaults;
        const auto capacity = byteCount(fields[3]).value_or(defaults.capacity);
        // The default free space is held to the capacity: with 16G of capacity and nothing said
        // about free space, the storage has 16G free and not the 32G default. Text that
        // byteCount() cannot read counts as nothing said.
        const auto free = byteCount(fields[4]).value_or(std::min(defaults.freeBytes, capacity));
        // A stated free space may still exceed the capacity, hence the second limit.
        phone->setStorageSpace(id, capacity, std::min(free, capacity));
        // Set only when a size was given and could be read; otherwise the storage keeps having no
        // limit.
        if (const auto largest = byteCount(fields[5]))
            phone->setLargestFile(id, *largest);
    }
    // Text that does not begin with a number is read as 0, which means no delay.
    if (const std::string delay = environment("TOVARINDO_SIM_ANDROID_DELAY_US"); !delay.empty())
        phone->setTransactionDelay(std::chrono::microseconds(std::strtoull(delay.c_str(), nullptr, 10)));
    phone->setLocked(environment("TOVARINDO_SIM_ANDROID_LOCKED") == "1");
    phone->setBusy(environment("TOVARINDO_SIM_ANDROID_BUSY") == "1");
    // "100c=2002,1004=2019" sets two faults: operation 0x100C answers 0x2002 and operation 0x1004
    // answers 0x2019. A part that does not split into exactly two is skipped without a message.
    for (const std::string &fault : split(environment("TOVARINDO_SIM_ANDROID_FAIL"), ',')) {
        const std::vector<std::string> pair = split(fault, '=');
        if (pair.size() == 2)
            phone->failAlways(static_cast<std::uint16_t>(std::strtoul(pair[0].c_str(), nullptr, 16)),
                              static_cast<std::uint16_t>(std::strtoul(pair[1].c_str(), nullptr, 16)));
    }
}

// The still-image interface of an iPhone, for gphoto2 or the application started by hand:
//   TOVARINDO_SIM_CAMERA_FOLDER     its camera roll (DCIM/100APPLE/IMG_0001.JPG, ...)
//   TOVARINDO_SIM_CAMERA_SERIAL     its USB serial number, the iPhone's UDID without the dash
//                                   (default: the simulated iPhone's, 00008110000A11C21E38801E)
//   TOVARINDO_SIM_CAMERA_DELAY_US   microseconds every transaction takes
//   TOVARINDO_SIM_CAMERA_LOCKED     1: locked (or waiting for Trust): no storage
//   TOVARINDO_SIM_CAMERA_READ_ONLY  1: deletion refused
void plugCameraFromEnvironment()
{
    // As with the phone above, the first libusb_init that finds a folder plugs the camera in, and
    // later calls leave it alone.
    static std::unique_ptr<sim::IPhoneCamera> camera;
    const std::string folder = environment("TOVARINDO_SIM_CAMERA_FOLDER");
    if (camera || folder.empty())
        return;
    // Starts from the simulated iPhone's identity; only the serial number can be replaced from the
    // environment.
    sim::IPhoneCamera::Identity identity;
    if (const std::string serial = environment("TOVARINDO_SIM_CAMERA_SERIAL"); !serial.empty())
        identity.serial = serial;
    camera = std::make_unique<sim::IPhoneCamera>(folder, identity);
    if (const std::string delay = environment("TOVARINDO_SIM_CAMERA_DELAY_US"); !delay.empty())
        camera->setTransactionDelay(std::chrono::microseconds(std::strtoull(delay.c_str(), nullptr, 10)));
    camera->setLocked(environment("TOVARINDO_SIM_CAMERA_LOCKED") == "1");
    // The sense is turned round here: the camera allows deletion unless the variable is exactly
    // "1".
    camera->setDeletable(environment("TOVARINDO_SIM_CAMERA_READ_ONLY") != "1");
}

} // namespace
#endif

extern "C" {

int libusb_init(libusb_context **ctx)
{
    // Every caller shares this one context, and the other functions ignore the context they are
    // given.
    static libusb_context context;
    if (ctx)
        *ctx = &context;
#ifdef TOVARINDO_SIM_FROM_ENV
    // Done here so that the devices are on the bus before the program can ask for its first device
    // list. Both may be plugged in at once.
    plugPhoneFromEnvironment();
    plugCameraFromEnvironment();
#endif
    return LIBUSB_SUCCESS;
}

// The phones stay on the bus and device pointers stay valid, so a program may start libusb again
// afterwards.
void libusb_exit(libusb_context *) {}

// Options are accepted and have no effect.
int libusb_set_option(libusb_context *, enum libusb_option, ...)
{
    return LIBUSB_SUCCESS;
}

ssize_t libusb_get_device_list(libusb_context *, libusb_device ***list)
{
    auto phones = sim::UsbBus::phones();
    // One slot more than there are phones, because libusb ends its list with a null pointer;
    // calloc's zeros supply it. The array must come from the C allocator, as
    // libusb_free_device_list hands it to std::free.
    auto **devices = static_cast<libusb_device **>(std::calloc(phones.size() + 1, sizeof(libusb_device *)));
    if (!devices)
        return LIBUSB_ERROR_NO_MEM;
    for (std::size_t i = 0; i < phones.size(); ++i)
        devices[i] = deviceFor(phones[i]);
    *list = devices;
    return static_cast<ssize_t>(phones.size());
}

// Frees the array alone. The request to unreference the devices is ignored, since the cache keeps
// them.
void libusb_free_device_list(libusb_device **list, int)
{
    std::free(list);
}

// All phones sit on bus 1, so it takes the address to tell them apart.
uint8_t libusb_get_bus_number(libusb_device *)
{
    return 1;
}

uint8_t libusb_get_device_address(libusb_device *dev)
{
    return dev->phone->address();
}

int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc)
{
    // Fields not set below, such as the device's subclass and protocol, stay 0.
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    // Sends the caller on to the interface descriptor, where configuration() declares the PTP
    // class.
    desc->bDeviceClass = LIBUSB_CLASS_PER_INTERFACE;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->phone->identity().vendorId;
    desc->idProduct = dev->phone->identity().productId;
    desc->bcdDevice = 0x0100;
    // These three indices must match those that libusb_get_string_descriptor_ascii answers.
    desc->iManufacturer = 2;
    desc->iProduct = 3;
    desc->iSerialNumber = 4;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int libusb_get_config_descriptor(libusb_device *, uint8_t index, struct libusb_config_descriptor **config)
{
    // There is a single configuration, so any index other than 0 does not exist.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    *config = configuration();
    return LIBUSB_SUCCESS;
}

int libusb_get_active_config_descriptor(libusb_device *dev, struct libusb_config_descriptor **config)
{
    return libusb_get_config_descriptor(dev, 0, config);
}

// The descriptors are static and shared by all callers, so there is nothing to release.
void libusb_free_config_descriptor(struct libusb_config_descriptor *) {}

int libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    // A busy phone is refused here with the phone's own libusb code. The caller's handle is
    // written only on success.
    if (const int result = dev->phone->openResult(); result != LIBUSB_SUCCESS)
        return result;
    *handle = new libusb_device_handle{dev};
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle *handle)
{
    delete handle;
}

libusb_device *libusb_get_device(libusb_device_handle *handle)
{
    return handle->device;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                       int length)
{
    const auto &id = phoneOf(handle).identity();
    // Any index other than 1, 2 and 3 gives the serial number, including the 4 that the device
    // descriptor names.
    std::string text = index == 1 ? "MTP" : index == 2 ? id.manufacturer : index == 3 ? id.model : id.serial;
    if (!phoneOf(handle).plugged())
        return LIBUSB_ERROR_NO_DEVICE;
    // One byte is kept for the terminator: "Google" in a buffer of 4 becomes "Goo" and returns 3.
    // A length of 0 makes n negative, which is refused before anything is written.
    int n = std::min<int>(length - 1, static_cast<int>(text.size()));
    if (n < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::memcpy(data, text.data(), n);
    data[n] = 0;
    return n;
}

int libusb_get_max_packet_size(libusb_device *, unsigned char endpoint)
{
    // Must agree with the endpoint table in configuration().
    return endpoint == sim::PhoneCore::InterruptIn ? 28 : sim::PhoneCore::MaxPacket;
}

// There is only one setting, so the call changes nothing and just tells whether the phone is still
// there. Setting the configuration, releasing the interface and clearing a halt work the same way.
int libusb_set_interface_alt_setting(libusb_device_handle *handle, int, int)
{
    return phoneOf(handle).plugged() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_attach_kernel_driver(libusb_device_handle *, int)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

// No kernel driver ever holds the interface, which is why detaching succeeds without doing
// anything and attaching finds none.
int libusb_kernel_driver_active(libusb_device_handle *, int)
{
    return 0;
}
int libusb_detach_kernel_driver(libusb_device_handle *, int)
{
    return LIBUSB_SUCCESS;
}
int libusb_set_configuration(libusb_device_handle *handle, int)
{
    return phoneOf(handle).plugged() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}
// The phone itself decides whether the claim succeeds, and its result is passed on as the libusb
// code.
int libusb_claim_interface(libusb_device_handle *handle, int)
{
    return phoneOf(handle).claim();
}
int libusb_release_interface(libusb_device_handle *handle, int)
{
    return phoneOf(handle).plugged() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}
int libusb_clear_halt(libusb_device_handle *handle, unsigned char)
{
    return phoneOf(handle).plugged() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}
int libusb_reset_device(libusb_device_handle *handle)
{
    // Checked first, so a phone that is gone is not reset and the caller learns that the device
    // has left.
    if (!phoneOf(handle).plugged())
        return LIBUSB_ERROR_NO_DEVICE;
    phoneOf(handle).usbReset();
    return LIBUSB_SUCCESS;
}

int libusb_control_transfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char *data, uint16_t length,
                            unsigned int)
{
    // Control requests are answered by the phone's core; the timeout is not used.
    return phoneOf(handle).control(requestType, request, value, index, data, length);
}

int libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                         int length, int *transferred, unsigned int timeout)
{
    // The caller may pass null when it does not want the count, but the phone's functions are
    // given somewhere to write it.
    int ignored = 0;
    if (!transferred)
        transferred = &ignored;
    auto &phone = phoneOf(handle);
    // The endpoint address picks the direction. Only the interrupt endpoint is given the timeout,
    // as it is the one that waits for an event.
    switch (endpoint) {
    case sim::PhoneCore::BulkOut:
        return phone.bulkOut(data, length, transferred);
    case sim::PhoneCore::BulkIn:
        return phone.bulkIn(data, length, transferred);
    case sim::PhoneCore::InterruptIn:
        return phone.interruptIn(data, length, transferred, timeout);
    // The count is set to 0 so that the caller does not read an old value after the error.
    default:
        *transferred = 0;
        return LIBUSB_ERROR_NOT_FOUND;
    }
}

// The endpoint address already tells the kinds apart, so both calls can share one way in.
int libusb_interrupt_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                              int length, int *transferred, unsigned int timeout)
{
    return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
}

struct libusb_transfer *libusb_alloc_transfer(int isoPackets)
{
    // A transfer ends in an array of isochronous packets, whose room is added here; a negative
    // count is taken as none. Zeroed memory matters: a fresh transfer has no flags, and its status
    // is not the cancelled one that event handling looks for.
    auto size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * std::max(isoPackets, 0);
    return static_cast<libusb_transfer *>(std::calloc(1, size));
}

void libusb_free_transfer(struct libusb_transfer *transfer)
{
    if (!transfer)
        return;
    // With this flag the transfer owns its buffer, which must then come from malloc.
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER)
        std::free(transfer->buffer);
    std::free(transfer);
}

// Asynchronous transfers are only used for events: they complete with an event the phone queued,
// or with LIBUSB_TRANSFER_NO_DEVICE once the phone is unplugged.
int libusb_submit_transfer(struct libusb_transfer *transfer)
{
    // A phone that goes away just after this check is noticed by the next event handling, which
    // completes the transfer with LIBUSB_TRANSFER_NO_DEVICE.
    if (!transfer->dev_handle || !phoneOf(transfer->dev_handle).plugged())
        return LIBUSB_ERROR_NO_DEVICE;
    std::lock_guard lock(registryMutex);
    pendingTransfers.push_back(transfer);
    return LIBUSB_SUCCESS;
}

int libusb_cancel_transfer(struct libusb_transfer *transfer)
{
    // Cancelling only marks the transfer. It stays in the list until event handling takes it out
    // and calls its callback, so the caller must not free it when this returns.
    std::lock_guard lock(registryMutex);
    for (auto it = pendingTransfers.begin(); it != pendingTransfers.end(); ++it) {
        if (*it == transfer) {
            (*it)->status = LIBUSB_TRANSFER_CANCELLED;
            return LIBUSB_SUCCESS;
        }
    }
    // The transfer has completed already or was never submitted, so no cancellation callback will
    // follow.
    return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_handle_events_timeout_completed(libusb_context *, struct timeval *tv, int *completed)
{
    // Finished transfers are collected under the lock and reported after it is released.
    std::list<libusb_transfer *> done;
    {
        std::lock_guard lock(registryMutex);
        for (auto it = pendingTransfers.begin(); it != pendingTransfers.end();) {
            auto *t = *it;
            std::optional<std::string> event;
            // A cancelled transfer must not take an event, or the event would be lost to the
            // transfer that is still waiting for it.
            if (t->status != LIBUSB_TRANSFER_CANCELLED && phoneOf(t->dev_handle).plugged())
                event = phoneOf(t->dev_handle).takeEvent();
            if (event) {
                // An event longer than the buffer is cut to fit, and actual_length tells how much
                // was written.
                const int n = std::min<int>(t->length, static_cast<int>(event->size()));
                std::memcpy(t->buffer, event->data(), n);
                t->actual_length = n;
                t->status = LIBUSB_TRANSFER_COMPLETED;
                done.push_back(t);
                it = pendingTransfers.erase(it);
            } else if (t->status == LIBUSB_TRANSFER_CANCELLED || !phoneOf(t->dev_handle).plugged()) {
                // A cancellation keeps its own status even when the phone has been unplugged as
                // well.
                if (t->status != LIBUSB_TRANSFER_CANCELLED)
                    t->status = LIBUSB_TRANSFER_NO_DEVICE;
                done.push_back(t);
                it = pendingTransfers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // With nothing to report, sleeps for the caller's timeout but at most 10 ms: a timeout of 1 s
    // sleeps 10,000 µs, one of 3 ms sleeps 3,000 µs. This keeps polling loops from spinning, yet
    // they look for new events often. There is no sleep when the caller's completed flag is
    // already set.
    if (done.empty() && tv && !(completed && *completed))
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::min<long long>(tv->tv_sec * 1000000ll + tv->tv_usec, 10000)));
    for (auto *t : done) {
        // Read before the callback, because the callback may free the transfer itself.
        bool freeIt = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (t->callback)
            t->callback(t);
        if (freeIt)
            libusb_free_transfer(t);
    }
    return LIBUSB_SUCCESS;
}

int libusb_handle_events_timeout(libusb_context *context, struct timeval *tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

int libusb_handle_events(libusb_context *context)
{
    // The same 10 ms as the longest sleep above, so one call makes one short round and may return
    // without an event.
    timeval tv{0, 10000};
    return libusb_handle_events_timeout_completed(context, &tv, nullptr);
}

} // extern "C"
