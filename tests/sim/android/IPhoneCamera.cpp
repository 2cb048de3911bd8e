/*
 * Presents a folder as the camera of an iPhone by configuring a PhoneCore with Apple's identity
 * and a single storage. The constructor fills in the storage before it plugs the core into the
 * bus, so a host cannot find it half set up. After that the calls are passed on to the core, which
 * holds the changing state. The bus and the fake libusb share ownership of the core, so it can
 * outlive this object.
 */
#include "IPhoneCamera.h"

#include "AndroidPhone.h"
#include "PhoneCore.h"
#include "UsbBus.h"

#include <algorithm>

namespace sim {

namespace {

AndroidPhone::Identity coreIdentity(const IPhoneCamera::Identity &identity)
{
    AndroidPhone::Identity core;
    core.vendorId = IPhoneCamera::vendorId;
    core.productId = identity.productId;
    core.manufacturer = "Apple Inc.";
    core.model = identity.model;
    // Cleared so that the default name of an Android phone does not show up on the camera.
    core.friendlyName.clear();
    core.serial = identity.serial;
    core.version = identity.version;
    core.mtp = false;
    return core;
}

} // namespace

IPhoneCamera::IPhoneCamera(const std::filesystem::path &folder) : IPhoneCamera(folder, Identity{}) {}

// identity_ must stay declared before core_, because the core's identity is built from it after
// the argument has been moved.
IPhoneCamera::IPhoneCamera(const std::filesystem::path &folder, Identity identity)
    : identity_(std::move(identity)),
      core_(std::make_shared<PhoneCore>(coreIdentity(identity_), UsbBus::nextAddress()))
{
    Storage storage;
    storage.folder = folder;
    storage.description = identity_.model;
    // The data partition of the simulated iPhone, with the camera roll among its files.
    storage.capacity = 110'000'000'000;
    // The files' size is capped before subtracting, as the result is unsigned: 2 GB of pictures
    // leave 48 GB, and 60 GB leave 0 instead of wrapping round.
    storage.freeBytes = 50'000'000'000 - std::min<std::uint64_t>(storedBytes(folder), 50'000'000'000);
    core_->addStorage(std::move(storage));
    UsbBus::plug(core_);
}

IPhoneCamera::~IPhoneCamera()
{
    // Unplugged first, since a libusb device may still hold the core after it has left the bus.
    core_->unplugAfter(0);
    UsbBus::remove(core_.get());
}

void IPhoneCamera::setLocked(bool locked)
{
    core_->setLocked(locked);
}

void IPhoneCamera::setDeletable(bool deletable)
{
    core_->setDeletable(deletable);
}

void IPhoneCamera::failNext(std::uint16_t opcode, std::uint16_t responseCode)
{
    core_->failNext(opcode, responseCode);
}

void IPhoneCamera::setTransactionDelay(std::chrono::microseconds delay)
{
    core_->setTransactionDelay(delay);
}

void IPhoneCamera::unplugAfter(std::uint64_t bytes)
{
    core_->unplugAfter(bytes);
}

bool IPhoneCamera::plugged() const
{
    return core_->plugged();
}

std::uint8_t IPhoneCamera::address() const
{
    return core_->address();
}

std::vector<std::uint16_t> IPhoneCamera::requests() const
{
    return core_->requests();
}

std::size_t IPhoneCamera::transactionCount() const
{
    return core_->requests().size();
}

} // namespace sim
