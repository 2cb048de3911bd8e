#pragma once

#include <QHashFunctions>

namespace device {

// Which family a phone belongs to; it decides how the phone is shown and treated.
enum class DeviceKind
{
    android,
    apple
};

// Apple's USB vendor id: its phones and tablets speak usbmux, never MTP.
inline constexpr int appleVendorID = 0x05AC;

} // namespace device
