#pragma once

#include "AndroidPhone.h"
#include "ImageFacts.h"
#include "ObjectStore.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace sim {

// The phone behind AndroidPhone: its USB endpoints and its MTP responder. The fake libusb calls the
// USB side; AndroidPhone the set-up side. One mutex guards everything.
class PhoneCore
{
public:
    explicit PhoneCore(AndroidPhone::Identity identity, std::uint8_t address);

    static constexpr int MaxPacket = 512;
    static constexpr unsigned char BulkIn = 0x81, BulkOut = 0x01, InterruptIn = 0x82;

    // USB side; results are libusb error codes.
    int bulkOut(const unsigned char *data, int length, int *transferred);
    int bulkIn(unsigned char *data, int length, int *transferred);
    int interruptIn(unsigned char *data, int length, int *transferred, unsigned timeoutMs);
    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                unsigned char *data, std::uint16_t length);
    int claim();
    void usbReset();
    bool plugged() const;
    const AndroidPhone::Identity &identity() const { return identity_; }
    std::uint8_t address() const { return address_; }

    // Set-up side (see AndroidPhone).
    std::uint32_t addStorage(Storage storage);
    void setStorageSpace(std::uint32_t id, std::uint64_t capacity, std::uint64_t freeBytes);
    void setStorageNames(std::uint32_t id, const std::string &description, const std::string &volumeId);
    void setLargestFile(std::uint32_t id, std::uint64_t bytes);
    void failNext(std::uint16_t opcode, std::uint16_t code);
    void failAlways(std::uint16_t opcode, std::uint16_t code);
    void unplugAfter(std::uint64_t bytes);
    void refuseNonEmptyFolderDelete(bool refuse);
    void setBusy(bool busy);
    void setBatteryLevel(std::uint8_t percent);
    void setAccessDenied(bool denied);
    // LIBUSB_SUCCESS, or why opening the device fails.
    int openResult() const;
    void setObjectSizeType(std::uint16_t type);
    void omitProperty(const std::string &name, std::uint16_t prop);
    void showNameAs(const std::string &name, const std::string &shown);
    void refuseObjectPropList(std::uint16_t prop);
    void alterReplies(std::uint16_t opcode, std::function<std::string(const std::string &)> alter);
    void setTransactionDelay(std::chrono::microseconds delay);
    std::vector<std::uint16_t> requests() const;
    void reset();
    // While locked the phone lists no storage; unlocking sends StoreAdded for each, and a plain
    // PTP camera also sends StoreRemoved when it locks.
    void setLocked(bool locked);
    // A plain PTP camera only: deletion refused (read-only storage and objects, and no
    // DeleteObject operation).
    void setDeletable(bool deletable);
    // The oldest event waiting for the interrupt endpoint, as a whole container.
    std::optional<std::string> takeEvent();

private:
    struct Command
    {
        std::uint16_t code = 0;
        std::uint32_t transaction = 0;
        std::uint32_t params[5] = {};
    };
    struct Reply
    {
        std::uint16_t code = 0x2001;
        std::vector<std::uint32_t> params;
        std::optional<std::string> data;
        std::filesystem::path file; // data read from a file: fileOffset, fileLength
        std::uint64_t fileOffset = 0, fileLength = 0;
        bool hasFile = false;
    };
    static Reply fail(std::uint16_t code)
    {
        Reply r;
        r.code = code;
        return r;
    }
    struct InTransfer
    {
        std::string head;
        std::ifstream file;
        std::uint64_t total = 0, sent = 0;
        bool zeroPacketPending = false;
    };
    struct Send // the object announced by SendObjectInfo, waiting for SendObject
    {
        std::uint32_t handle = 0;
        std::uint32_t storage = 0;
        std::filesystem::path path;
        // Announced as 0xFFFFFFFF (4 GiB or more): the data phase ends with the first short
        // packet, whatever the container's length field says (libmtp writes it modulo 2^32).
        bool untilShortPacket = false;
    };

    bool spend(int bytes);
    void unplugLocked();
    // Drops the object being sent, file and handle, as Android does when SendObject fails.
    void discardSend();
    void received(const Command &command);
    void finishData();
    void writeData(const char *bytes, std::uint64_t length);
    void queueReply(const Command &command, Reply reply);
    std::optional<std::uint16_t> takeFault(std::uint16_t opcode);
    Reply execute(const Command &command, const std::string &data);
    static bool hasDataOut(std::uint16_t opcode);

    Reply deviceInfo();
    Reply plainDeviceInfo();
    Reply storageInfo(std::uint32_t id);
    Reply objectHandles(std::uint32_t storage, std::uint32_t format, std::uint32_t parent);
    Reply objectInfo(std::uint32_t handle);
    Reply object(std::uint32_t handle, std::uint64_t offset, std::uint64_t maxBytes, bool partial);
    Reply thumb(std::uint32_t handle);
    Reply deleteObject(std::uint32_t handle);
    Reply sendObjectInfo(std::uint32_t storage, std::uint32_t parent, const std::string &data);
    Reply propsSupported();
    Reply propDesc(std::uint16_t prop);
    Reply propValue(std::uint32_t handle, std::uint16_t prop);
    Reply setPropValue(std::uint32_t handle, std::uint16_t prop, const std::string &data);
    Reply propList(std::uint32_t handle, std::uint32_t format, std::uint32_t prop, std::uint32_t group,
                   std::uint32_t depth);

    struct Facts // what one lstat tells of an object's file
    {
        bool exists = false, folder = false;
        std::uint64_t size = 0;
        std::string date; // yyyyMMddTHHmmss, local time
    };
    Facts facts(const Object &object) const;
    struct Thumbnail // what GetThumb gives for an object
    {
        std::string bytes;
        bool file = false;             // the object's own file, whole
        std::uint16_t format = 0x3801; // JPEG
        std::uint64_t size = 0;
        image::Size pixels;
    };
    std::optional<Thumbnail> thumbnailOf(const Object &object, const Facts &facts,
                                         const std::string &head) const;
    std::uint16_t formatOf(const Object &object);
    static std::uint16_t formatOf(const Object &object, const Facts &facts);
    void writeValue(std::string &out, const Object &object, const Facts &facts, std::uint16_t prop,
                    std::uint16_t *type);
    bool hasProperty(const Object &object, std::uint16_t prop) const;
    const std::string &shownName(const Object &object) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    AndroidPhone::Identity identity_;
    std::uint8_t address_;
    ObjectStore store_;

    bool plugged_ = true;
    std::optional<std::uint64_t> budget_;
    bool busy_ = false;
    bool locked_ = false;
    std::uint8_t battery_ = 80;
    // Events for the interrupt endpoint (whole containers); the oldest go when nobody reads them.
    std::deque<std::string> events_;
    void queueEvent(std::uint16_t code, std::uint32_t param);
    bool accessDenied_ = false;
    bool refuseNonEmptyDelete_ = false;
    std::uint16_t sizeType_ = 0x0008;
    std::set<std::pair<std::string, std::uint16_t>> omitted_;
    std::map<std::string, std::string> shownNames_;
    std::set<std::uint32_t> refusedLists_;
    std::map<std::uint16_t, std::function<std::string(const std::string &)>> alterations_;
    std::chrono::microseconds delay_{0};
    std::deque<std::pair<std::uint16_t, std::uint16_t>> faultsOnce_;
    std::map<std::uint16_t, std::uint16_t> faultsAlways_;
    std::vector<std::uint16_t> requests_;
    bool sessionOpen_ = false;
    bool deletable_ = true;

    // Host to phone: a container being assembled.
    std::string out_;
    std::optional<Command> awaitingData_;
    std::optional<std::uint16_t> failingData_; // fault chosen when the command arrived
    std::uint64_t dataExpected_ = 0, dataReceived_ = 0;
    std::string dataBuffer_;
    std::ofstream dataFile_;
    std::optional<Send> send_;

    // Phone to host: whole transfers, never merged.
    std::deque<InTransfer> in_;
};

} // namespace sim
