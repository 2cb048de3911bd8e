/*
 * Plugs simulated Android phones, iPhones and other USB devices into a model and checks which
 * phase, name and location the connection ends in. A phone exists twice here: as a simulator that
 * answers the protocol, and as an entry on the bus the model reads, and tests put the two out of
 * step on purpose. The model's timers run on a clock moved with advance(), while waitFor() lets
 * the answers of the simulators arrive. Counters in the environment (detections, take-overs, iOS
 * openings) show how often an attempt was made, which the phase alone can't tell.
 */
#include "AndroidPhone.h"
#include "DemoWrapper.h"
#include "IPhoneSimulator.h"
#include "ModelFixture.h"
#include "device/DemoBackend.h"
#include "device/DeviceError.h"

#include <QDir>

using namespace model_test;
using model::Location;
using model::Phase;
using testing_support::IPhoneSimulator;

namespace {

constexpr int appleVendor = 0x05AC;
// These two are USB interface classes, given to plug() as the list a device offers. A phone that
// can be opened has both here; one that offers just the vendor-specific class counts as charging
// only.
constexpr int stillImage = 6;
constexpr int vendorSpecific = 0xFF;
// The simulated iPhone's UDID as the USB bus gives it: no dash.
const QByteArray iPhoneSerial = "00008110000A11C21E38801E";

// Holds at most one simulated phone of each kind. The helpers change the simulator and the bus
// entry together; a test that wants just one of them changed calls the simulator or `bus` itself.
class ConnectionTest : public ModelTest
{
public: // the arrangements of table cases reach them
    void SetUp() override
    {
        ModelTest::SetUp();
        // The simulated libusb is reached through a static call and isn't owned by the fixture, so
        // a phone left on it would be found by the next test's detection.
        sim::AndroidPhone::unplugAll();
    }

    void TearDown() override
    {
        ModelTest::TearDown();
        // The simulators go after the base class's teardown, so anything that still talks to a
        // phone while that runs finds it there.
        phone.reset();
        iphone.reset();
    }

    // The simulated Pixel, on the simulated libusb and on the bus the model reads.
    void plugAndroid(const QString &busName = QStringLiteral("1-2"))
    {
        // The phone gets its storage before plug() puts it on the bus, so an attempt started by
        // that change finds it complete. A second call replaces the simulator but keeps the
        // folder, so a replugged phone holds the same files.
        phone = std::make_unique<sim::AndroidPhone>();
        QDir(phoneRoot.path()).mkpath(QStringLiteral("DCIM/Camera"));
        phone->addStorage(phoneRoot.path().toStdString(), "Internal shared storage");
        plug(busName, 0x18D1, 0x4EE1, "Pixel 7", "SIM0001", {stillImage, vendorSpecific});
    }
    void unplugAndroid(const QString &busName = QStringLiteral("1-2"))
    {
        // The simulator goes first, so that by the time the model hears of the change the phone no
        // longer answers.
        phone->unplug();
        unplug(busName);
    }

    // The simulated iPhone behind its own usbmux socket, and its USB device.
    void plugIPhone(const QString &busName = QStringLiteral("1-3"))
    {
        iphone = std::make_unique<IPhoneSimulator>();
        plug(busName, appleVendor, 0x12A8, "iPhone", iPhoneSerial, {stillImage, vendorSpecific});
    }

    // Declared before the phone that serves this folder, so it is destroyed after it.
    QTemporaryDir phoneRoot;
    std::unique_ptr<sim::AndroidPhone> phone;
    std::unique_ptr<IPhoneSimulator> iphone;
};

} // namespace

// Runs one whole model per case, from start to shutdown, and compares the phase in which the first
// attempt settles.
TEST_F(ConnectionTest, WhatAnAttemptLeavesWhenNothingOpens)
{
    struct Case
    {
        const char *what;
        // Gets the fixture as an argument because the lambdas of the table capture nothing; this
        // is why the fixture's members are public.
        std::function<void(ConnectionTest &)> arrange;
        Phase phase;
    };
    const QString usbmuxText =
        QStringLiteral("The service “usbmuxd”, through which this computer reaches iPhones and iPads, isn't "
                       "running. Install "
                       "the package “usbmuxd”, then unplug the device and plug it back in.");
    const QString udevText = QStringLiteral(
        "This computer doesn't let you open the phone's USB connection. The system's rules for phones (udev "
        "rules, such as those of the package “libmtp-common”) seem to be missing. Install them, then unplug "
        "the phone and plug it back in.");
    const Case cases[] = {
        {"nothing plugged in", [](ConnectionTest &) {}, Phase::searching()},
        {"a maker's SSD is not a phone",
         [](ConnectionTest &t) { t.plug("2-1", 0x04E8, 0x61F5, "Portable SSD", "S1", {8}); },
         Phase::searching()},
        {"a Samsung phone that only charges",
         [](ConnectionTest &t) { t.plug("2-1", 0x04E8, 0x6860, "SAMSUNG_Android", "R58", {vendorSpecific}); },
         Phase::chargingOnly("Samsung")},
        {"an iPhone that is locked",
         [](ConnectionTest &t) {
             t.plugIPhone();
             // Restarted, not merely locked: a phone that was unlocked once since its start can
             // connect while locked, as the camera roll tests show.
             t.iphone->setLock(IPhoneSimulator::Lock::restarted);
         },
         Phase::locked("iPhone")},
        {"an iPhone that asks whether to trust this computer is locked",
         [](ConnectionTest &t) {
             t.plugIPhone();
             t.iphone->setPaired(false);
         },
         Phase::locked("iPhone")},
        {"an iPhone told not to trust this computer",
         [](ConnectionTest &t) {
             t.plugIPhone();
             t.iphone->setPaired(false);
             // Being unpaired alone gives the locked phase of the case above, which is polled.
             // This answer turns it into a failure, which isn't.
             t.iphone->setPairingError("UserDeniedPairing");
         },
         Phase::failed("iPhone", "“Don't Trust” was chosen on the iPhone. To allow this computer, unplug it, "
                                 "plug it back in, and tap Trust.")},
        {"an iPhone that forgot this computer asks for Trust again",
         [](ConnectionTest &t) {
             t.plugIPhone();
             t.iphone->forgetHosts();
         },
         Phase::locked("iPhone")},
        {"an iPhone whose secure connection fails",
         [](ConnectionTest &t) {
             t.plugIPhone();
             // The phase carries the phone's own name here, not the USB name “iPhone” of the
             // earlier cases: this failure comes after the name was read.
             t.iphone->breakHandshake("service");
         },
         Phase::failed(
             "Simulated iPhone",
             "Couldn't make a secure connection to the iPhone. Unplug it, plug it back in, and try again.")},
        {"an Apple device that usbmux does not show yet",
         [](ConnectionTest &t) {
             t.plugIPhone();
             // Takes the phone out of usbmux but leaves its USB device on the bus. That difference
             // makes the phase connecting instead of searching.
             t.iphone->unplug();
         },
         Phase::connecting()},
        {"an Apple device without the usbmux service",
         [](ConnectionTest &t) {
             // Uses plug() and not plugIPhone(), so no simulator stands behind the device, and the
             // socket address below leads nowhere.
             t.plug("1-3", appleVendor, 0x12A8, "iPhone", iPhoneSerial, {stillImage, vendorSpecific});
             qputenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd");
         },
         Phase::failed("iPhone", usbmuxText)},
        // Named by libmtp's maker, not by its USB product name ("Pixel 7").
        {"a phone this user may not open",
         [](ConnectionTest &t) {
             t.plugAndroid();
             t.phone->setAccessDenied(true);
         },
         Phase::failed("Google Inc", udevText)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(*this);
        model::AppModel &m = started();
        EXPECT_EQ(m.phase(), c.phase);
        EXPECT_FALSE(m.device());
        m.shutdown();
        settle();
        // The cases share one fixture, so each must leave nothing behind. The model goes before
        // the simulators it talks to, and the socket address is unset so that the next case isn't
        // sent to the missing socket.
        model.reset();
        qunsetenv("USBMUXD_SOCKET_ADDRESS");
        iphone.reset();
        phone.reset();
        // Removes each bus name the table uses, whether or not this case plugged it in. A case on
        // a new bus name needs that name added here.
        for (const char *name : {"2-1", "1-2", "1-3"})
            bus.removeDevice(QString::fromLatin1(name));
    }
}

TEST_F(ConnectionTest, TheDemoIsOpenedWhateverIsPluggedIn)
{
    QTemporaryDir demo;
    setDemoFolder(demo.path());
    plugAndroid();
    model::AppModel &m = started();
    EXPECT_EQ(m.phase(), Phase::connected());
    EXPECT_EQ(m.deviceName(), "Demo Phone");
    // With no detection counted, the plugged-in Android phone wasn't even looked for.
    EXPECT_EQ(environment->detections, 0);
}

TEST_F(ConnectionTest, AnAndroidPhoneOpensAtItsStorageRoot)
{
    plugAndroid();
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    // The bus entry says “Pixel 7”, so this name can only have come from the opened phone.
    EXPECT_EQ(m.deviceName(), "Test Pixel");
    EXPECT_EQ(m.deviceSymbol(), "smartphone");
    ASSERT_EQ(m.storages().size(), 1);
    EXPECT_EQ(m.location().storageID, m.storages().first().id);
    EXPECT_EQ(environment->takeOvers, 0) << "it opened at the first attempt";
}

TEST_F(ConnectionTest, AnIPhoneOpensAtTheMediaView)
{
    plugIPhone();
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    EXPECT_EQ(m.deviceName(), "Simulated iPhone");
    EXPECT_EQ(m.deviceKind(), device::DeviceKind::apple);
    EXPECT_EQ(m.deviceSymbol(), "iphone");
    EXPECT_EQ(m.device()->productID(), 0x12A8);
    EXPECT_EQ(m.location(), Location::media());
    EXPECT_EQ(environment->detections, 0) << "no Android phone was there to detect";
}

TEST_F(ConnectionTest, ABusyPhoneNamesItsHoldersAndIsTakenOverOncePerPlugIn)
{
    plugAndroid();
    phone->setBusy(true);
    // Five programs give two names: the gvfsd pair becomes “Files” and the kiod pair “Dolphin”,
    // each listed once, and bash is left out.
    environment->programs = {"bash", "gvfsd-mtp", "kiod6", "gvfsd-gphoto2", "kiod5"};
    model::AppModel &m = started();
    EXPECT_EQ(m.phase(), Phase::busy("Google Inc", {"Files", "Dolphin"}))
        << "libmtp's maker, not the USB product name";
    EXPECT_EQ(environment->takeOvers, 5) << "before each further attempt";

    // The poll tries again in busy, without taking the phone from the desktop again.
    environment->programs.clear();
    advance(4000ms);
    ASSERT_TRUE(settle());
    // One detection at the start and one by the poll. The empty list of holders in the next check
    // shows that the programs are read anew each time.
    EXPECT_EQ(environment->detections, 2);
    EXPECT_EQ(m.phase(), Phase::busy("Google Inc", {}));
    EXPECT_EQ(environment->takeOvers, 5);

    // "Try Again" asks for it once more; this time the phone lets go.
    phone->setBusy(false);
    m.reconnect();
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.phase(), Phase::connected());
}

// Follows one count of openings through the phases: 1 at the start, 2 after the poll that sees the
// refusal, still 2 after two more poll periods, 3 after the USB change, 4 after reconnect(), 5 and
// 6 after one poll each.
TEST_F(ConnectionTest, ThePollByPhase)
{
    // Waiting for Trust: locked; the phone shows its question, and every poll asks again.
    plugIPhone();
    iphone->setPaired(false);
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::locked("iPhone"));
    EXPECT_EQ(iphone->state().trust, "asking");

    // "Don't Trust" shows at the next poll; failed: only a USB change or the user start another attempt.
    iphone->answerTrust(false);
    advance(4000ms);
    ASSERT_TRUE(settle());
    ASSERT_EQ(m.phase().kind, Phase::Kind::failed);
    EXPECT_EQ(environment->iosOpenings, 2);
    advance(8000ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(environment->iosOpenings, 2);
    // Even a device that is no phone counts as a USB change and ends the wait in the failed phase.
    plug("2-1", 0x1234, 1, "Mouse", "", {3});
    advance(1000ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(environment->iosOpenings, 3);

    // locked: every poll. A phone this computer paired with, restarted and not unlocked since.
    iphone->setPaired(true);
    iphone->setLock(IPhoneSimulator::Lock::restarted);
    m.reconnect();
    ASSERT_TRUE(settle());
    ASSERT_EQ(m.phase(), Phase::locked("iPhone"));
    advance(4000ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(environment->iosOpenings, 5);

    // A locked phone opens at the poll after it was unlocked.
    iphone->setLock(IPhoneSimulator::Lock::unlocked);
    advance(4000ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.phase(), Phase::connected());
    EXPECT_EQ(environment->iosOpenings, 6);
}

TEST_F(ConnectionTest, AFailedAttemptIsFollowedOnlyByAChangeOrTheUser)
{
    // Whatever comes while an attempt runs that ends with "Don't Trust".
    const struct
    {
        const char *what;
        std::function<void(model::AppModel &)> during;
        // The first opening is included, so 1 means the event was dropped and 2 that it led to
        // another attempt after the failing one.
        int openings;
    } cases[] = {
        {"a poll", [](model::AppModel &m) { m.poll(); }, 1},
        {"a camera-list event", [](model::AppModel &m) { m.appleDevicesChanged(); }, 1},
        {"a USB change", [](model::AppModel &m) { m.usbChanged(); }, 2},
        {"Try Again", [](model::AppModel &m) { m.reconnect(); }, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plugIPhone();
        iphone->setPaired(false);
        iphone->setPairingError(QStringLiteral("UserDeniedPairing"));
        environment->iosOpenings = 0;
        environment->duringOpening = [this, &c] {
            // Acts during the first opening alone; otherwise the attempt that the event causes
            // would raise it again. It goes through `model` because the hook runs inside
            // started(), before `m` is bound.
            if (environment->iosOpenings == 1)
                c.during(*model);
        };
        model::AppModel &m = started();
        // Past the delay of about a second after a USB change, yet well short of the next poll at
        // 4000 ms, which therefore can't add an opening.
        advance(1100ms);
        ASSERT_TRUE(settle());
        EXPECT_EQ(m.phase().kind, Phase::Kind::failed);
        EXPECT_EQ(environment->iosOpenings, c.openings);
        // The hook holds a reference to this round's case, so it is cleared before the next round.
        environment->duringOpening = nullptr;
        m.shutdown();
        settle();
        model.reset();
        iphone.reset();
        bus.removeDevice(QStringLiteral("1-3"));
    }
}

TEST_F(ConnectionTest, SearchingRetriesOnlyForAPhoneOfAKnownMakerOrAnAppleDevice)
{
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::searching());
    // Added on the bus directly and not with plug(), so no USB event reaches the model and the
    // poll is what must notice it.
    bus.addDevice("2-1", 0x1234, 1, "Phone of another maker", "", {vendorSpecific});
    advance(4000ms);
    ASSERT_TRUE(settle());
    // The 1 is the attempt at the start: the count goes up with an attempt even when no Apple
    // device is there.
    EXPECT_EQ(environment->iosOpenings, 1) << "no attempt for an unknown maker";
    bus.addDevice("2-2", 0x18D1, 2, "Pixel", "", {vendorSpecific});
    advance(4000ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(environment->iosOpenings, 2);
    EXPECT_EQ(m.phase(), Phase::chargingOnly("Google"));
}

TEST_F(ConnectionTest, UnplugClearsThePhoneAndItsPendingActionsAndReplugReconnects)
{
    plugAndroid();
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    // Made up by hand and not present on the phone; it just fills the pending actions that the
    // unplug must clear.
    const device::RemoteItem item(7, 1, 0xFFFFFFFF, "a.jpg", 10, std::nullopt, false);
    m.setPendingDelete({item});
    m.setRenameTarget(item);
    m.setIsCreatingFolder(true);
    m.setSelection({7});
    log.reset();

    unplugAndroid();
    ASSERT_TRUE(waitFor([&] { return !m.device(); }));
    EXPECT_EQ(m.phase(), Phase::searching());
    EXPECT_TRUE(m.storages().isEmpty());
    EXPECT_EQ(m.location(), Location::root());
    EXPECT_TRUE(m.pendingDelete().isEmpty());
    EXPECT_FALSE(m.renameTarget());
    EXPECT_FALSE(m.isCreatingFolder());
    EXPECT_TRUE(m.selection().isEmpty());
    EXPECT_EQ(m.deviceName(), "Test Pixel") << "kept until the next phone";
    EXPECT_TRUE(log.lines().contains("Lost connection to Test Pixel"));

    plugAndroid();
    // Brackets the delay before reconnecting: nothing at 900 ms, connected after 1100 ms.
    advance(900ms);
    EXPECT_FALSE(m.device());
    advance(200ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.phase(), Phase::connected());
}

TEST_F(ConnectionTest, UnpluggingTheOpenPhoneDropsItWhileItsTwinStays)
{
    plugIPhone();
    // Same vendor and product but another serial and bus name, so the model has to tell the two
    // apart by more than their model.
    plug("1-4", appleVendor, 0x12A8, "iPhone", "00008030009999999999999A", {stillImage, vendorSpecific});
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    unplug("1-4");
    // Lets the news of the unplug be handled first; without this the check would pass before the
    // model had reacted at all.
    testing_support::drainEvents();
    EXPECT_TRUE(m.device()) << "the twin went, not the open phone";
    unplug("1-3");
    ASSERT_TRUE(waitFor([&] { return !m.device(); }));
    EXPECT_EQ(m.phase(), Phase::searching());
}

TEST_F(ConnectionTest, UsbmuxAloneTellsAnIPhoneLeavingAndComingBack)
{
    // A machine without the kernel's USB events: only usbmuxd tells.
    plugIPhone();
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    // Once the media are read, no request of that reading is left that could notice the loss in
    // place of usbmux.
    ASSERT_TRUE(waitFor([&] { return m.mediaComplete(); }));

    iphone->unplug();
    bus.removeDevice(QStringLiteral("1-3"));
    ASSERT_TRUE(waitFor([&] { return !m.device(); }, 5000));
    EXPECT_EQ(m.phase(), Phase::searching());
    EXPECT_TRUE(log.lines().contains("Lost connection to Simulated iPhone"));

    // Lets the reconnect that follows the loss run and find nothing, so the later connection can
    // be put down to usbmux's news.
    advance(1100ms);
    ASSERT_TRUE(settle());
    ASSERT_EQ(m.phase(), Phase::searching());

    // Back in usbmux, while the bus the model reads shows no Apple device (no poll would try).
    iphone->plug();
    ASSERT_TRUE(waitFor([&] { return m.phase() == Phase::connected(); }, 10000));
    EXPECT_EQ(m.deviceName(), "Simulated iPhone");
}

TEST_F(ConnectionTest, AnIPhoneThatStoppedAnsweringIsDroppedAndOpenedAfresh)
{
    plugIPhone();
    QDir(iphone->mediaPath()).mkpath(QStringLiteral("Docs"));
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    ASSERT_TRUE(waitFor([&] { return m.mediaComplete(); }));
    const Location drive{2u, QStringLiteral("iPhone Storage"), {}, false};

    // A listing left unanswered past the silence limit: the phone counts as gone.
    iphone->shapeAFCAnswers(QStringLiteral("read_dir"), QStringLiteral("silent"));
    // An iPhone opens at the media view, so going to its storage is what sends the listing that
    // stays unanswered.
    m.navigate(drive);
    ASSERT_TRUE(waitFor([&] { return !m.device(); }, 15000));
    EXPECT_EQ(m.phase(), Phase::searching());
    EXPECT_TRUE(log.lines().contains("Lost connection to Simulated iPhone"));

    // Answering again, it is opened afresh and lists what it holds.
    iphone->shapeAFCAnswers(QStringLiteral("read_dir"), {});
    advance(1100ms);
    ASSERT_TRUE(waitFor([&] { return m.phase() == Phase::connected(); }, 10000));
    m.navigate(drive);
    ASSERT_TRUE(waitFor([&] { return !m.items().isEmpty(); }));
    EXPECT_EQ(m.items()[0].name, "Docs");
    EXPECT_EQ(m.loadError(), std::nullopt);
}

TEST_F(ConnectionTest, SwitchingBetweenTwoPhones)
{
    plugAndroid();
    plugIPhone();
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    // With both plugged in and no preference set, the Android phone is the one opened.
    ASSERT_EQ(m.deviceKind(), device::DeviceKind::android);
    EXPECT_EQ(m.otherDevice(), "iPhone");

    m.switchBackend();
    EXPECT_TRUE(m.preferApple());
    EXPECT_EQ(m.phase(), Phase::searching());
    EXPECT_TRUE(m.appleDevices().isBrowsing());
    // The switch to the iPhone waits about a second like a replug; the switch back further down is
    // done within 500 ms.
    advance(900ms);
    EXPECT_FALSE(m.device());
    advance(200ms);
    ASSERT_TRUE(settle());
    ASSERT_EQ(m.phase(), Phase::connected());
    EXPECT_EQ(m.deviceName(), "Simulated iPhone");
    EXPECT_EQ(m.otherDevice(), "Google phone");

    m.switchBackend();
    EXPECT_FALSE(m.preferApple());
    EXPECT_FALSE(m.appleDevices().isBrowsing());
    advance(500ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.deviceName(), "Test Pixel");
    // The request for the Android phone is used up once that phone is open.
    EXPECT_FALSE(m.androidRequested());
    EXPECT_EQ(environment->takeOvers, 0) << "it opened at the first attempt";
}

TEST_F(ConnectionTest, APhoneLostDuringItsFirstAttachIsNotForgotten)
{
    plugAndroid();
    // Slows each exchange so that reading the storages lasts long enough for the loss to fall in
    // the middle of it.
    phone->setTransactionDelay(std::chrono::milliseconds(200));
    model::AppModel &m = makeModel();
    m.start();
    // The device is set before its storages are known, and the phase stays connecting in between;
    // that is the gap this test needs.
    ASSERT_TRUE(waitFor([&] { return bool(m.device()); }));
    ASSERT_EQ(m.phase(), Phase::connecting());
    m.handleDisconnect(); // lost while its storages are being read
    EXPECT_EQ(m.phase(), Phase::searching());

    // The storages that arrive then belong to a phone that is gone; the backend closes after them.
    ASSERT_TRUE(waitFor([&] { return log.lines().contains("Released device"); }));
    testing_support::drainEvents();
    EXPECT_EQ(m.phase(), Phase::searching());
    EXPECT_TRUE(m.storages().isEmpty());

    phone->setTransactionDelay({});
    advance(1100ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.phase(), Phase::connected()) << "the reconnect asked for during the attach still ran";
}

TEST_F(ConnectionTest, StoragesThatCannotBeReadFailInsteadOfConnectingForever)
{
    // A phone whose storage list fails with an error that is not a disconnection.
    class Broken final : public DemoWrapper
    {
    public:
        using DemoWrapper::DemoWrapper;
        runtime::Task<QList<device::StorageInfo>> storages() override
        {
            throw device::DeviceError::failed("The phone didn't answer.");
            // Not reached, but it makes the function a coroutine, so the error travels in the task
            // to whoever awaits it instead of leaving the call to storages() directly.
            co_return QList<device::StorageInfo>{};
        }
    };
    QTemporaryDir demo;
    model::AppModel &m = makeModel();
    // Hands the phone straight to the model without start(), so no search for devices takes part.
    testing_support::blockOn(m.adopt(std::make_shared<Broken>(demo.path())));
    EXPECT_EQ(m.phase(), Phase::failed("Demo Phone", "The phone didn't answer."));
    EXPECT_FALSE(m.device());
    EXPECT_FALSE(m.notice());

    // "Try Again" opens the phone afresh.
    setDemoFolder(demo.path());
    m.reconnect();
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.phase(), Phase::connected());
}
