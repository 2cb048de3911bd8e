#pragma once

#include "DeviceBrowser.h"

#include <memory>

namespace apple {

// The device browser of this system. Linux has no camera-device service, so it never reports
// a device: an iPhone's camera roll is then read over the device's file service instead.
class SystemDeviceBrowser final : public DeviceBrowser
{
public:
    static constexpr bool hasSystemBacking = false;

    void setDelegate(std::weak_ptr<DeviceBrowserDelegate>) override {}
    void setBrowsedDeviceTypeMask(unsigned) override {}
    void start() override {}
    void stop() override {}
};

inline std::unique_ptr<DeviceBrowser> makeSystemDeviceBrowser()
{
    return std::make_unique<SystemDeviceBrowser>();
}

} // namespace apple
