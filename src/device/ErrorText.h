#pragma once

#include <QString>
#include <exception>

namespace device {

// The description of any caught error as the user would read it: a DeviceError's description,
// a file error's message, or the text of any other exception.
QString localizedDescription(const std::exception_ptr &error);

} // namespace device
