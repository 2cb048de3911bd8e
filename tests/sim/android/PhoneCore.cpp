/*
 * Plays the device end of a USB connection and answers PTP and MTP requests from folders on disk.
 * Bytes from the host enter through bulkOut, which assembles containers; a request runs at once
 * or, when the host sends data with it, after that data has ended. execute picks the handler, and
 * queueReply queues the data and the response that bulkIn then hands out piece by piece.
 * SendObjectInfo must come before SendObject, since send_ carries the new file from one to the
 * other. The USB and set-up entry points take mutex_, while the helpers and handlers beneath them
 * expect it to be held.
 */
#include "PhoneCore.h"

#include "ImageFacts.h"
#include "PtpCodes.h"
#include "PtpData.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <libusb-1.0/libusb.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace sim {

using namespace ptp;

namespace {

constexpr std::uint16_t PlaybackFormats[] = {format::Undefined, format::Association, format::Text,
                                             format::MP3,       format::JPEG,        format::GIF,
                                             format::PNG,       format::MP4};
// Serves as the list of supported properties, as the check on requested codes and as the order of
// elements in propList. A code added here also needs its type in propDesc and its case in
// writeValue, or both treat it as a string holding the name.
constexpr std::uint16_t ObjectProperties[] = {
    prop::StorageID,      prop::ObjectFormat, prop::ProtectionStatus, prop::ObjectSize,
    prop::ObjectFileName, prop::DateModified, prop::ParentObject,     prop::Name};

// Names from the host become file names here: one path component, nothing that climbs out.
bool safeName(const std::string &name)
{
    // A zero character has to be refused because system calls end a path there, so the file made
    // would have another name than the one recorded.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The result keeps its dot: "A.JPG" gives ".jpg". A name that is nothing but ".jpg" has no
// extension for std::filesystem and gives an empty string. The unsigned char parameter matters, as
// tolower is undefined for negative values.
std::string lowerExtension(const std::string &name)
{
    auto ext = fs::path(name).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::uint64_t fileSize(const fs::path &path)
{
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

} // namespace

PhoneCore::PhoneCore(AndroidPhone::Identity identity, std::uint8_t address)
    : identity_(std::move(identity)), address_(address)
{}

// ---- USB side ----

bool PhoneCore::plugged() const
{
    std::lock_guard lock(mutex_);
    return plugged_;
}

// Needs mutex_ held. Queued answers are lost, and an object whose data phase was under way is
// removed from disk and store. The notification wakes an interruptIn that waits without a time
// limit, so that it can report the missing device.
void PhoneCore::unplugLocked()
{
    plugged_ = false;
    budget_.reset();
    in_.clear();
    if (awaitingData_ && awaitingData_->code == op::SendObject)
        discardSend();
    if (dataFile_.is_open())
        dataFile_.close();
    changed_.notify_all();
}

// Undoes what sendObjectInfo created: the file and its handle. Free space needs no correction,
// because it is reduced only when a SendObject succeeds. Without a pending object this just closes
// the file.
void PhoneCore::discardSend()
{
    if (dataFile_.is_open())
        dataFile_.close();
    if (!send_)
        return;
    std::error_code ec;
    fs::remove(send_->path, ec);
    store_.forget(send_->handle);
    send_.reset();
}

// Takes bytes from the unplug budget; false when the cable is pulled on the way.
bool PhoneCore::spend(int bytes)
{
    // Both directions draw on the same budget, and a transfer that doesn't fit is lost whole. With
    // 1000 bytes left, a first transfer of 512 leaves 488 and a second one of 512 pulls the cable.
    // One of exactly 488 would still pass and leave 0.
    if (!plugged_)
        return false;
    if (!budget_)
        return true;
    if (static_cast<std::uint64_t>(bytes) > *budget_) {
        unplugLocked();
        return false;
    }
    *budget_ -= bytes;
    return true;
}

// Reports whether the interface could be claimed, but records no claim. A missing device is
// reported before a busy one.
int PhoneCore::claim()
{
    std::lock_guard lock(mutex_);
    if (!plugged_)
        return LIBUSB_ERROR_NO_DEVICE;
    return busy_ ? LIBUSB_ERROR_BUSY : LIBUSB_SUCCESS;
}

// Afterwards the host has to open a session again. Clearing awaitingData_ makes the next bulkOut
// count as a request instead of as data for an abandoned one.
void PhoneCore::usbReset()
{
    std::lock_guard lock(mutex_);
    sessionOpen_ = false;
    in_.clear();
    out_.clear();
    awaitingData_.reset();
    if (dataFile_.is_open())
        dataFile_.close();
}

// A container may arrive in pieces of any size. For a request, out_ gathers the whole container;
// in a data phase it holds only the 12 header bytes, and the payload goes straight to the file or
// to dataBuffer_.
int PhoneCore::bulkOut(const unsigned char *data, int length, int *transferred)
{
    std::unique_lock lock(mutex_);
    *transferred = 0;
    if (!spend(length))
        return LIBUSB_ERROR_NO_DEVICE;
    *transferred = length;
    // Set when SendObjectInfo announced 0xFFFFFFFF bytes. The container's length can't be relied
    // on then, so the end of the data is recognized by its last packet.
    const bool untilShortPacket =
        awaitingData_ && awaitingData_->code == op::SendObject && send_ && send_->untilShortPacket;
    if (length == 0) {
        // A zero-length packet ends a transfer; containers carry their length, except an object
        // of unknown size, whose data ends here when it filled its last packet.
        if (untilShortPacket && out_.size() == 12)
            finishData();
        return LIBUSB_SUCCESS;
    }
    const char *bytes = reinterpret_cast<const char *>(data);

    if (awaitingData_) {
        int used = 0;
        // The header can be split as well: with 5 bytes held, a piece of 20 gives 7 to the header
        // and 13 to the payload.
        if (out_.size() < 12) { // the data container's header
            used = std::min<int>(length, 12 - static_cast<int>(out_.size()));
            out_.append(bytes, used);
            if (out_.size() == 12) {
                DataReader header(out_);
                std::uint32_t total = header.u32();
                // The length field counts the header, so 1012 means 1000 bytes of payload. A
                // length below 12 counts as no payload instead of wrapping around to a huge
                // number.
                dataExpected_ = untilShortPacket ? UINT64_MAX : total >= 12 ? total - 12 : 0;
                dataReceived_ = 0;
            }
        }
        // Bytes beyond the announced length are dropped. While the header is incomplete both
        // counters are 0, so nothing is taken.
        std::uint64_t take = std::min<std::uint64_t>(length - used, dataExpected_ - dataReceived_);
        if (take > 0) {
            if (dataFile_.is_open())
                writeData(bytes + used, take);
            else if (!failingData_ && awaitingData_->code != op::SendObject)
                dataBuffer_.append(bytes + used, take);
            // Counts refused bytes too. The host sends its data to the end whatever happens, and
            // the failure is answered only then.
            dataReceived_ += take;
        }
        // A piece that doesn't fill its last packet ends data of unknown length; if it does fill
        // it, the zero-length packet handled above ends it. The header test below is needed
        // because both counters are equal, at 0, before the header is complete.
        const bool ended = untilShortPacket ? length % MaxPacket != 0 : dataReceived_ == dataExpected_;
        if (out_.size() == 12 && ended)
            finishData();
        return LIBUSB_SUCCESS;
    }

    out_.append(bytes, length);
    if (out_.size() < 12)
        return LIBUSB_SUCCESS;
    DataReader header(out_);
    std::uint32_t total = header.u32();
    std::uint16_t type = header.u16();
    if (out_.size() < total)
        return LIBUSB_SUCCESS;
    Command command;
    command.code = header.u16();
    command.transaction = header.u32();
    // The number of parameters follows from the length, up to five: a container of 20 bytes has
    // two, as 16 and 20 fit but 24 doesn't. The others keep the values a Command starts with.
    for (std::uint32_t i = 0; i < 5 && 12 + 4 * (i + 1) <= total; ++i)
        command.params[i] = header.u32();
    out_.clear();
    if (type != ptp::Command)
        return LIBUSB_SUCCESS; // a stray container: a real phone would stall; libmtp never sends one
    received(command);
    return LIBUSB_SUCCESS;
}

// Runs once a request container is complete. Requests that are made to fail are recorded too, and
// the delay passes with mutex_ held, so other calls wait for it as well.
void PhoneCore::received(const Command &command)
{
    requests_.push_back(command.code);
    if (delay_.count() > 0)
        std::this_thread::sleep_for(delay_);
    if (!hasDataOut(command.code)) {
        if (auto fault = takeFault(command.code)) {
            Reply reply;
            reply.code = *fault;
            queueReply(command, std::move(reply));
            return;
        }
        queueReply(command, execute(command, {}));
        return;
    }
    awaitingData_ = command;
    // The fault is chosen now but answered by finishData, since the host sends its data container
    // before it reads a response.
    failingData_ = takeFault(command.code);
    dataBuffer_.clear();
    dataExpected_ = dataReceived_ = 0;
    // Without a pending object or an open session the file stays closed. The data is then counted
    // and dropped, and execute gives the matching error at the end.
    if (command.code == op::SendObject && !failingData_ && send_ && sessionOpen_) {
        dataFile_.open(send_->path, std::ios::binary | std::ios::trunc);
    }
}

// dataReceived_ doesn't include these bytes yet, so the sums below are the size the file would
// reach. With 1000 bytes free, 900 received and 200 arriving, 1100 is too much. Free space itself
// stays unchanged during the transfer. After a refusal the closed file makes bulkOut drop the
// rest, and finishData removes what was written.
void PhoneCore::writeData(const char *bytes, std::uint64_t length)
{
    const Storage *s = send_ ? store_.storage(send_->storage) : nullptr;
    // Refusals are answered once the data phase ends; what was written goes.
    if (s && dataReceived_ + length > s->largestFile) {
        failingData_ = rc::ObjectTooLarge;
        dataFile_.close();
        return;
    }
    if (s && dataReceived_ + length > s->freeBytes) {
        // The storage filled up under the file: Android's write fails and it answers General_Error.
        failingData_ = rc::GeneralError;
        dataFile_.close();
        return;
    }
    // Zeros become a hole, so tests send files of several GiB without using the disk space.
    static const char zeros[16384] = {};
    // Compares in blocks as large as zeros and stops at the first that differs: 20000 bytes are
    // checked as 16384 and 3616.
    bool zero = true;
    for (std::uint64_t at = 0; zero && at < length; at += sizeof zeros)
        zero = std::memcmp(bytes + at, zeros, std::min<std::uint64_t>(sizeof zeros, length - at)) == 0;
    if (zero)
        dataFile_.seekp(static_cast<std::streamoff>(length), std::ios::cur);
    else
        dataFile_.write(bytes, static_cast<std::streamsize>(length));
}

// Expects awaitingData_ to be set. It is copied and cleared first, so that the next container is
// read as a request. If a fault was noted, the operation isn't executed at all and the reply
// carries just the fault's code.
void PhoneCore::finishData()
{
    Command command = *awaitingData_;
    awaitingData_.reset();
    out_.clear();
    Reply reply;
    if (failingData_) {
        reply.code = *failingData_;
        if (command.code == op::SendObject)
            discardSend(); // a failed SendObject leaves nothing, whatever failed
    } else {
        reply = execute(command, dataBuffer_);
    }
    failingData_.reset();
    dataBuffer_.clear();
    queueReply(command, std::move(reply));
}

// Faults meant for one use come first, in the order they were added, and are used up; opcode 0
// among them matches whichever request comes next. A permanent fault needs the exact opcode and
// stays. The return right after erase matters, as the iterator is no longer valid.
std::optional<std::uint16_t> PhoneCore::takeFault(std::uint16_t opcode)
{
    for (auto it = faultsOnce_.begin(); it != faultsOnce_.end(); ++it) {
        if (it->first == opcode || it->first == 0) {
            auto code = it->second;
            faultsOnce_.erase(it);
            return code;
        }
    }
    if (auto it = faultsAlways_.find(opcode); it != faultsAlways_.end())
        return it->second;
    return std::nullopt;
}

// Queues one or two transfers for bulkIn: a data container if the reply succeeded and has data,
// then always the response. A failed reply sends its response alone, even if data was filled in.
void PhoneCore::queueReply(const Command &command, Reply reply)
{
    auto header = [&](std::uint64_t length, std::uint16_t type, std::uint16_t code) {
        DataWriter w;
        // The length field has 32 bits. A payload of 4294967284 bytes plus the header makes
        // 4294967296, which no longer fits and is sent as 0xFFFFFFFF, while the transfer's own
        // total stays exact.
        w.u32(length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length));
        w.u16(type);
        w.u16(code);
        w.u32(command.transaction);
        return w.bytes;
    };
    // Altered before the header is built, so the announced length matches the altered bytes.
    // Contents sent from a file don't pass through here.
    if (reply.code == rc::OK && reply.data) {
        if (auto alter = alterations_.find(command.code); alter != alterations_.end())
            reply.data = alter->second(*reply.data);
    }
    if (reply.code == rc::OK && (reply.data || reply.hasFile)) {
        InTransfer t;
        std::uint64_t payload = reply.hasFile ? reply.fileLength : reply.data->size();
        t.head = header(12 + payload, ptp::Data, command.code);
        // The file is opened at the requested offset and read while bulkIn sends it, so large
        // objects are not held in memory.
        if (reply.hasFile) {
            t.file.open(reply.file, std::ios::binary);
            t.file.seekg(static_cast<std::streamoff>(reply.fileOffset));
        } else {
            t.head += *reply.data;
        }
        t.total = 12 + payload;
        in_.push_back(std::move(t));
    }
    // A response that names the transaction it answers.
    InTransfer r;
    // 12 bytes of header and 4 for each parameter: a response with one parameter has 16.
    r.head = header(12 + 4 * reply.params.size(), ptp::Response, reply.code);
    DataWriter params;
    for (auto p : reply.params)
        params.u32(p);
    r.head += params.bytes;
    r.total = r.head.size();
    in_.push_back(std::move(r));
}

// Serves the front transfer only, so data and response never share a call even when the buffer has
// room for both.
int PhoneCore::bulkIn(unsigned char *data, int length, int *transferred)
{
    std::unique_lock lock(mutex_);
    *transferred = 0;
    if (!plugged_)
        return LIBUSB_ERROR_NO_DEVICE;
    if (in_.empty())
        return LIBUSB_ERROR_TIMEOUT; // nothing to send: every answer is queued when its request ends
    auto &t = in_.front();
    // The empty packet is a call of its own, which succeeds with 0 bytes transferred. The next
    // call starts on the following transfer.
    if (t.zeroPacketPending) {
        in_.pop_front();
        return LIBUSB_SUCCESS;
    }
    // The budget is charged with the bytes that really move, not with the size of the host's
    // buffer. When spend fails it has emptied in_, so t must not be touched after that.
    auto n = static_cast<int>(std::min<std::uint64_t>(length, t.total - t.sent));
    if (!spend(n))
        return LIBUSB_ERROR_NO_DEVICE;
    // First what is left of head, then the file. For a file of 1000 bytes read into a buffer of
    // 512, the first call gives 12 bytes of header and 500 of the file, the second the remaining
    // 500.
    int done = 0;
    if (t.sent < t.head.size()) {
        done = static_cast<int>(std::min<std::uint64_t>(n, t.head.size() - t.sent));
        std::memcpy(data, t.head.data() + t.sent, done);
    }
    if (done < n) {
        t.file.read(reinterpret_cast<char *>(data + done), n - done);
        if (t.file.gcount() != n - done) // the file shrank under us: pad, as the length is promised
            std::memset(data + done + t.file.gcount(), 0, n - done - t.file.gcount());
    }
    t.sent += n;
    *transferred = n;
    if (t.sent == t.total) {
        // A transfer of whole packets ends with a zero-length packet.
        if (t.total % MaxPacket == 0)
            t.zeroPacketPending = true;
        else
            in_.pop_front();
    }
    return LIBUSB_SUCCESS;
}

// A timeout of 0 waits without limit for an event or for the cable to be pulled; with other
// timeouts an empty queue is reported at once, without waiting. The wait releases mutex_, which
// lets other threads queue an event. If the buffer is shorter than the event, the rest of that
// event is lost.
int PhoneCore::interruptIn(unsigned char *data, int length, int *transferred, unsigned timeoutMs)
{
    std::unique_lock lock(mutex_);
    *transferred = 0;
    if (!plugged_)
        return LIBUSB_ERROR_NO_DEVICE;
    if (events_.empty() && timeoutMs != 0)
        return LIBUSB_ERROR_TIMEOUT; // nothing happened; the host polls again
    changed_.wait(lock, [&] { return !plugged_ || !events_.empty(); });
    if (!plugged_)
        return LIBUSB_ERROR_NO_DEVICE;
    const std::string event = std::move(events_.front());
    events_.pop_front();
    const int n = std::min<int>(length, static_cast<int>(event.size()));
    std::memcpy(data, event.data(), static_cast<std::size_t>(n));
    *transferred = n;
    return LIBUSB_SUCCESS;
}

// Needs mutex_ held. The length 16 is the header's 12 bytes and one parameter. A host that doesn't
// read its events loses the oldest, as the queue holds at most 64.
void PhoneCore::queueEvent(std::uint16_t code, std::uint32_t param)
{
    DataWriter w;
    w.u32(16);
    w.u16(ptp::Event);
    w.u16(code);
    w.u32(0xFFFFFFFF); // no transaction
    w.u32(param);
    if (events_.size() >= 64)
        events_.pop_front();
    events_.push_back(w.bytes);
    changed_.notify_all();
}

// Returns the number of bytes moved or a negative libusb error, as libusb_control_transfer does.
// The mask 0x60 leaves the bits that tell class requests from standard ones.
int PhoneCore::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t, std::uint16_t,
                       unsigned char *data, std::uint16_t length)
{
    std::lock_guard lock(mutex_);
    if (!plugged_)
        return LIBUSB_ERROR_NO_DEVICE;
    const bool classRequest = (requestType & 0x60) == LIBUSB_REQUEST_TYPE_CLASS;
    if (classRequest && request == 0x64) { // Cancel: drop the transaction in progress
        // The queued answers go, and so does a half-sent object. discardSend has to be decided
        // before awaitingData_ is cleared, since the test depends on it. The session stays open.
        in_.clear();
        if (awaitingData_ && awaitingData_->code == op::SendObject)
            discardSend();
        awaitingData_.reset();
        failingData_.reset();
        out_.clear();
        return length;
    }
    if (classRequest && request == 0x67 && length >= 4) { // Get Device Status
        DataWriter w;
        w.u16(4);
        w.u16(rc::OK);
        std::memcpy(data, w.bytes.data(), 4);
        return 4;
    }
    if (request == LIBUSB_REQUEST_GET_STATUS && length >= 2) {
        data[0] = data[1] = 0;
        return 2;
    }
    if (request == LIBUSB_REQUEST_GET_DESCRIPTOR)
        return LIBUSB_ERROR_PIPE; // no Microsoft OS descriptor
    return 0;
}

// ---- MTP responder ----

bool PhoneCore::hasDataOut(std::uint16_t opcode)
{
    // An operation whose data comes from the host must be listed here. Otherwise it would be
    // executed at once with empty data, and the data container that follows would be dropped as a
    // stray one.
    return opcode == op::SendObjectInfo || opcode == op::SendObject || opcode == op::SetObjectPropValue;
}

// Device information can be read and a session opened at any time, whereas everything below the
// session check needs an open session. data is empty for requests without a data phase from the
// host.
PhoneCore::Reply PhoneCore::execute(const Command &c, const std::string &data)
{
    const auto *p = c.params;
    if (c.code == op::GetDeviceInfo)
        return deviceInfo();
    if (c.code == op::OpenSession) {
        Reply r;
        // A second OpenSession is answered with an error, but the session that is open goes on.
        r.code = sessionOpen_ ? rc::SessionAlreadyOpen : rc::OK;
        sessionOpen_ = true;
        return r;
    }
    if (!sessionOpen_)
        return fail(rc::SessionNotOpen);
    switch (c.code) {
    case op::CloseSession:
        sessionOpen_ = false;
        return {};
    case op::GetStorageIDs: {
        DataWriter w;
        std::vector<std::uint32_t> ids;
        for (const auto &s : store_.storages())
            if (!locked_) // a locked phone shows no storage until it is unlocked
                ids.push_back(s.id);
        w.u32Array(ids);
        Reply r;
        r.data = w.bytes;
        return r;
    }
    case op::GetStorageInfo:
        return locked_ ? fail(rc::InvalidStorageID) : storageInfo(p[0]);
    case op::GetObjectHandles:
        return locked_ ? fail(rc::InvalidStorageID) : objectHandles(p[0], p[1], p[2]);
    case op::GetObjectInfo:
        return objectInfo(p[0]);
    case op::GetObject:
        // The largest possible length stands for the whole object; object() cuts it down to the
        // file's size.
        return object(p[0], 0, UINT64_MAX, false);
    case op::GetPartialObject:
        return object(p[0], p[1], p[2], true);
    case op::GetPartialObject64:
        // The offset comes in two halves, the lower one first: p[1] = 0 and p[2] = 1 mean offset
        // 4294967296.
        return object(p[0], std::uint64_t(p[2]) << 32 | p[1], p[3], true);
    case op::GetThumb:
        return thumb(p[0]);
    case op::DeleteObject:
        return deleteObject(p[0]);
    case op::SendObjectInfo:
        return sendObjectInfo(p[0], p[1], data);
    // The contents are already on disk, written as they arrived, so this only completes the
    // object. Its ObjectAdded event is queued here because the file is incomplete before. Clearing
    // send_ means that another SendObject needs a new SendObjectInfo.
    case op::SendObject: {
        if (!send_)
            return fail(0x2015); // No_Valid_ObjectInfo
        if (dataFile_.is_open())
            dataFile_.close();
        std::error_code ec;
        fs::resize_file(send_->path, dataReceived_, ec); // a hole at the end has no bytes written
        // Free space stops at 0 instead of wrapping around.
        if (auto *s = store_.storage(send_->storage))
            s->freeBytes -= std::min(s->freeBytes, dataReceived_);
        queueEvent(event::ObjectAdded, send_->handle);
        send_.reset();
        return {};
    }
    case op::GetNumObjects: {
        if (locked_)
            return fail(rc::InvalidStorageID);
        // Counts by building the full list, so the count follows the same rules as
        // GetObjectHandles and gives the same errors.
        Reply handles = objectHandles(p[0], p[1], p[2]);
        if (handles.code != rc::OK)
            return handles;
        DataReader in(*handles.data);
        Reply r;
        r.params = {in.u32()}; // the array's element count
        return r;
    }
    case op::GetDevicePropDesc:
    case op::GetDevicePropValue: {
        if (p[0] == prop::BatteryLevel) { // a range 0 to 100 in steps of 1, read-only
            DataWriter w;
            if (c.code == op::GetDevicePropDesc) {
                // The order is fixed: code, type, access, default value, current value, form, and
                // then the range's minimum, maximum and step.
                w.u16(prop::BatteryLevel);
                w.u16(type::UINT8);
                w.u8(0);
                w.u8(100);
                w.u8(battery_);
                w.u8(1); // range form
                w.u8(0);
                w.u8(100);
                w.u8(1);
            } else {
                w.u8(battery_);
            }
            Reply r;
            r.data = w.bytes;
            return r;
        }
        // A phone without a friendly name doesn't know the property at all, which agrees with the
        // list in deviceInfo.
        if (p[0] != prop::DeviceFriendlyName || identity_.friendlyName.empty())
            return fail(rc::DevicePropNotSupported);
        DataWriter w;
        if (c.code == op::GetDevicePropDesc) {
            w.u16(prop::DeviceFriendlyName);
            w.u16(type::String);
            w.u8(1);
            w.string(identity_.friendlyName);
            w.string(identity_.friendlyName);
            w.u8(0);
        } else {
            w.string(identity_.friendlyName);
        }
        Reply r;
        r.data = w.bytes;
        return r;
    }
    case op::GetObjectPropsSupported:
        return propsSupported();
    case op::GetObjectPropDesc:
        return propDesc(static_cast<std::uint16_t>(p[0]));
    case op::GetObjectPropValue:
        return propValue(p[0], static_cast<std::uint16_t>(p[1]));
    case op::SetObjectPropValue:
        return setPropValue(p[0], static_cast<std::uint16_t>(p[1]), data);
    case op::GetObjectPropList:
        return propList(p[0], p[1], p[2], p[3], p[4]);
    default:
        return fail(rc::OperationNotSupported);
    }
}

// The dataset has no field names, so a host reads it by position and the order of the writes must
// not change.
PhoneCore::Reply PhoneCore::deviceInfo()
{
    DataWriter w;
    if (!identity_.mtp)
        return plainDeviceInfo();
    w.u16(100);
    w.u32(6); // the MTP vendor extension
    w.u16(100);
    w.string("microsoft.com: 1.0; android.com: 1.0;");
    w.u16(0);
    // Must agree with the cases in execute, because a host can decide from this list which
    // requests to use.
    w.u16Array({op::GetDeviceInfo,     op::OpenSession,        op::CloseSession,
                op::GetStorageIDs,     op::GetStorageInfo,     op::GetNumObjects,
                op::GetObjectHandles,  op::GetObjectInfo,      op::GetObject,
                op::GetThumb,          op::DeleteObject,       op::SendObjectInfo,
                op::SendObject,        op::GetDevicePropDesc,  op::GetDevicePropValue,
                op::GetPartialObject,  op::GetPartialObject64, op::GetObjectPropsSupported,
                op::GetObjectPropDesc, op::GetObjectPropValue, op::SetObjectPropValue,
                op::GetObjectPropList});
    w.u16Array({0x4002, 0x4003, 0x4004, 0x4005}); // object added/removed, store added/removed
    if (identity_.friendlyName.empty())
        w.u16Array({prop::BatteryLevel});
    else
        w.u16Array({prop::BatteryLevel, prop::DeviceFriendlyName});
    w.u16Array({});
    w.u16Array(std::vector<std::uint16_t>(std::begin(PlaybackFormats), std::end(PlaybackFormats)));
    w.string(identity_.manufacturer);
    w.string(identity_.model);
    w.string(identity_.version);
    w.string(identity_.serial);
    Reply r;
    r.data = w.bytes;
    return r;
}

// An iPhone's camera: PTP 1.1 without vendor extension, read-only apart from deletion.
PhoneCore::Reply PhoneCore::plainDeviceInfo()
{
    DataWriter w;
    w.u16(110);
    w.u32(0);
    w.u16(0);
    w.string("");
    w.u16(0);
    std::vector<std::uint16_t> ops = {op::GetDeviceInfo,    op::OpenSession,     op::CloseSession,
                                      op::GetStorageIDs,    op::GetStorageInfo,  op::GetNumObjects,
                                      op::GetObjectHandles, op::GetObjectInfo,   op::GetObject,
                                      op::GetThumb,         op::GetPartialObject};
    // Listed under the same condition under which deleteObject accepts the request for a phone
    // without MTP.
    if (deletable_)
        ops.push_back(op::DeleteObject);
    w.u16Array(ops);
    w.u16Array({0x4002, 0x4003, event::StoreAdded, event::StoreRemoved});
    w.u16Array({});
    w.u16Array({});
    w.u16Array({format::Undefined, format::Association, format::JPEG, format::PNG, format::QuickTime});
    w.string(identity_.manufacturer);
    w.string(identity_.model);
    w.string(identity_.version);
    w.string(identity_.serial);
    Reply r;
    r.data = w.bytes;
    return r;
}

PhoneCore::Reply PhoneCore::storageInfo(std::uint32_t id)
{
    auto *s = store_.storage(id);
    if (!s || locked_)
        return fail(rc::InvalidStorageID);
    DataWriter w;
    w.u16(s->type);
    w.u16(2); // generic hierarchical
    // Read-write, or for an iPhone read-only with or without object deletion.
    w.u16(identity_.mtp ? 0 : deletable_ ? 2 : 1);
    w.u64(s->capacity);
    w.u64(s->freeBytes);
    // The free space in number of objects, which isn't given.
    w.u32(0xFFFFFFFF);
    w.string(s->description);
    w.string(s->volumeId);
    Reply r;
    r.data = w.bytes;
    return r;
}

// Collects everything from a single lstat, so callers that need several facts look at the disk
// once. Links are not followed. If the file is gone, exists stays false and the other fields keep
// their initial values.
PhoneCore::Facts PhoneCore::facts(const Object &object) const
{
    Facts f;
    struct stat st
    {};
    if (::lstat(store_.pathOf(object).c_str(), &st) != 0)
        return f;
    f.exists = true;
    f.folder = S_ISDIR(st.st_mode);
    f.size = f.folder ? 0 : static_cast<std::uint64_t>(st.st_size);
    std::tm tm{};
    localtime_r(&st.st_mtim.tv_sec, &tm);
    char buf[32];
    // Local time without a zone, as YYYYMMDDThhmmss: 15 characters, which fit the buffer.
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    f.date = buf;
    return f;
}

std::uint16_t PhoneCore::formatOf(const Object &object)
{
    return formatOf(object, facts(object));
}

// Goes by the name and not by the contents. The folder test comes first, so a folder called
// "a.jpg" is still an Association. Callers that already hold the facts use this overload and save
// a second lstat.
std::uint16_t PhoneCore::formatOf(const Object &object, const Facts &facts)
{
    if (facts.folder)
        return format::Association;
    auto ext = lowerExtension(object.name);
    if (ext == ".jpg" || ext == ".jpeg")
        return format::JPEG;
    if (ext == ".png")
        return format::PNG;
    if (ext == ".gif")
        return format::GIF;
    if (ext == ".mp4")
        return format::MP4;
    if (ext == ".mp3")
        return format::MP3;
    if (ext == ".mov")
        return format::QuickTime;
    if (ext == ".txt")
        return format::Text;
    return format::Undefined;
}

// Parent 0 means every object at any depth, RootParent only those directly in the root, and
// another handle the direct contents of that folder. format 0 lets all formats through.
PhoneCore::Reply PhoneCore::objectHandles(std::uint32_t storage, std::uint32_t format, std::uint32_t parent)
{
    std::vector<std::uint32_t> storages;
    if (storage == AllStorages) {
        for (const auto &s : store_.storages())
            storages.push_back(s.id);
    } else if (store_.storage(storage)) {
        storages.push_back(storage);
    } else {
        return fail(rc::InvalidStorageID);
    }
    if (parent != 0 && parent != RootParent) {
        auto *p = store_.find(parent);
        if (!p || !store_.isFolder(*p))
            return fail(rc::InvalidParentObject);
    }
    std::vector<std::uint32_t> handles;
    // With AllStorages and a folder as parent, each storage is asked, but children returns nothing
    // for a storage the folder isn't in, so no handle appears twice.
    for (auto id : storages) {
        auto part = parent == 0 ? store_.all(id) : store_.children(id, parent);
        for (auto h : part) {
            if (format == 0 || formatOf(*store_.find(h)) == format)
                handles.push_back(h);
        }
    }
    DataWriter w;
    w.u32Array(handles);
    Reply r;
    r.data = w.bytes;
    return r;
}

PhoneCore::Reply PhoneCore::objectInfo(std::uint32_t handle)
{
    auto *o = store_.find(handle);
    if (!o)
        return fail(rc::InvalidObjectHandle);
    auto f = facts(*o);
    bool folder = f.folder;
    auto size = f.size;
    auto fmt = formatOf(*o, f);
    const bool plain = !identity_.mtp;
    // An iPhone describes a HEIC photo as an object of undefined format with a JPEG thumbnail.
    const bool picture = fmt == format::JPEG || fmt == format::PNG || fmt == format::GIF ||
                         (plain && lowerExtension(o->name) == ".heic");
    // The start of the file is read once and serves both the thumbnail and the pixel size. For
    // other objects it isn't read, and the picture fields below become 0.
    const std::string head = picture ? image::head(store_.pathOf(*o)) : std::string();
    const auto thumbnail = picture ? thumbnailOf(*o, f, head) : std::nullopt;
    const auto pixels = picture ? image::pixelSize(head) : std::nullopt;
    DataWriter w;
    w.u32(o->storageId);
    w.u16(fmt);
    w.u16(plain && !deletable_ ? 1 : 0); // read-only

    // From 4 GiB on the field holds 0xFFFFFFFF; the exact size is then in the ObjectSize property,
    // provided that has 64 bits.
    w.u32(size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
    // The thumbnail as GetThumb gives it: its format, size and pixels.
    w.u16(thumbnail ? thumbnail->format : 0);
    w.u32(thumbnail ? static_cast<std::uint32_t>(thumbnail->size) : 0);
    w.u32(thumbnail ? thumbnail->pixels.width : 0);
    w.u32(thumbnail ? thumbnail->pixels.height : 0);
    w.u32(pixels ? pixels->width : 0);
    w.u32(pixels ? pixels->height : 0);
    // Bits per pixel.
    w.u32(pixels ? 24 : 0);
    w.u32(o->parent);
    w.u16(folder ? 1 : 0); // generic folder
    w.u32(0);
    w.u32(0);
    w.string(shownName(*o));
    w.string(f.date); // capture date: Android gives the modification date here too
    w.string(f.date);
    w.string("");
    Reply r;
    r.data = w.bytes;
    return r;
}

PhoneCore::Reply PhoneCore::object(std::uint32_t handle, std::uint64_t offset, std::uint64_t maxBytes,
                                   bool partial)
{
    auto *o = store_.find(handle);
    if (!o)
        return fail(rc::InvalidObjectHandle);
    if (store_.isFolder(*o))
        return fail(rc::InvalidObjectHandle);
    Reply r;
    r.file = store_.pathOf(*o);
    auto size = fileSize(r.file);
    r.hasFile = true;
    // Limiting the offset first keeps the subtraction in the next line from wrapping. For a file
    // of 1000 bytes, offset 900 and at most 500 bytes give 100 bytes, and offset 2000 gives none,
    // which still counts as success.
    r.fileOffset = std::min(offset, size);
    r.fileLength = std::min(maxBytes, size - r.fileOffset);
    // Partial requests return the length actually sent as the response's parameter.
    if (partial)
        r.params = {static_cast<std::uint32_t>(r.fileLength)};
    return r;
}

// Both objectInfo and thumb ask here, so what is announced matches what is delivered. head is the
// start of the file as image::head returns it. The result either holds the thumbnail in bytes or
// sets file, which means the image itself; that is done up to 1048576 bytes inclusive.
std::optional<PhoneCore::Thumbnail> PhoneCore::thumbnailOf(const Object &object, const Facts &facts,
                                                           const std::string &head) const
{
    const auto fmt = formatOf(object, facts);
    const bool heif = !identity_.mtp && lowerExtension(object.name) == ".heic";
    if (fmt != format::JPEG && fmt != format::PNG && fmt != format::GIF && !heif)
        return std::nullopt;
    Thumbnail t;
    if (auto exif = fmt == format::JPEG ? image::exifThumbnail(head) : std::nullopt) {
        // As Android does, and the camera too: the thumbnail an image's EXIF block carries.
        t.bytes = std::move(*exif);
    } else if (identity_.mtp) {
        return std::nullopt; // Android has none for an image without one
    } else if (heif) {
        // An iPhone's camera gives a JPEG thumbnail of a HEIC photo, as large as its own are.
        t.bytes = image::greyJpeg(image::fitted(image::pixelSize(head).value_or(image::Size{}), 160));
    } else if (facts.size <= (1u << 20)) {
        // The camera's thumbnail of an image without one is the image itself, which keeps the
        // simulation small.
        t.file = true;
        t.format = fmt;
        t.size = facts.size;
        if (auto size = image::pixelSize(head))
            t.pixels = *size;
        return t;
    } else {
        return std::nullopt;
    }
    // Size and pixels are measured on the thumbnail just made, not on the picture it belongs to.
    t.size = t.bytes.size();
    if (auto size = image::pixelSize(t.bytes))
        t.pixels = *size;
    return t;
}

PhoneCore::Reply PhoneCore::thumb(std::uint32_t handle)
{
    auto *o = store_.find(handle);
    if (!o)
        return fail(rc::InvalidObjectHandle);
    const auto f = facts(*o);
    const auto fmt = formatOf(*o, f);
    const auto path = store_.pathOf(*o);
    const auto thumbnail = thumbnailOf(*o, f, image::head(path));
    if (!thumbnail) // Android answers General_Error for an image without a thumbnail
        return fail(identity_.mtp && (fmt == format::JPEG || fmt == format::PNG || fmt == format::GIF)
                        ? rc::GeneralError
                        : rc::NoThumbnailPresent);
    Reply r;
    // Leaves the reading to bulkIn, as for a whole object.
    if (thumbnail->file) {
        r.file = path;
        r.hasFile = true;
        r.fileLength = thumbnail->size;
    } else {
        r.data = thumbnail->bytes;
    }
    return r;
}

// Removes a folder with everything in it, unless the phone was set to refuse folders that aren't
// empty. One ObjectRemoved event is queued, for the requested handle and not for its contents.
PhoneCore::Reply PhoneCore::deleteObject(std::uint32_t handle)
{
    if (!identity_.mtp && !deletable_)
        return fail(rc::OperationNotSupported);
    auto *o = store_.find(handle);
    if (!o)
        return fail(rc::InvalidObjectHandle);
    auto path = store_.pathOf(*o);
    std::error_code ec;
    if (store_.isFolder(*o) && refuseNonEmptyDelete_ && !fs::is_empty(path, ec))
        return fail(rc::PartialDeletion);
    // Measured before the removal, since the sizes can't be read afterwards.
    const std::uint64_t freed = storedBytes(path);
    fs::remove_all(path, ec);
    if (ec)
        return fail(rc::GeneralError);
    // Free space never grows past the capacity: with capacity 100, 90 free and 30 freed, only 10
    // are added. This has to come before forget, which erases the object that o points to.
    if (auto *s = store_.storage(o->storageId))
        s->freeBytes += std::min(freed, s->capacity - std::min(s->capacity, s->freeBytes));
    store_.forget(handle);
    queueEvent(event::ObjectRemoved, handle);
    return {};
}

// First half of sending an object. A folder is complete after this call; for a file an empty one
// is created and remembered in send_ until SendObject brings the contents. The checks come before
// anything is created, so a refused request leaves no trace on disk.
PhoneCore::Reply PhoneCore::sendObjectInfo(std::uint32_t storage, std::uint32_t parent,
                                           const std::string &data)
{
    DataReader in(data);
    in.u32(); // storage, taken from the request
    auto fmt = in.u16();
    in.u16();
    auto size = in.u32();
    // Skips the thumbnail's format, which has 16 bits, and six fields of 32 bits: the thumbnail's
    // size and dimensions, then the image's dimensions and depth. The reader goes strictly
    // forward, so each field must be read in its own width to reach the name.
    for (int i = 0; i < 7; ++i)
        (i == 0) ? (void)in.u16() : (void)in.u32();
    in.u32(); // parent, taken from the request
    in.u16();
    in.u32();
    in.u32();
    auto name = in.string();
    if (!in.ok() || !name || !safeName(*name))
        return fail(rc::InvalidParameter);
    // With storage 0 the host leaves the choice to the phone, which takes its first storage.
    if (storage == 0 && !store_.storages().empty())
        storage = store_.storages().front().id;
    auto *s = store_.storage(storage);
    if (!s)
        return fail(rc::InvalidStorageID);
    if (parent == RootParent)
        parent = 0;
    fs::path folder = s->folder;
    if (parent != 0) {
        auto *p = store_.find(parent);
        // A parent in another storage is refused, because the path and the free space would then
        // belong to different storages.
        if (!p || p->storageId != storage || !store_.isFolder(*p))
            return fail(rc::InvalidParentObject);
        folder = store_.pathOf(*p);
    }
    // As Android checks: space first, then the file system's limit. 0xFFFFFFFF stands for 4 GiB or
    // more, so it needs that much space and a file system that holds files over 4 GiB - 1.
    if (fmt != format::Association && size > s->freeBytes)
        return fail(rc::StoreFull);
    // On a storage that holds files up to 4 GiB - 1, an announced 0xFFFFFFFF equals the limit and
    // passes the first test. The second one catches it, since the real size may be larger.
    if (fmt != format::Association &&
        (size > s->largestFile || (size == 0xFFFFFFFF && s->largestFile <= size)))
        return fail(rc::ObjectTooLarge);
    auto path = folder / *name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)))
        return fail(rc::GeneralError); // Android refuses a second object of the same name
    if (fmt == format::Association) {
        if (!fs::create_directory(path, ec))
            return fail(rc::GeneralError);
    } else {
        std::ofstream(path, std::ios::binary);
    }
    auto handle = store_.add(storage, parent, *name);
    // The last field tells bulkOut to wait for a short packet. A file's event is left to
    // SendObject, while a folder is announced at once.
    if (fmt != format::Association)
        send_ = Send{handle, storage, path, size == 0xFFFFFFFF};
    else
        queueEvent(event::ObjectAdded, handle);
    Reply r;
    // The host gets the places actually used, with the root named RootParent again, and the new
    // handle for its next requests.
    r.params = {storage, parent == 0 ? RootParent : parent, handle};
    return r;
}

PhoneCore::Reply PhoneCore::propsSupported()
{
    DataWriter w;
    w.u16Array(std::vector<std::uint16_t>(std::begin(ObjectProperties), std::end(ObjectProperties)));
    Reply r;
    r.data = w.bytes;
    return r;
}

PhoneCore::Reply PhoneCore::propDesc(std::uint16_t code)
{
    if (std::find(std::begin(ObjectProperties), std::end(ObjectProperties), code) ==
        std::end(ObjectProperties))
        return fail(rc::InvalidObjectPropCode);
    // Must agree with the types writeValue uses, because a host decodes the values by what is
    // described here.
    std::uint16_t t = code == prop::ObjectSize                                         ? sizeType_
                      : (code == prop::ObjectFormat || code == prop::ProtectionStatus) ? type::UINT16
                      : (code == prop::StorageID || code == prop::ParentObject)        ? type::UINT32
                                                                                       : type::String;
    DataWriter w;
    w.u16(code);
    w.u16(t);
    // The file name is the one property that can be set, as in setPropValue.
    w.u8(code == prop::ObjectFileName ? 1 : 0);
    // The default value has to be as wide as the type says, or the host misreads the fields after
    // it.
    switch (t) {
    case type::UINT16:
        w.u16(0);
        break;
    case type::UINT32:
        w.u32(0);
        break;
    case type::UINT64:
        w.u64(0);
        break;
    default:
        w.string("");
    }
    w.u32(0);
    w.u8(0);
    Reply r;
    r.data = w.bytes;
    return r;
}

// Looks up the name on disk, so objects of the same name in different folders are all shown alike.
// The reference leads into the object or into shownNames_ and lasts only as long as that entry.
const std::string &PhoneCore::shownName(const Object &object) const
{
    auto it = shownNames_.find(object.name);
    return it == shownNames_.end() ? object.name : it->second;
}

// propList leaves such a property out, but propValue still answers when asked for it directly.
bool PhoneCore::hasProperty(const Object &object, std::uint16_t code) const
{
    return !omitted_.count({object.name, code});
}

// Appends the bare value to out and reports its type separately, as propList has to write the type
// ahead of the value. Pass null where the type isn't needed.
void PhoneCore::writeValue(std::string &out, const Object &o, const Facts &f, std::uint16_t code,
                           std::uint16_t *typeOut)
{
    DataWriter w;
    std::uint16_t t = type::String;
    switch (code) {
    case prop::StorageID:
        t = type::UINT32;
        w.u32(o.storageId);
        break;
    case prop::ParentObject:
        t = type::UINT32;
        w.u32(o.parent);
        break;
    case prop::ObjectFormat:
        t = type::UINT16;
        w.u16(formatOf(o, f));
        break;
    case prop::ProtectionStatus:
        t = type::UINT16;
        w.u16(0);
        break;
    case prop::ObjectSize: {
        auto size = f.size;
        t = sizeType_;
        // A 32-bit size stops at 4294967295, so a file of 5 GiB shows that value instead of its
        // size modulo 4 GiB.
        if (t == type::UINT32)
            w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFF)));
        else
            w.u64(size);
        break;
    }
    case prop::DateModified:
        w.string(f.date);
        break;
    default: // file name, name
        w.string(shownName(o));
    }
    if (typeOut)
        *typeOut = t;
    out += w.bytes;
}

PhoneCore::Reply PhoneCore::propValue(std::uint32_t handle, std::uint16_t code)
{
    auto *o = store_.find(handle);
    if (!o)
        return fail(rc::InvalidObjectHandle);
    if (std::find(std::begin(ObjectProperties), std::end(ObjectProperties), code) ==
        std::end(ObjectProperties))
        return fail(rc::InvalidObjectPropCode);
    Reply r;
    r.data.emplace();
    writeValue(*r.data, *o, facts(*o), code, nullptr);
    return r;
}

// Only the file name can be changed, which renames the file within its folder. The disk comes
// first and the store follows only on success, so a failed rename leaves the handle with the old
// name.
PhoneCore::Reply PhoneCore::setPropValue(std::uint32_t handle, std::uint16_t code, const std::string &data)
{
    auto *o = store_.find(handle);
    if (!o)
        return fail(rc::InvalidObjectHandle);
    if (code != prop::ObjectFileName)
        return fail(0x200F); // Access_Denied
    DataReader in(data);
    auto name = in.string();
    if (!name || !safeName(*name))
        return fail(rc::InvalidParameter);
    auto from = store_.pathOf(*o);
    auto to = from.parent_path() / *name;
    std::error_code ec;
    // Needed because a rename would silently replace an existing file. The object's present name
    // is refused as well.
    if (fs::exists(fs::symlink_status(to, ec)))
        return fail(rc::GeneralError);
    fs::rename(from, to, ec);
    if (ec)
        return fail(rc::GeneralError);
    store_.rename(handle, *name);
    return {};
}

PhoneCore::Reply PhoneCore::propList(std::uint32_t handle, std::uint32_t format, std::uint32_t code,
                                     std::uint32_t group, std::uint32_t depth)
{
    // Code 0 asks for a group of properties instead of a single one, and groups aren't supported.
    if (code == 0)
        return fail(group ? rc::SpecificationByGroupUnsupported : rc::InvalidObjectPropCode);
    if (refusedLists_.count(code))
        return fail(rc::InvalidObjectPropCode);
    if (code != 0xFFFFFFFF && std::find(std::begin(ObjectProperties), std::end(ObjectProperties), code) ==
                                  std::end(ObjectProperties))
        return fail(rc::InvalidObjectPropCode);
    // As Android answers: depth 0xFFFFFFFF from the root, or handle 0xFFFFFFFF, means every object;
    // handle 0 means the root's children; other depths than 0 and 1 are refused.
    if (depth == 0xFFFFFFFF && (handle == 0 || handle == RootParent)) {
        handle = RootParent;
        depth = 0;
    }
    if (depth > 1)
        return fail(rc::SpecificationByDepthUnsupported);
    std::vector<std::uint32_t> objects;
    // Handle 0xFFFFFFFF with depth 1 doesn't come in here but goes to the next branch, which lists
    // the root's children.
    if (handle == RootParent && depth == 0) {
        for (const auto &s : store_.storages())
            for (auto h : store_.all(s.id))
                objects.push_back(h);
    } else if (handle == 0 || handle == RootParent) {
        for (const auto &s : store_.storages())
            for (auto h : store_.children(s.id, 0))
                objects.push_back(h);
    } else if (depth == 0) {
        if (!store_.find(handle))
            return fail(rc::InvalidObjectHandle);
        objects.push_back(handle);
    } else {
        // Depth 1 gives the folder's contents without the folder itself.
        auto *p = store_.find(handle);
        if (!p)
            return fail(rc::InvalidObjectHandle);
        objects = store_.children(p->storageId, handle);
    }
    // The count stands ahead of the elements but is known only after filtering, so they are
    // gathered separately and joined at the end.
    std::string elements;
    std::uint32_t count = 0;
    for (auto h : objects) {
        // get doesn't look at the disk; the lstat in facts does that, and objects gone since the
        // listing are skipped by the test on exists.
        const auto *o = store_.get(h);
        if (!o)
            continue;
        auto f = facts(*o);
        if (!f.exists || (format != 0 && formatOf(*o, f) != format))
            continue;
        // One element per object and property: handle, property code, type and value. Three
        // objects with all eight properties and none omitted give a count of 24.
        for (auto c : ObjectProperties) {
            if ((code != 0xFFFFFFFF && c != code) || !hasProperty(*o, c))
                continue;
            DataWriter head;
            head.u32(h);
            head.u16(c);
            std::string value;
            std::uint16_t t = 0;
            writeValue(value, *o, f, c, &t);
            head.u16(t);
            elements += head.bytes + value;
            ++count;
        }
    }
    DataWriter w;
    w.u32(count);
    Reply r;
    r.data = w.bytes + elements;
    return r;
}

// ---- set-up side ----

void PhoneCore::setDeletable(bool deletable)
{
    std::lock_guard lock(mutex_);
    deletable_ = deletable;
}

// Takes from the same queue as interruptIn, so an event reaches just one of the two. Unlike that
// method it never waits.
std::optional<std::string> PhoneCore::takeEvent()
{
    std::lock_guard lock(mutex_);
    if (!plugged_ || events_.empty())
        return std::nullopt;
    std::string event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::uint32_t PhoneCore::addStorage(Storage storage)
{
    std::lock_guard lock(mutex_);
    return store_.addStorage(std::move(storage));
}

// An unknown storage is ignored, as in the two setters below.
void PhoneCore::setStorageSpace(std::uint32_t id, std::uint64_t capacity, std::uint64_t freeBytes)
{
    std::lock_guard lock(mutex_);
    if (auto *s = store_.storage(id)) {
        s->capacity = capacity;
        s->freeBytes = freeBytes;
    }
}

void PhoneCore::setLargestFile(std::uint32_t id, std::uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    if (auto *s = store_.storage(id))
        s->largestFile = bytes;
}

void PhoneCore::setStorageNames(std::uint32_t id, const std::string &description, const std::string &volumeId)
{
    std::lock_guard lock(mutex_);
    if (auto *s = store_.storage(id)) {
        s->description = description;
        s->volumeId = volumeId;
    }
}

// Calls add up: two of them make two requests fail, one each. Opcode 0 stands for whichever
// request comes next.
void PhoneCore::failNext(std::uint16_t opcode, std::uint16_t code)
{
    std::lock_guard lock(mutex_);
    faultsOnce_.emplace_back(opcode, code);
}

// rc::OK lifts the fault again. Opcode 0 isn't a wildcard here, unlike in failNext.
void PhoneCore::failAlways(std::uint16_t opcode, std::uint16_t code)
{
    std::lock_guard lock(mutex_);
    if (code == rc::OK)
        faultsAlways_.erase(opcode);
    else
        faultsAlways_[opcode] = code;
}

// Counts from this call on, with requests and answers together, and replaces an earlier budget.
// With 0 the cable is pulled at once, and on an unplugged phone other values change nothing.
void PhoneCore::unplugAfter(std::uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    if (bytes == 0)
        unplugLocked();
    else if (plugged_)
        budget_ = bytes;
}

void PhoneCore::refuseNonEmptyFolderDelete(bool refuse)
{
    std::lock_guard lock(mutex_);
    refuseNonEmptyDelete_ = refuse;
}

void PhoneCore::setBusy(bool busy)
{
    std::lock_guard lock(mutex_);
    busy_ = busy;
}

void PhoneCore::setBatteryLevel(std::uint8_t percent)
{
    std::lock_guard lock(mutex_);
    battery_ = std::min<std::uint8_t>(percent, 100);
}

void PhoneCore::setLocked(bool locked)
{
    std::lock_guard lock(mutex_);
    // Repeating the present state queues no events. Locking an Android phone with two storages
    // queues none either, while unlocking it queues two StoreAdded.
    if (locked == locked_)
        return;
    locked_ = locked;
    // Android shows its storages once unlocked; an iPhone's camera also withdraws them on locking.
    if (!locked || !identity_.mtp) {
        for (const auto &s : store_.storages())
            queueEvent(locked ? event::StoreRemoved : event::StoreAdded, s.id);
    }
}

void PhoneCore::setAccessDenied(bool denied)
{
    std::lock_guard lock(mutex_);
    accessDenied_ = denied;
}

// A phone that is gone is reported as such even when access is denied too.
int PhoneCore::openResult() const
{
    std::lock_guard lock(mutex_);
    if (!plugged_)
        return LIBUSB_ERROR_NO_DEVICE;
    return accessDenied_ ? LIBUSB_ERROR_ACCESS : LIBUSB_SUCCESS;
}

// Applies to the described type and to the values sent. writeValue uses 64 bits for every type but
// UINT32.
void PhoneCore::setObjectSizeType(std::uint16_t t)
{
    std::lock_guard lock(mutex_);
    sizeType_ = t;
}

void PhoneCore::omitProperty(const std::string &name, std::uint16_t code)
{
    std::lock_guard lock(mutex_);
    omitted_.insert({name, code});
}

void PhoneCore::showNameAs(const std::string &name, const std::string &shown)
{
    std::lock_guard lock(mutex_);
    shownNames_[name] = shown;
}

void PhoneCore::refuseObjectPropList(std::uint16_t code)
{
    std::lock_guard lock(mutex_);
    refusedLists_.insert(code);
}

// The function runs inside queueReply with mutex_ held, so it must not call methods that lock it.
// It sees the payload without the container header, and an empty function removes the alteration.
void PhoneCore::alterReplies(std::uint16_t opcode, std::function<std::string(const std::string &)> alter)
{
    std::lock_guard lock(mutex_);
    if (alter)
        alterations_[opcode] = std::move(alter);
    else
        alterations_.erase(opcode);
}

void PhoneCore::setTransactionDelay(std::chrono::microseconds delay)
{
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<std::uint16_t> PhoneCore::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

// Takes back faults, refusals, omissions, altered replies and the delay, and empties the request
// log. The storages, their handles and the session stay as they are, so a connected host can go
// on.
void PhoneCore::reset()
{
    std::lock_guard lock(mutex_);
    faultsOnce_.clear();
    faultsAlways_.clear();
    omitted_.clear();
    refusedLists_.clear();
    alterations_.clear();
    requests_.clear();
    delay_ = {};
    busy_ = false;
    accessDenied_ = false;
    refuseNonEmptyDelete_ = false;
    sizeType_ = type::UINT64;
}

} // namespace sim
