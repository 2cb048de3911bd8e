#pragma once

#include "GPhotoDeviceBrowser.h"

#include <memory>

namespace apple {

// The device browser of this system: iPhones' and iPads' camera rolls through libgphoto2.
using SystemDeviceBrowser = GPhotoDeviceBrowser;

inline std::unique_ptr<DeviceBrowser> makeSystemDeviceBrowser()
{
    return std::make_unique<SystemDeviceBrowser>();
}

} // namespace apple
