/*
 * Exercises the two sides of USBMonitor: static queries that read a sysfs tree, and an instance
 * that listens on a socket and calls onChange. The tree and the messages are independent in
 * FakeUSBBus, so a test that needs both edits the tree and sends the event itself. The sysfs root
 * is static state shared by the queries, which is why they see the bus without being handed it.
 * Messages are handled in the event loop, so the tests run it with processUntil or drainEvents
 * before they check the number of calls.
 */
#include "device/USBMonitor.h"

#include "FakeUSBBus.h"
#include "TestLoop.h"
#include "runtime/MainThread.h"

#include <QDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace device;
using testing_support::drainEvents;
using testing_support::FakeUSBBus;
using testing_support::processUntil;

namespace {

constexpr int samsung = 0x04E8;
constexpr int google = 0x18D1;
// Has to stay out of androidVendors(): the table below expects no brand for it.
constexpr int unknownMaker = 0x1234;
constexpr int stillImage = USBMonitor::stillImageClass;
// The USB class code for vendor-specific interfaces. On a known maker's device it is enough to
// count as a phone, even without a still-image interface.
constexpr int vendorSpecific = 0xFF;

} // namespace

TEST(USBMonitor, ReadsDevicesAndStillImageInterfacesFromSysfs)
{
    FakeUSBBus bus;
    bus.addDevice(QStringLiteral("1-10"), 0x046D, 0xC31C, "USB Keyboard", std::nullopt, {3, 3});
    bus.addDevice(QStringLiteral("1-2"), device::appleVendorID, 0x12A8, "iPhone", "00008030-001A",
                  {stillImage, vendorSpecific});
    bus.addDevice(QStringLiteral("1-1.4"), samsung, 0x6860, "SAMSUNG_Android", "R58M123",
                  {stillImage, vendorSpecific});
    // Attribute values end in a newline, as the kernel writes them, and must still read as 1 and
    // 7. The other devices get neither file here.
    bus.write(QStringLiteral("1-2/busnum"), "1\n");
    bus.write(QStringLiteral("1-2/devnum"), "7\n");
    // Root hubs are not plugged in; an interface whose device is missing has no vendor.
    bus.addEntry(QStringLiteral("usb1"));
    bus.write(QStringLiteral("usb1/idVendor"), "1d6b\n");
    bus.addEntry(QStringLiteral("1-9:1.0"));
    bus.write(QStringLiteral("1-9:1.0/bInterfaceClass"), "06\n");
    // Malformed attributes: outside input, read without trust.
    bus.addDevice(QStringLiteral("1-3"), 0, 0, std::nullopt, std::nullopt, {stillImage});
    // The prefix makes this id malformed, so the vendor is expected to read as 0, not 0x18D1. The
    // device itself stays in the list.
    bus.write(QStringLiteral("1-3/idVendor"), "0x18d1\n");
    QFile::remove(bus.root() + QStringLiteral("/bus/usb/devices/1-3/idProduct"));
    // Opening a FIFO for reading blocks until a writer turns up, so a reader that opened this path
    // like an ordinary file would hang the test. The name has to come back empty instead.
    ASSERT_EQ(
        ::mkfifo(QFile::encodeName(bus.root() + QStringLiteral("/bus/usb/devices/1-3/product")).constData(),
                 0600),
        0);
    // Far longer than a real serial number. The expected result is an empty string, not a
    // shortened one.
    bus.write(QStringLiteral("1-3/serial"), QByteArray(8192, 'x'));
    // Names of another shape are never followed.
    bus.addEntry(QStringLiteral("1-4 "));
    // The id is valid, so if the trailing space in the name were tolerated there would be five
    // devices below instead of four.
    bus.write(QStringLiteral("1-4 /idVendor"), "18d1\n");

    const QList<USBMonitor::Device> devices = USBMonitor::devices();
    ASSERT_EQ(devices.size(), 4);
    // Rows stand in the order devices() must return, with port numbers compared as numbers: 1-1.4,
    // 1-2, 1-3, 1-10. Plain text order would put 1-10 second. The checks by index further down
    // depend on this order too.
    const struct
    {
        int vendorID;
        int productID;
        QString name;
        QString serial;
    } expected[] = {
        {samsung, 0x6860, QStringLiteral("SAMSUNG_Android"), QStringLiteral("R58M123")},
        {device::appleVendorID, 0x12A8, QStringLiteral("iPhone"), QStringLiteral("00008030-001A")},
        {0, 0, QString(), QString()},
        {0x046D, 0xC31C, QStringLiteral("USB Keyboard"), QString()},
    };
    for (int i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].vendorID, expected[i].vendorID) << i;
        EXPECT_EQ(devices[i].productID, expected[i].productID) << i;
        EXPECT_EQ(devices[i].name, expected[i].name) << i;
        EXPECT_EQ(devices[i].serial, expected[i].serial) << i;
    }
    // Same order as devices(). The device at 1-3 has a still-image interface as well, but its
    // vendor reads as 0, so it adds nothing here.
    EXPECT_EQ(USBMonitor::stillImageVendors(), (QList<int>{samsung, device::appleVendorID}));
    EXPECT_EQ(USBMonitor::knownAndroidBrand(), QStringLiteral("Samsung"));
    EXPECT_TRUE(USBMonitor::androidPhonePresent());
    EXPECT_TRUE(USBMonitor::isPresent(device::appleVendorID, 0x12A8));
    // Both numbers are on the bus, but on different devices; a match needs vendor and product on
    // the same one.
    EXPECT_FALSE(USBMonitor::isPresent(device::appleVendorID, 0x6860));
    EXPECT_TRUE(USBMonitor::isPresent(0, 0)); // the device without readable ids
    EXPECT_EQ(devices[1].interfaceClasses, (QList<int>{stillImage, vendorSpecific}));
    // One entry per interface, repeats included.
    EXPECT_EQ(devices[3].interfaceClasses, (QList<int>{3, 3}));
    // Where a device sits, as the camera library names its port; 0 when sysfs does not say.
    EXPECT_EQ(devices[1].busNumber, 1);
    EXPECT_EQ(devices[1].deviceAddress, 7);
    EXPECT_EQ(devices[0].busNumber, 0);
    EXPECT_EQ(devices[0].deviceAddress, 0);
    // Two identical phones are told apart by their serial numbers; no serial asks for the ids only.
    EXPECT_TRUE(USBMonitor::isPresent(device::appleVendorID, 0x12A8, QStringLiteral("00008030-001A")));
    EXPECT_FALSE(USBMonitor::isPresent(device::appleVendorID, 0x12A8, QStringLiteral("00008030-0099")));
    EXPECT_TRUE(USBMonitor::isPresent(device::appleVendorID, 0x12A8, QString()));

    // No event is sent and no monitor exists here: the queries must read the tree afresh, so the
    // removal shows in the next call.
    bus.removeDevice(QStringLiteral("1-1.4"));
    EXPECT_FALSE(USBMonitor::isPresent(samsung, 0x6860));
    EXPECT_EQ(USBMonitor::stillImageVendors(), QList<int>{device::appleVendorID});
}

TEST(USBMonitor, TellsAndroidPhonesFromAppleDevicesAndOthers)
{
    struct Attached
    {
        int vendorID;
        QList<int> classes;
    };
    struct Case
    {
        const char *what;
        QList<Attached> attached;
        // One entry per still-image interface, not per device, in port order: two such interfaces
        // on one phone give {google, google}.
        QList<int> vendors;
        std::optional<QString> brand;
        // Can be true without a brand: a still-image interface from an unknown maker is enough,
        // while one from appleVendorID is not.
        bool android;
    };
    // For a known maker the interfaces decide. Still-image, vendor-specific or no interfaces at
    // all make it a phone; storage (8), input (3), hub (9), audio (1) or video (0x0E) alone do
    // not. A non-phone must not end the search either: the SSD row has the phone in second place.
    const Case cases[] = {
        {"nothing", {}, {}, std::nullopt, false},
        {"Samsung only charging", {{samsung, {vendorSpecific}}}, {}, QStringLiteral("Samsung"), true},
        {"iPhone alone",
         {{device::appleVendorID, {stillImage, vendorSpecific}}},
         {0x05AC},
         std::nullopt,
         false},
        {"other maker's phone", {{unknownMaker, {stillImage}}}, {unknownMaker}, std::nullopt, true},
        {"other maker only charging", {{unknownMaker, {8}}}, {}, std::nullopt, false},
        // A known maker's devices that are not phones.
        {"Samsung portable SSD", {{samsung, {8}}}, {}, std::nullopt, false},
        {"Samsung keyboard and dock", {{samsung, {3, 3}}, {samsung, {9}}}, {}, std::nullopt, false},
        {"Samsung monitor with speakers and camera", {{samsung, {1, 1, 0x0E}}}, {}, std::nullopt, false},
        {"Samsung SSD before a Samsung phone",
         {{samsung, {8}}, {samsung, {stillImage, 8}}},
         {samsung},
         QStringLiteral("Samsung"),
         true},
        {"Google phone with storage and adb",
         {{google, {8, vendorSpecific}}},
         {},
         QStringLiteral("Google"),
         true},
        {"Google phone without interfaces", {{google, {}}}, {}, QStringLiteral("Google"), true},
        {"two still-image interfaces",
         {{google, {stillImage, stillImage}}},
         {google, google},
         QStringLiteral("Google"),
         true},
        {"iPhone before a Pixel",
         {{device::appleVendorID, {stillImage}}, {google, {stillImage}}},
         {0x05AC, google},
         QStringLiteral("Google"),
         true},
    };
    for (const Case &c : cases) {
        // A new bus for each row keeps the previous row's devices out. Ports are numbered from 2-1
        // in the row's order, which fixes the order expected in vendors.
        FakeUSBBus bus;
        for (int i = 0; i < c.attached.size(); ++i)
            bus.addDevice(QStringLiteral("2-%1").arg(i + 1), c.attached[i].vendorID, 1, "Phone", "1",
                          c.attached[i].classes);
        EXPECT_EQ(USBMonitor::stillImageVendors(), c.vendors) << c.what;
        EXPECT_EQ(USBMonitor::knownAndroidBrand(), c.brand) << c.what;
        EXPECT_EQ(USBMonitor::androidPhonePresent(), c.android) << c.what;
    }
    // The exact size is pinned, so adding or removing a maker means changing this number as well.
    EXPECT_EQ(USBMonitor::androidVendors().size(), 16);
    EXPECT_EQ(USBMonitor::androidVendors().value(0x2AE5), QStringLiteral("Fairphone"));

    // A missing root has to give empty results, the same as a bus with nothing attached.
    USBMonitor::setSysfsRoot(QStringLiteral("/nonexistent"));
    EXPECT_TRUE(USBMonitor::devices().isEmpty());
    EXPECT_TRUE(USBMonitor::stillImageVendors().isEmpty());
    EXPECT_FALSE(USBMonitor::androidPhonePresent());
    // The root is static and outlasts this test, so it is put back for whatever runs next in the
    // same process.
    USBMonitor::setSysfsRoot(QStringLiteral("/sys"));
}

TEST(USBMonitor, PlugAndUnplugReachOnChangeOnTheMainThreadOncePerBatch)
{
    FakeUSBBus bus;
    USBMonitor monitor(bus.socketOpener());
    int calls = 0;
    // Stays false once a single call has come from another thread, so one check at the end covers
    // the calls made through this callback.
    bool onMainThread = true;
    monitor.onChange = [&] {
        ++calls;
        onMainThread = onMainThread && runtime::isMainThread();
    };
    EXPECT_FALSE(monitor.isStarted());
    monitor.start(); // nothing to drop: the bus has no monitor socket until now
    ASSERT_TRUE(monitor.isStarted());

    bus.addDevice(QStringLiteral("1-1"), google, 0x4EE1, "Pixel 7", "2A1", {stillImage});
    bus.send(FakeUSBBus::uevent("add", "1-1"));
    ASSERT_TRUE(processUntil([&] { return calls == 1; }));
    EXPECT_TRUE(USBMonitor::isPresent(google, 0x4EE1));

    // A phone that brings a hub and two devices at once: one batch, one call.
    bus.send(FakeUSBBus::uevent("add", "1-2"));
    // All four messages are queued before the event loop runs. Only 1-2 and 1-2.1 count as devices
    // arriving; the interface and the bind message do not.
    bus.send(FakeUSBBus::uevent("add", "1-2:1.0", "usb_interface"));
    bus.send(FakeUSBBus::uevent("add", "1-2.1"));
    bus.send(FakeUSBBus::uevent("bind", "1-2.1"));
    ASSERT_TRUE(processUntil([&] { return calls == 2; }));
    // processUntil returns as soon as the second call arrives; draining gives a surplus third one
    // the chance to show.
    drainEvents();
    EXPECT_EQ(calls, 2);

    // Messages that report no device coming or going are passed over.
    for (const QByteArray &message :
         {FakeUSBBus::uevent("add", "1-1:1.0", "usb_interface"), FakeUSBBus::uevent("change", "1-1"),
          FakeUSBBus::uevent("add", "sda", "disk", "block"), QByteArray("libudev\0add", 11), QByteArray(),
          FakeUSBBus::uevent("add", "1-1") + QByteArray(9000, 'x')})
        bus.send(message);
    // The last message starts as a valid add for 1-1 but carries 9000 extra bytes, so it must be
    // dropped rather than parsed from its beginning. None of these, the empty one included, may
    // stop the watching: the removal below still has to arrive.
    drainEvents();
    EXPECT_EQ(calls, 2);

    bus.removeDevice(QStringLiteral("1-1"));
    // Sent from a second thread, which has ended before the loop runs; onChange must still be
    // called on the main thread.
    std::thread([&] { bus.send(FakeUSBBus::uevent("remove", "1-1")); }).join();
    ASSERT_TRUE(processUntil([&] { return calls == 3; }));
    EXPECT_FALSE(USBMonitor::isPresent(google, 0x4EE1));
    EXPECT_TRUE(onMainThread);

    // The callback may replace itself.
    int replaced = 0;
    // The assignment replaces the very function that is running, so the monitor must keep what it
    // calls alive until the call returns. The first event only installs the counter and the second
    // one raises it to 1.
    monitor.onChange = [&] { monitor.onChange = [&] { ++replaced; }; };
    bus.send(FakeUSBBus::uevent("add", "1-1"));
    // Handles the first event as a batch of its own. Without this both messages could merge into
    // one call, and the new callback would never run.
    drainEvents();
    bus.send(FakeUSBBus::uevent("remove", "1-1"));
    ASSERT_TRUE(processUntil([&] { return replaced == 1; }));
}

TEST(USBMonitor, StartsOnceDropsWhatCameBeforeAndRetriesAFailedStart)
{
    FakeUSBBus bus;
    int opened = 0;
    bool failing = true;
    const USBMonitor::SocketOpener busSocket = bus.socketOpener();
    // Returning -1 stands for a socket that could not be opened; start() must then leave the
    // monitor stopped, so that it can be tried again.
    USBMonitor monitor([&] {
        ++opened;
        if (failing)
            return -1;
        const int fd = busSocket();
        // Sent before start() gets the descriptor, so the message is already waiting when watching
        // begins. It must be thrown away.
        bus.send(FakeUSBBus::uevent("add", "1-1")); // a device already attached
        return fd;
    });
    int calls = 0;
    monitor.onChange = [&] { ++calls; };

    monitor.start();
    EXPECT_FALSE(monitor.isStarted());
    failing = false;
    monitor.start();
    monitor.start();
    EXPECT_TRUE(monitor.isStarted());
    // One failed attempt and one good one. The third start() finds the monitor running and must
    // not open another socket.
    EXPECT_EQ(opened, 2);
    drainEvents();
    EXPECT_EQ(calls, 0);

    // Shows that only what was waiting at the start is dropped; later messages get through.
    bus.send(FakeUSBBus::uevent("add", "1-2"));
    ASSERT_TRUE(processUntil([&] { return calls == 1; }));
}

// This machine has no USB: the real watcher finds nothing and stays silent.
TEST(USBMonitor, RealWatcherStaysSilentWithoutUSB)
{
    if (QDir(QStringLiteral("/sys/bus/usb/devices")).exists())
        GTEST_SKIP() << "this machine has a USB bus";
    USBMonitor monitor;
    int calls = 0;
    monitor.onChange = [&] { ++calls; };
    // Whether the start succeeded is deliberately not checked: opening the real socket may be
    // refused here, and the expectations below hold either way.
    monitor.start();
    drainEvents();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(USBMonitor::devices().isEmpty());
    EXPECT_TRUE(USBMonitor::stillImageVendors().isEmpty());
    EXPECT_FALSE(USBMonitor::knownAndroidBrand());
    EXPECT_FALSE(USBMonitor::androidPhonePresent());
}
