#pragma once

#include <QString>

namespace apple {

// Any device the camera-device layer reports: a camera, or another kind of imaging device
// (a scanner) that the browser may also see. Its properties may be read from any thread.
// Two reports name the same device when they carry the same object.
class CaptureDevice
{
public:
    virtual ~CaptureDevice() = default;

    // The device's own name; empty when it gives none. Outside input.
    virtual QString name() const = 0;
    virtual int usbVendorID() const = 0;
    virtual int usbProductID() const = 0;
    // The USB serial number; empty when the device gives none. An iPhone's is its UDID without
    // the dash that newer UDIDs carry. Outside input.
    virtual QString usbSerialNumber() const = 0;
};

} // namespace apple
