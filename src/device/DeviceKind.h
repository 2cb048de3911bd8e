#pragma once

#include <QHashFunctions>

namespace device {

// Which family a phone belongs to; it decides how the phone is shown and treated.
enum class DeviceKind
{
    android,
    apple
};

} // namespace device
