/*
 * Names the numbers that fill the fields of MTP containers and datasets, sorted into namespaces by
 * field: container type, operation, event, response, object format, property and value type. A
 * number has meaning only within its field; 2, for example, is both a data container and UINT8.
 * The values are set by the protocol that the host speaks too, so changing one breaks the
 * exchange, not just a name.
 */
#pragma once

#include <cstdint>

// The MTP/PTP numbers the simulated phone speaks (values of the PTP and MTP standards).
namespace sim::ptp {

// Unscoped with a 16-bit base, so a value converts to the container header's type field without a
// cast, and its names sit directly in sim::ptp. A transaction runs Command, then Data if the
// operation has any, then Response; an Event stands outside that sequence.
enum ContainerType : std::uint16_t
{
    Command = 1,
    Data = 2,
    Response = 3,
    Event = 4
};

namespace op {
inline constexpr std::uint16_t GetDeviceInfo = 0x1001;
inline constexpr std::uint16_t OpenSession = 0x1002;
inline constexpr std::uint16_t CloseSession = 0x1003;
inline constexpr std::uint16_t GetStorageIDs = 0x1004;
inline constexpr std::uint16_t GetStorageInfo = 0x1005;
inline constexpr std::uint16_t GetNumObjects = 0x1006;
inline constexpr std::uint16_t GetObjectHandles = 0x1007;
inline constexpr std::uint16_t GetObjectInfo = 0x1008;
inline constexpr std::uint16_t GetObject = 0x1009;
inline constexpr std::uint16_t GetThumb = 0x100A;
inline constexpr std::uint16_t DeleteObject = 0x100B;
inline constexpr std::uint16_t SendObjectInfo = 0x100C;
inline constexpr std::uint16_t SendObject = 0x100D;
inline constexpr std::uint16_t GetDevicePropDesc = 0x1014;
inline constexpr std::uint16_t GetDevicePropValue = 0x1015;
inline constexpr std::uint16_t GetPartialObject = 0x101B;
// Android's extension with a 64-bit offset; the 32-bit offset of GetPartialObject can't reach past
// 4 GiB.
inline constexpr std::uint16_t GetPartialObject64 = 0x95C1;
inline constexpr std::uint16_t GetObjectPropsSupported = 0x9801;
inline constexpr std::uint16_t GetObjectPropDesc = 0x9802;
inline constexpr std::uint16_t GetObjectPropValue = 0x9803;
inline constexpr std::uint16_t SetObjectPropValue = 0x9804;
inline constexpr std::uint16_t GetObjectPropList = 0x9805;
} // namespace op

namespace event {
inline constexpr std::uint16_t ObjectAdded = 0x4002;
inline constexpr std::uint16_t ObjectRemoved = 0x4003;
inline constexpr std::uint16_t StoreAdded = 0x4004;
inline constexpr std::uint16_t StoreRemoved = 0x4005;
} // namespace event

namespace rc {
inline constexpr std::uint16_t OK = 0x2001;
inline constexpr std::uint16_t GeneralError = 0x2002;
inline constexpr std::uint16_t SessionNotOpen = 0x2003;
inline constexpr std::uint16_t OperationNotSupported = 0x2005;
inline constexpr std::uint16_t InvalidStorageID = 0x2008;
inline constexpr std::uint16_t InvalidObjectHandle = 0x2009;
inline constexpr std::uint16_t DevicePropNotSupported = 0x200A;
inline constexpr std::uint16_t StoreFull = 0x200C;
inline constexpr std::uint16_t NoThumbnailPresent = 0x2010;
inline constexpr std::uint16_t PartialDeletion = 0x2012;
inline constexpr std::uint16_t InvalidParentObject = 0x201A;
inline constexpr std::uint16_t InvalidParameter = 0x201D;
inline constexpr std::uint16_t SessionAlreadyOpen = 0x201E;
inline constexpr std::uint16_t TransactionCancelled = 0x201F;
inline constexpr std::uint16_t InvalidObjectPropCode = 0xA801;
inline constexpr std::uint16_t SpecificationByGroupUnsupported = 0xA807;
inline constexpr std::uint16_t SpecificationByDepthUnsupported = 0xA808;
// The file is over the storage's limit for one object, however much room is free; StoreFull
// reports a lack of room.
inline constexpr std::uint16_t ObjectTooLarge = 0xA809;
} // namespace rc

namespace format {
inline constexpr std::uint16_t Undefined = 0x3000;
// A folder: PTP treats it as an object with this format, not as a separate kind of thing.
inline constexpr std::uint16_t Association = 0x3001;
inline constexpr std::uint16_t Text = 0x3004;
inline constexpr std::uint16_t MP3 = 0x3009;
inline constexpr std::uint16_t JPEG = 0x3801;
inline constexpr std::uint16_t GIF = 0x3807;
inline constexpr std::uint16_t PNG = 0x380B;
inline constexpr std::uint16_t MP4 = 0xB982;
inline constexpr std::uint16_t QuickTime = 0x300D;
} // namespace format

namespace prop {
inline constexpr std::uint16_t StorageID = 0xDC01;
inline constexpr std::uint16_t ObjectFormat = 0xDC02;
inline constexpr std::uint16_t ProtectionStatus = 0xDC03;
inline constexpr std::uint16_t ObjectSize = 0xDC04;
inline constexpr std::uint16_t ObjectFileName = 0xDC07;
inline constexpr std::uint16_t DateModified = 0xDC09;
inline constexpr std::uint16_t ParentObject = 0xDC0B;
inline constexpr std::uint16_t Name = 0xDC44;
// These last two belong to the device and go with GetDevicePropValue; the ones above belong to an
// object and go with GetObjectPropValue.
inline constexpr std::uint16_t DeviceFriendlyName = 0xD402;
inline constexpr std::uint16_t BatteryLevel = 0x5001;
} // namespace prop

namespace type {
inline constexpr std::uint16_t UINT8 = 0x0002;
inline constexpr std::uint16_t UINT16 = 0x0004;
inline constexpr std::uint16_t UINT32 = 0x0006;
inline constexpr std::uint16_t UINT64 = 0x0008;
inline constexpr std::uint16_t String = 0xFFFF;
} // namespace type

// Equal to AllStorages but used for another parameter: as a parent it selects the objects at the
// top of a storage.
inline constexpr std::uint32_t RootParent = 0xFFFFFFFF;
inline constexpr std::uint32_t AllStorages = 0xFFFFFFFF;

} // namespace sim::ptp
