#pragma once

namespace model {

// What the model asks of the system, each behind a seam that tests replace: the USB queries, the
// running programs, the clock, MTP detection, opening an iPhone, the camera-device browser and the
// settings. The default is the real system.
class ModelEnvironment
{
public:
    virtual ~ModelEnvironment() = default;
};

} // namespace model
