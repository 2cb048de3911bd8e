/*
 * Keeps one process-wide list of phones and the counter for their USB addresses, both under one
 * mutex. A phone that reports itself unplugged stays in the list but is left out of what phones()
 * returns.
 */
#include "UsbBus.h"

#include "PhoneCore.h"

#include <algorithm>
#include <mutex>

namespace sim::UsbBus {

namespace {
std::mutex mutex;
std::vector<std::shared_ptr<PhoneCore>> &list()
{
    static std::vector<std::shared_ptr<PhoneCore>> phones;
    return phones;
}
std::uint8_t address = 1;
} // namespace

void plug(const std::shared_ptr<PhoneCore> &phone)
{
    std::lock_guard lock(mutex);
    list().push_back(phone);
}

void remove(const PhoneCore *phone)
{
    std::lock_guard lock(mutex);
    std::erase_if(list(), [&](const auto &p) { return p.get() == phone; });
}

std::vector<std::shared_ptr<PhoneCore>> phones()
{
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<PhoneCore>> result;
    for (const auto &p : list())
        if (p->plugged())
            result.push_back(p);
    return result;
}

void removeAll()
{
    std::vector<std::shared_ptr<PhoneCore>> old;
    {
        std::lock_guard lock(mutex);
        old.swap(list());
    }
    // Done after the bus lock is released, on the swapped-out list, so no phone is called with the
    // bus held.
    for (auto &p : old)
        p->unplugAfter(0);
}

std::uint8_t nextAddress()
{
    std::lock_guard lock(mutex);
    // Cycles through 1 to 127, the range of USB device addresses; 0 is kept for devices not yet
    // configured. The first call returns 2.
    address = address >= 127 ? 1 : address + 1;
    return address;
}

} // namespace sim::UsbBus
