/*
 * Puts a simulated phone on the simulated USB bus and passes the test's settings on to it. The
 * state lives in a PhoneCore, shared between this object and the bus, so the methods here mostly
 * forward to it and keep nothing of their own. Construction plugs the core in, and destruction
 * unplugs it before taking it off the bus.
 */
#include "AndroidPhone.h"

#include "PhoneCore.h"
#include "UsbBus.h"

namespace sim {

// Delegates, so a phone with the default identity is plugged in as well.
AndroidPhone::AndroidPhone() : AndroidPhone(Identity{}) {}

AndroidPhone::AndroidPhone(Identity identity)
    : core_(std::make_shared<PhoneCore>(std::move(identity), UsbBus::nextAddress()))
{
    // Comes last because the phone can be found once it is on the bus, so its core has to be
    // complete by then.
    UsbBus::plug(core_);
}

AndroidPhone::~AndroidPhone()
{
    // Pulls the cable before the bus lets go of the core. As the core is shared, code that still
    // holds it can outlive this object and then meets an unplugged phone.
    core_->unplugAfter(0);
    UsbBus::remove(core_.get());
}

std::uint32_t AndroidPhone::addStorage(const std::filesystem::path &folder, const std::string &description,
                                       std::uint16_t type)
{
    // Capacity and free space are not set here; setStorageSpace() gives them for the id returned.
    Storage s;
    s.folder = folder;
    s.description = description;
    // Android leaves the volume identifier empty.
    s.type = type;
    return core_->addStorage(std::move(s));
}

void AndroidPhone::setBatteryLevel(std::uint8_t percent)
{
    core_->setBatteryLevel(percent);
}

void AndroidPhone::setLocked(bool locked)
{
    core_->setLocked(locked);
}

void AndroidPhone::setLargestFile(std::uint32_t storageId, std::uint64_t bytes)
{
    core_->setLargestFile(storageId, bytes);
}

void AndroidPhone::setStorageSpace(std::uint32_t id, std::uint64_t capacity, std::uint64_t freeBytes)
{
    core_->setStorageSpace(id, capacity, freeBytes);
}

void AndroidPhone::setStorageNames(std::uint32_t id, const std::string &description,
                                   const std::string &volumeId)
{
    core_->setStorageNames(id, description, volumeId);
}

void AndroidPhone::failNext(std::uint16_t opcode, std::uint16_t responseCode)
{
    core_->failNext(opcode, responseCode);
}

void AndroidPhone::failAlways(std::uint16_t opcode, std::uint16_t responseCode)
{
    core_->failAlways(opcode, responseCode);
}

void AndroidPhone::unplugAfter(std::uint64_t bytes)
{
    core_->unplugAfter(bytes);
}
bool AndroidPhone::plugged() const
{
    return core_->plugged();
}
void AndroidPhone::refuseNonEmptyFolderDelete(bool refuse)
{
    core_->refuseNonEmptyFolderDelete(refuse);
}
void AndroidPhone::setBusy(bool busy)
{
    core_->setBusy(busy);
}
void AndroidPhone::setAccessDenied(bool denied)
{
    core_->setAccessDenied(denied);
}
void AndroidPhone::setObjectSizeType(std::uint16_t dataType)
{
    core_->setObjectSizeType(dataType);
}

void AndroidPhone::omitProperty(const std::string &name, std::uint16_t propertyCode)
{
    core_->omitProperty(name, propertyCode);
}

void AndroidPhone::showNameAs(const std::string &name, const std::string &shown)
{
    core_->showNameAs(name, shown);
}

void AndroidPhone::alterReplies(std::uint16_t opcode, std::function<std::string(const std::string &)> alter)
{
    core_->alterReplies(opcode, std::move(alter));
}

void AndroidPhone::refuseObjectPropList(std::uint16_t propertyCode)
{
    core_->refuseObjectPropList(propertyCode);
}

void AndroidPhone::setTransactionDelay(std::chrono::microseconds delay)
{
    core_->setTransactionDelay(delay);
}
std::vector<std::uint16_t> AndroidPhone::requests() const
{
    return core_->requests();
}
std::size_t AndroidPhone::transactionCount() const
{
    // Counts the recorded requests, so it starts again from zero after reset(). Each call fetches
    // the list through requests() just to take its size.
    return core_->requests().size();
}
void AndroidPhone::reset()
{
    core_->reset();
}
void AndroidPhone::unplugAll()
{
    // Acts on the bus alone. Phone objects that still exist keep their cores, and their
    // destructors later ask the bus to remove a core it has already let go.
    UsbBus::removeAll();
}

} // namespace sim
