#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class PhoneCore;

// The still-image interface of an iPhone or iPad on the simulated USB bus: the PTP core of the
// simulated phones with Apple's identity (vendor 0x05AC, no MTP extension), serving a folder of
// this computer as its one storage, typically DCIM folders of JPEG, HEIC and MOV files. The test
// executable links the fake libusb of this folder, so libgphoto2's PTP driver talks to it as to a
// device. Constructing it plugs it in; destroying it unplugs it. Thread-safe.
class IPhoneCamera
{
public:
    struct Identity
    {
        std::uint16_t productId = 0x12A8;
        std::string model = "iPhone";
        // The UDID of the simulated iPhone (an iPhone14,2) without its dash, as the USB serial
        // number gives it, and its iOS version, which the camera gives as its device version.
        std::string serial = "00008110000A11C21E38801E";
        std::string version = "17.4.1";
    };

    static constexpr std::uint16_t vendorId = 0x05AC;
    static constexpr std::uint32_t storageId = 0x00010001;

    explicit IPhoneCamera(const std::filesystem::path &folder);
    IPhoneCamera(const std::filesystem::path &folder, Identity identity);
    ~IPhoneCamera();
    IPhoneCamera(const IPhoneCamera &) = delete;
    IPhoneCamera &operator=(const IPhoneCamera &) = delete;

    // Locked (or waiting for Trust): no storage is listed. Changes send StoreRemoved/StoreAdded.
    void setLocked(bool locked);
    // Deletion refused: read-only storage and objects, no DeleteObject operation. Read when the
    // host asks for the device's description, so set it before the host opens the device.
    void setDeletable(bool deletable);
    // The next request with this operation code fails with responseCode (see AndroidPhone).
    void failNext(std::uint16_t opcode, std::uint16_t responseCode);
    void setTransactionDelay(std::chrono::microseconds delay);
    void unplugAfter(std::uint64_t bytes);
    void unplug() { unplugAfter(0); }
    bool plugged() const;

    // Bus 1, this address: where the port driver finds it.
    std::uint8_t address() const;
    const Identity &identity() const { return identity_; }
    std::vector<std::uint16_t> requests() const;
    std::size_t transactionCount() const;

private:
    Identity identity_;
    std::shared_ptr<PhoneCore> core_;
};

} // namespace sim
