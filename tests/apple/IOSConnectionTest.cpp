/*
 * Opens a simulated iPhone through IOSConnection and checks what comes back: the kind of outcome,
 * the message for the user, the log line and the state left on the phone. An IPhoneSimulator has
 * to stand before a device can be found, so the tests build it first, script its lock, trust or
 * faults, and then open. The outcome arrives as an Opening, whose connection is null unless its
 * kind is opened. Simulator state lasts across opens, which lets a test walk one phone through
 * several attempts, while a fresh simulator starts a case anew.
 */
#include "AppleTestSupport.h"
#include "IPhoneSimulator.h"
#include "TestLoop.h"

#include <functional>
#include <gtest/gtest.h>

using apple::IOSConnection;
using Kind = apple::IOSConnection::Opening::Kind;
using namespace apple_testing;
using testing_support::IPhoneSimulator;

// Goes through openOn() and waits for its result, where the other tests call open() and get the
// Opening directly.
TEST(IOSConnectionTest, OpensThePairedDeviceOnTheIOSWorkerAndClosesOnce)
{
    IPhoneSimulator sim;
    const IOSConnection::Opening opening = testing_support::blockOn(IOSConnection::openOn());
    // An assert, because the lines below dereference a connection that an unsuccessful opening
    // leaves null.
    ASSERT_EQ(opening.kind, Kind::opened) << opening.message.toStdString();
    const std::shared_ptr<IOSConnection> connection = opening.connection;
    EXPECT_EQ(connection->udid(), sim.udid());
    EXPECT_EQ(connection->name(), "Simulated iPhone");
    EXPECT_EQ(connection->deviceClass(), "iPhone");
    EXPECT_EQ(connection->productType(), "iPhone14,2");
    EXPECT_EQ(connection->version(), "17.4.1");
    EXPECT_EQ(connection->majorVersion(), 17);
    EXPECT_EQ(connection->media()->noun(), "iPhone");
    EXPECT_FALSE(connection->isClosed());
    EXPECT_TRUE(logText().contains("Connected to Simulated iPhone (iPhone14,2, iOS 17.4.1) over USB"));

    // This second owner keeps the client alive past close(), as a copy or listing still running
    // would. After that a listing must throw the disconnected error, while a device query answers
    // 0 and throws nothing.
    const std::shared_ptr<apple::AFCClient> media = connection->media();
    connection->close();
    connection->close(); // frees nothing twice (AddressSanitizer watches)
    EXPECT_TRUE(connection->isClosed());
    EXPECT_FALSE(media->isOpen());
    EXPECT_EQ(errorOf([&] { media->list("/"); }), disconnected);
    EXPECT_EQ(media->deviceInfo("FSTotalBytes"), 0u);
}

TEST(IOSConnectionTest, ExplainsWhyADeviceDoesNotOpen)
{
    using Lock = IPhoneSimulator::Lock;
    // The message is compared even when empty, so a locked device must come without any text. An
    // empty logLine or question only skips its check.
    struct Case
    {
        const char *what;
        QString deviceClass;
        std::function<void(IPhoneSimulator &)> arrange;
        Kind kind;
        QString message;
        QString logLine;
        QString question; // the Trust question afterwards, where it matters
    };
    const Case cases[] = {
        {"locked before this computer was trusted",
         "iPhone",
         [](IPhoneSimulator &sim) {
             // Both are needed: an unpaired phone that is unlocked would put up the Trust question
             // and report -19, as the iPad case below does, and not stay idle with -17.
             sim.setPaired(false);
             sim.setLock(Lock::locked);
         },
         Kind::locked,
         {},
         "iPhone is locked or waiting for Trust (-17)",
         "idle"},
        {"restarted and not unlocked since",
         "iPhone",
         [](IPhoneSimulator &sim) { sim.setLock(Lock::restarted); },
         Kind::locked,
         {},
         "iPhone is locked or waiting for Trust (-17)",
         "idle"},
        // Waiting for the user's answer is locked too, with the class.
        {"Trust question open on an iPad",
         "iPad",
         [](IPhoneSimulator &sim) { sim.setPaired(false); },
         Kind::locked,
         {},
         "iPad is locked or waiting for Trust (-19)",
         "asking"},
        {"Don't Trust",
         "iPad",
         [](IPhoneSimulator &sim) {
             sim.setPaired(false);
             // The question must be showing before it can be answered. This first open() raises
             // it, and the open() in the loop then meets the refusal.
             IOSConnection::open();
             sim.answerTrust(false);
         },
         Kind::failed,
         "“Don't Trust” was chosen on the iPad. To allow this computer, unplug it, plug it back in, and tap "
         "Trust.",
         {},
         "denied"},
        {"the secure session fails",
         "iPhone",
         [](IPhoneSimulator &sim) { sim.breakHandshake("session"); },
         Kind::failed,
         "Couldn't make a secure connection to the iPhone. Unplug it, plug it back in, and try again.",
         "Lockdown handshake with iPhone failed: -5",
         {}},
        {"pair record refused even after pairing anew",
         "iPhone",
         [](IPhoneSimulator &sim) { sim.setPairingError("InvalidHostID"); },
         Kind::failed,
         "The iPhone didn't let this computer connect (error -21).",
         "Lockdown handshake with iPhone failed: -21",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new simulator for each case, so that no trust answer or broken handshake carries over
        // to the next.
        IPhoneSimulator sim;
        // Set before arrange runs, since the “Don't Trust” case already opens the device in there
        // and must find an iPad.
        sim.setValue("DeviceClass", c.deviceClass);
        c.arrange(sim);
        const IOSConnection::Opening opening = IOSConnection::open();
        EXPECT_EQ(opening.kind, c.kind);
        EXPECT_EQ(opening.connection, nullptr);
        EXPECT_EQ(opening.name, c.deviceClass) << "the class is read without pairing";
        EXPECT_EQ(opening.message, c.message);
        if (!c.logLine.isEmpty()) {
            EXPECT_TRUE(logText().contains(c.logLine)) << logText().toStdString();
        }
        if (!c.question.isEmpty()) {
            EXPECT_EQ(sim.state().trust, c.question);
        }
    }
}

TEST(IOSConnectionTest, PhasesFollowTheTrustQuestionAndTheLock)
{
    using Lock = IPhoneSimulator::Lock;
    IPhoneSimulator sim;
    sim.setPaired(false);
    sim.setLock(Lock::locked);
    // A locked phone can't show the question, so this attempt leaves it idle. Only the next one,
    // after unlocking, raises it; both report the same kind.
    EXPECT_EQ(IOSConnection::open().kind, Kind::locked) << "locked: the Trust question waits";
    EXPECT_EQ(sim.state().trust, "idle");

    sim.setLock(Lock::unlocked);
    EXPECT_EQ(IOSConnection::open().kind, Kind::locked) << "waiting for Trust";
    EXPECT_EQ(sim.state().trust, "asking");

    sim.answerTrust(true);
    IOSConnection::Opening opening = IOSConnection::open();
    ASSERT_EQ(opening.kind, Kind::opened) << opening.message.toStdString();
    EXPECT_GE(sim.count("tls:session"), 1);
    EXPECT_GE(sim.count("tls:service"), 1) << "the media partition runs over TLS";
    opening.connection->close();

    // Trust outlasts a plain lock. A restart, further down, shuts out even a trusted computer
    // until the first unlock.
    sim.setLock(Lock::locked);
    opening = IOSConnection::open();
    EXPECT_EQ(opening.kind, Kind::opened) << "a trusted computer connects to a locked phone";
    opening.connection->close();

    sim.setLock(Lock::restarted);
    EXPECT_EQ(IOSConnection::open().kind, Kind::locked);
    sim.setLock(Lock::unlocked);
    opening = IOSConnection::open();
    EXPECT_EQ(opening.kind, Kind::opened) << "connected once unlocked";
    // The first three opens account for the three requests: one while locked, one that left the
    // question showing, one after the answer. The later opens use the stored pair record and add
    // none, not even after the restart.
    EXPECT_EQ(sim.count("lockdown:Pair"), 3) << "paired once, after the two questions";
}

TEST(IOSConnectionTest, APhoneThatForgotThisComputerAsksForTrustAgain)
{
    IPhoneSimulator sim;
    sim.forgetHosts();
    // Only the phone has forgotten; the computer must still hold its record. Without that this
    // would be a plain first pairing and the deletion below would prove nothing.
    ASSERT_TRUE(sim.state().usbmuxRecord);
    EXPECT_EQ(IOSConnection::open().kind, Kind::locked) << "waiting for Trust, not failed";
    EXPECT_EQ(sim.state().trust, "asking");
    EXPECT_FALSE(sim.state().usbmuxRecord) << "the stale pair record is deleted";
    EXPECT_TRUE(
        logText().contains("The device no longer knows this computer; its pair record is deleted and it "
                           "is asked to trust it again"));

    sim.answerTrust(true);
    const IOSConnection::Opening opening = IOSConnection::open();
    ASSERT_EQ(opening.kind, Kind::opened) << opening.message.toStdString();
    EXPECT_TRUE(sim.state().usbmuxRecord) << "the new record is kept";
    // Pairing anew leaves the phone with one known host, the one just trusted.
    EXPECT_EQ(sim.state().hosts, 1);
    opening.connection->close();
}

TEST(IOSConnectionTest, TheMediaClientCountsAsOpenOnlyOnceItAnswers)
{
    IPhoneSimulator sim;
    {
        SCOPED_TRACE("the service's handshake fails");
        sim.breakHandshake("service");
        const IOSConnection::Opening opening = IOSConnection::open();
        EXPECT_EQ(opening.kind, Kind::failed);
        EXPECT_EQ(opening.connection, nullptr);
        EXPECT_EQ(
            opening.message,
            "Couldn't make a secure connection to the iPhone. Unplug it, plug it back in, and try again.");
        // An empty name clears the fault; otherwise it would also stop the attempts below, which
        // share this simulator.
        sim.breakHandshake({});
    }
    {
        SCOPED_TRACE("the service takes the connection but never answers on it");
        sim.hangUpAFC(true);
        // The simulator's counts run on, so the number before the attempt is the baseline. One
        // more afterwards shows that the client was really tried, and that silence isn't met with
        // a second request.
        const int asked = sim.count("afc:10");
        const IOSConnection::Opening opening = IOSConnection::open();
        EXPECT_EQ(opening.kind, Kind::failed);
        EXPECT_EQ(opening.connection, nullptr);
        EXPECT_EQ(opening.message, "Couldn't open the iPhone's files (error 30).");
        EXPECT_EQ(sim.count("afc:10"), asked + 1) << "one request was asked";
        sim.hangUpAFC(false);
    }
    // With both faults cleared the same phone opens, so the two failed attempts left nothing
    // behind that blocks a later one.
    const IOSConnection::Opening opening = IOSConnection::open();
    ASSERT_EQ(opening.kind, Kind::opened) << opening.message.toStdString();
    opening.connection->close();
}

TEST(IOSConnectionTest, ServicesWhoseSecureConnectionFailsSaySoPlainly)
{
    const QString plainly = QStringLiteral(
        "Couldn't make a secure connection to the iPhone. Unplug it, plug it back in, and try again.");
    for (const char *where : {"session", "service"}) {
        SCOPED_TRACE(where);
        IPhoneSimulator sim;
        // Opened while the handshakes still work, so that the faults below strike only the
        // services started later on a good connection.
        const std::shared_ptr<IOSConnection> connection = openDevice();
        sim.breakHandshake(where);
        // This fails even when just the session is broken, although opening had made one: starting
        // a service makes a new session and doesn't lean on the old one.
        EXPECT_EQ(errorOf([&] { connection->sharedApps(); }), plainly);
        EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.notes", "Notes"); }), plainly);
        EXPECT_EQ(errorOf([&] {
                      connection->install(
                          "PublicStaging/a.ipa", {}, [] { return false; }, [](int) {});
                  }),
                  plainly);
        sim.breakHandshake({});
        EXPECT_NO_THROW(connection->sharedApps()) << "the next connection is made anew";
        connection->close();
    }
}

TEST(IOSConnectionTest, OpensOnlyTheFirstUSBDevice)
{
    IPhoneSimulator sim;
    {
        SCOPED_TRACE("a device known only over the network");
        // The first list goes before the simulator's own phone and the second after it. With that
        // phone unplugged only the network entry remains, which counts as no device.
        sim.setOtherDevices({QJsonObject{{"udid", "NETWORK-ONLY"}, {"type", "Network"}}}, {});
        sim.unplug();
        EXPECT_EQ(IOSConnection::open().kind, Kind::nothing);
    }
    {
        SCOPED_TRACE("two devices on USB");
        sim.plug();
        sim.setOtherDevices({QJsonObject{{"udid", "NETWORK-ONLY"}, {"type", "Network"}}},
                            {QJsonObject{{"udid", "SECOND-USB-DEVICE"}, {"type", "USB"}}});
        const std::shared_ptr<IOSConnection> connection = openDevice();
        // The list now reads network, simulated phone, second USB device. The network entry is
        // passed over and the first one on USB wins.
        EXPECT_EQ(connection->udid(), sim.udid());
        connection->close();
    }
    {
        SCOPED_TRACE("the first USB device comes first in the list");
        sim.setOtherDevices({QJsonObject{{"udid", "FIRST-USB-DEVICE"}, {"type", "USB"}}}, {});
        const std::shared_ptr<IOSConnection> connection = openDevice();
        EXPECT_EQ(connection->udid(), "FIRST-USB-DEVICE");
    }
}

TEST(IOSConnectionTest, OpensWithoutNameModelOrVersion)
{
    IPhoneSimulator sim;
    // No value removes the key, so the phone has nothing to answer for these three.
    for (const char *key : {"DeviceName", "ProductType", "ProductVersion"})
        sim.setValue(key, std::nullopt);
    const std::shared_ptr<IOSConnection> connection = openDevice();
    // A missing name falls back to “iPhone”, while a missing model stays empty and a missing
    // version gives no major version, not 0. The log line simply shows the gaps.
    EXPECT_EQ(connection->name(), "iPhone");
    EXPECT_EQ(connection->productType(), "");
    EXPECT_EQ(connection->majorVersion(), std::nullopt);
    EXPECT_TRUE(logText().contains("Connected to iPhone (, iOS ) over USB"));
}

TEST(IOSConnectionTest, ReportsAMediaPartitionThatDoesNotOpen)
{
    IPhoneSimulator sim;
    sim.refuseService("com.apple.afc", "InvalidService");
    const IOSConnection::Opening opening = IOSConnection::open();
    EXPECT_EQ(opening.kind, Kind::failed);
    // The phone's own name, not just its class: the session was made before the media service was
    // refused, so the name could be read.
    EXPECT_EQ(opening.name, "Simulated iPhone");
    EXPECT_EQ(opening.message, "Couldn't open the iPhone's files (error 1).");
    EXPECT_TRUE(logText().contains("Couldn't start AFC on Simulated iPhone: 1"));
}

TEST(IOSConnectionTest, MajorVersionIsTheFirstNumber)
{
    // Empty parts between dots are skipped, so “.5.1” gives 5. The first part left must be a
    // number as a whole: “1a.2” gives nothing, not 1, and “beta.1” doesn't go on to the 1.
    const std::pair<QString, std::optional<int>> cases[] = {
        {"17.4.1", 17},           {"9.3.5", 9},           {"18", 18}, {".5.1", 5}, {"", std::nullopt},
        {"beta.1", std::nullopt}, {"1a.2", std::nullopt},
    };
    for (const auto &[version, major] : cases)
        EXPECT_EQ(IOSConnection::majorVersion(version), major) << version.toStdString();
}

TEST(IOSConnectionTest, TellsWhetherTheUsbmuxServiceAnswers)
{
    {
        IPhoneSimulator sim;
        EXPECT_TRUE(IOSConnection::usbmuxReachable());
        sim.unplug(); // no device is still an answer
        EXPECT_TRUE(IOSConnection::usbmuxReachable());
    }
    // No socket exists at this path, so connecting fails. The variable holds for the whole process
    // and must be unset at the end, or later tests would look here too.
    qputenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd");
    EXPECT_FALSE(IOSConnection::usbmuxReachable());
    // The same kind as with no phone plugged in; only usbmuxReachable() tells the two apart.
    EXPECT_EQ(IOSConnection::open().kind, Kind::nothing);
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
}
