/*
 * Drives AppleDeviceBrowser against a simulated device bus and checks its device list, its change
 * callback and the log lines it writes. A test attaches or detaches cameras on the bus, then calls
 * settle() so that the notices reach the browser before results are compared. The fixture counts
 * the calls of onChange and looks only at log lines written since SetUp. The last test builds the
 * browser with its default arguments, without the simulated bus.
 */
#include "apple/camera/AppleDeviceBrowser.h"

#include "LogMark.h"
#include "SimCamera.h"
#include "SimDeviceBus.h"
#include "TestLoop.h"
#include "device/Log.h"
#include "runtime/MainThread.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

using apple::AppleDeviceBrowser;
using testing_support::drainEvents;

namespace {

class BrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.reset();
        browser.onChange = [this] { ++changes; };
    }

    // Lets every notice sent so far reach the browser.
    void settle()
    {
        // The bus has to finish sending before the event loop is drained; the other way round, a
        // notice still on its way could be missed.
        bus.sync();
        drainEvents();
    }

    std::shared_ptr<sim::SimCamera> appleCamera(const QString &name)
    {
        return sim::SimCamera::create(QString(), {.name = name});
    }

    // The pattern is anchored at the start, so other lines logged meanwhile do not disturb the
    // comparison.
    QStringList found() const { return log.lines().filter(QRegularExpression(QStringLiteral("^Found "))); }

    // Declared before the browser, whose factory refers to it, so it is built first and destroyed
    // last.
    sim::SimDeviceBus bus;
    // The simulated bus stands for a system that has a camera-device service.
    AppleDeviceBrowser browser{[this] { return bus.makeBrowser(); }, true};
    int changes = 0;
    testing_support::LogMark log;
};

} // namespace

TEST_F(BrowserTest, SwitchingOnAndOffKeepsAtMostOneBrowser)
{
    EXPECT_FALSE(browser.isBrowsing());
    browser.setBrowsing(true);
    browser.setBrowsing(true);
    EXPECT_TRUE(browser.isBrowsing());
    EXPECT_EQ(bus.browsersStarted(), 1);
    EXPECT_EQ(bus.browsersRunning(), 1);
    EXPECT_EQ(bus.lastMask(), 257u);
    browser.setBrowsing(false);
    browser.setBrowsing(false);
    EXPECT_FALSE(browser.isBrowsing());
    EXPECT_EQ(bus.browsersRunning(), 0);
}

TEST_F(BrowserTest, ListsEachAppleCameraOnceInOrderOfArrival)
{
    const auto first = appleCamera(QStringLiteral("Anna's iPhone"));
    const auto nameless = appleCamera(QString());
    const auto otherMaker =
        sim::SimCamera::create(QString(), {.name = QStringLiteral("Pixel"), .vendorID = 0x18D1});
    // Carries Apple's vendor number, so only its being a scanner can keep it out of the list; the
    // Pixel above is the opposite case.
    const auto scanner = std::make_shared<sim::SimScanner>(QStringLiteral("Scanner"), 0x05AC);
    bus.attach(first); // already there when browsing starts
    browser.setBrowsing(true);
    bus.attach(first);
    bus.attach(otherMaker);
    bus.attach(scanner);
    bus.attach(nameless);
    settle();

    EXPECT_EQ(browser.devices(), (QList<std::shared_ptr<apple::CameraDevice>>{first, nameless}));
    EXPECT_TRUE(browser.hasSystemBacking());
    // The model matches a camera to its iPhone by the USB serial number.
    EXPECT_EQ(browser.devices().first()->usbSerialNumber(), QStringLiteral("00008110000A11C21E38801E"));
    // Five attachments, two changes: the repeated camera, the other maker's and the scanner must
    // not call onChange.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(found(), QStringList({"Found Anna's iPhone", "Found Apple device"}));
}

TEST_F(BrowserTest, RemovalsDropListedCamerasOnly)
{
    const auto first = appleCamera(QStringLiteral("One"));
    const auto second = appleCamera(QStringLiteral("Two"));
    const auto third = appleCamera(QStringLiteral("Three"));
    browser.setBrowsing(true);
    bus.attach(first);
    bus.attach(second);
    bus.attach(third);
    settle();
    // The three arrivals were counted too; starting from zero leaves only the removals.
    changes = 0;

    bus.detach(second);
    // This camera was never attached, so of the two removals only one may count as a change.
    bus.detach(appleCamera(QStringLiteral("Never listed")));
    settle();
    EXPECT_EQ(browser.devices(), (QList<std::shared_ptr<apple::CameraDevice>>{first, third}));
    EXPECT_EQ(changes, 1);

    // Without onChange the list is still kept.
    browser.onChange = nullptr;
    bus.detach(first);
    settle();
    EXPECT_EQ(browser.devices(), (QList<std::shared_ptr<apple::CameraDevice>>{third}));
}

TEST_F(BrowserTest, SwitchingOffForgetsEveryDeviceQuietly)
{
    browser.setBrowsing(true);
    bus.attach(appleCamera(QStringLiteral("One")));
    bus.attach(appleCamera(QStringLiteral("Two")));
    settle();
    ASSERT_EQ(browser.devices().size(), 2);
    changes = 0;

    // A notice sent just before the switch-off does not bring a device back.
    bus.attach(appleCamera(QStringLiteral("Late")));
    // Without draining the events, the notice is still waiting on this thread when browsing is
    // switched off.
    bus.sync();
    browser.setBrowsing(false);
    drainEvents();
    EXPECT_TRUE(browser.devices().isEmpty());
    EXPECT_EQ(changes, 0);

    // Switched on again, it hears of the devices still attached.
    browser.setBrowsing(true);
    settle();
    // One, Two and Late: the bus kept all three while the browser forgot them.
    EXPECT_EQ(browser.devices().size(), 3);
}

TEST(SystemDeviceBrowser, IsBackedAndFindsNoCameraWithoutOne)
{
    AppleDeviceBrowser browser;
    EXPECT_TRUE(browser.hasSystemBacking());
    int changes = 0;
    browser.onChange = [&changes] { ++changes; };
    browser.setBrowsing(true);
    EXPECT_TRUE(browser.isBrowsing());
    drainEvents();
    EXPECT_TRUE(browser.devices().isEmpty());
    EXPECT_EQ(changes, 0);
}
