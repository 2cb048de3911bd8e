/*
 * Feeds UEvent::parse a table of raw messages and checks two separate answers for each: whether
 * the message parses at all, and whether isUSBDeviceChange then holds. Ordinary messages come from
 * FakeUSBBus::uevent, while odd and malformed ones are spelled out byte by byte or cut from a good
 * one.
 */
#include "device/UEvent.h"

#include "FakeUSBBus.h"

#include <gtest/gtest.h>

using namespace device;
using testing_support::FakeUSBBus;

namespace {

// The whole literal, NULs inside included.
template <size_t N>
QByteArray bytes(const char (&text)[N])
{
    // The explicit length keeps NULs that would otherwise end the array early. N counts the
    // terminator too: "\0ACTION=add" has N = 12 and yields 11 bytes.
    return QByteArray(text, N - 1);
}

} // namespace

TEST(UEvent, OnlyWholeUSBDevicesComingAndGoingCount)
{
    struct Case
    {
        const char *what;
        QByteArray message;
        bool parsed;
        bool change;
    };
    // Also the base for two variants below: chopped(1) drops the final NUL, and "remove" +
    // sliced(3) replaces just the header's first three letters.
    const QByteArray add = FakeUSBBus::uevent("add", "1-2");
    const Case cases[] = {
        {"device added", add, true, true},
        {"device removed", FakeUSBBus::uevent("remove", "1-2"), true, true},
        {"without the last NUL", add.chopped(1), true, true},
        {"driver bound", FakeUSBBus::uevent("bind", "1-2"), true, false},
        {"device changed", FakeUSBBus::uevent("change", "1-2"), true, false},
        {"interface added", FakeUSBBus::uevent("add", "1-2:1.0", "usb_interface"), true, false},
        {"other subsystem", FakeUSBBus::uevent("add", "1-2", "usb_device", "block"), true, false},
        {"fields without a value", bytes("add@/x\0junk\0=\0ACTION=add\0SUBSYSTEM=usb\0DEVTYPE=usb_device"),
         true, true},
        {"udev's rebroadcast", bytes("libudev\0\xfe\xed\xca\xfe"), false, false},
        {"header without @", bytes("add\0ACTION=add\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"), false, false},
        {"header and ACTION disagree", "remove" + add.sliced(3), false, false},
        {"no ACTION", bytes("add@/x\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"), false, false},
        {"empty header", bytes("\0ACTION=add"), false, false},
        {"nothing", QByteArray(), false, false},
    };
    for (const Case &c : cases) {
        const std::optional<UEvent> event = UEvent::parse(c.message);
        EXPECT_EQ(event.has_value(), c.parsed) << c.what;
        // A rejected message counts as no change, so its row needs false in both columns.
        EXPECT_EQ(event && event->isUSBDeviceChange(), c.change) << c.what;
    }
    EXPECT_EQ(UEvent::parse(add)->devPath, QByteArray("/devices/pci0000:00/0000:00:14.0/usb1/1-2"));
}
