#pragma once

#include <memory>
#include <vector>

namespace sim {

class PhoneCore;

// The simulated USB bus: the phones that are plugged in, in the order they were plugged.
namespace UsbBus {
void plug(const std::shared_ptr<PhoneCore> &phone);
void remove(const PhoneCore *phone);
std::vector<std::shared_ptr<PhoneCore>> phones();
void removeAll();
std::uint8_t nextAddress();
} // namespace UsbBus

} // namespace sim
