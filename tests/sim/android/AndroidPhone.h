#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class PhoneCore;

// A simulated Android phone on a simulated USB bus. It answers the MTP conversation that libmtp holds
// over libusb-1.0: the test executable links the fake libusb of this folder, so the real libmtp talks
// to this object as it would to a phone, and nothing in the code under test knows the difference.
//
// Constructing a phone plugs it in; destroying it unplugs it. Every call is thread-safe: tests set the
// phone up on their own thread while libmtp runs on a worker thread. The phone serves folders of
// this computer as its storages; files that the host sends are written into them.
class AndroidPhone
{
public:
    struct Identity
    {
        std::uint16_t vendorId = 0x18d1; // in libmtp's device table: no descriptor probing, Android flags
        std::uint16_t productId = 0x4ee1;
        std::string manufacturer = "Google";
        std::string model = "Pixel 7";
        std::string friendlyName = "Test Pixel"; // empty: the phone does not offer the property
        std::string serial = "SIM0001";
        std::string version = "1.0"; // the device version of its description
        // False: a plain PTP camera without the MTP extension, as an iPhone shows itself: PTP
        // operations only, capture and modification dates in object infos, QuickTime and HEIC
        // objects, deletion as setDeletable() says and storage hidden while locked.
        bool mtp = true;
    };

    AndroidPhone();
    explicit AndroidPhone(Identity identity);
    ~AndroidPhone();
    AndroidPhone(const AndroidPhone &) = delete;
    AndroidPhone &operator=(const AndroidPhone &) = delete;

    // Serves folder as one storage (ids 0x00010001, 0x00020001, … in the order added) and returns its
    // id. type 3 is fixed RAM, 4 removable RAM. Capacity and free space are reported as given.
    std::uint32_t addStorage(const std::filesystem::path &folder, const std::string &description,
                             std::uint16_t type = 3);
    void setStorageSpace(std::uint32_t storageId, std::uint64_t capacity, std::uint64_t freeBytes);
    void setStorageNames(std::uint32_t storageId, const std::string &description,
                         const std::string &volumeId);
    // The largest file the storage takes, as its file system limits it (0xFFFFFFFF for a FAT card).
    void setLargestFile(std::uint32_t storageId, std::uint64_t bytes);

    // The next request with this operation code (any when 0) fails with responseCode, e.g. 0x200C
    // Store_Full, after its data phase; requests that would return data get the response only.
    // Each call arms one failure; armed failures are used in the order armed.
    void failNext(std::uint16_t opcode, std::uint16_t responseCode);
    // Every request with this operation code fails with responseCode until cleared with 0x2001.
    void failAlways(std::uint16_t opcode, std::uint16_t responseCode);

    // Pulls the cable after this many more bytes have crossed the bulk endpoints (0: at once).
    // From then on every transfer fails with LIBUSB_ERROR_NO_DEVICE and the bus no longer lists it.
    void unplugAfter(std::uint64_t bytes);
    void unplug() { unplugAfter(0); }
    bool plugged() const;

    // When true, DeleteObject of a folder that has children answers 0x2012 Partial_Deletion and
    // deletes nothing; when false (Android's way) the folder goes with everything in it.
    void refuseNonEmptyFolderDelete(bool refuse);
    // Claiming the USB interface fails with LIBUSB_ERROR_BUSY, as when another program holds the phone.
    void setBusy(bool busy);
    // A locked phone lists no storages (and refuses their contents) until unlocked; unlocking sends
    // StoreAdded for each storage on the interrupt endpoint.
    void setLocked(bool locked);
    // The battery level property (0x5001), 0 to 100; 80 unless set.
    void setBatteryLevel(std::uint8_t percent);
    // Opening the device fails with LIBUSB_ERROR_ACCESS, as when this user may not open its device
    // node (no udev rule for phones).
    void setAccessDenied(bool denied);
    // Data type of ObjectSize in property lists and descriptions: 0x0008 UINT64 (default) or 0x0006 UINT32.
    void setObjectSizeType(std::uint16_t dataType);
    // Object property lists leave out this property for objects whose name is name.
    void omitProperty(const std::string &name, std::uint16_t propertyCode);
    // Objects whose file is named name are named shown to the host, so that one folder can hold
    // two objects of one name, as MTP allows.
    void showNameAs(const std::string &name, const std::string &shown);
    // GetObjectPropList asking for this one property answers 0xA801 Invalid_ObjectPropCode (lists of
    // all properties still work), as phones that cannot list some property for a whole folder do.
    void refuseObjectPropList(std::uint16_t propertyCode);

    // The data of every reply to this operation passes through `alter` before it is sent, so a
    // test can send what no phone should (a short dataset, a property of an unexpected type). An
    // empty function restores the replies. `alter` runs with the phone locked: it must not call it.
    void alterReplies(std::uint16_t opcode, std::function<std::string(const std::string &)> alter);

    // Sleeps this long in every transaction, as a real phone takes time to answer.
    void setTransactionDelay(std::chrono::microseconds delay);

    // Operation codes of every request received since construction or reset(), in order.
    std::vector<std::uint16_t> requests() const;
    std::size_t transactionCount() const;

    // Forgets faults, delay, options and recorded requests; storages, files and the connection stay.
    void reset();

    // Unplugs every simulated phone; for test fixtures that start from an empty bus.
    static void unplugAll();

private:
    std::shared_ptr<PhoneCore> core_;
};

} // namespace sim
