/*
 * Installs an app on a simulated iPhone and checks the progress reported, the options sent and the
 * wording of each failure. setInstall() scripts the percentages and the error the phone answers
 * with, or makes it hang, and then install() runs on an opened connection until it returns or
 * throws. Waits that would never end are cut through the cancellation callback, which the tests
 * also use to act in the middle of an install.
 */
#include "AppleTestSupport.h"
#include "IPhoneSimulator.h"
#include "apple/InstallStatus.h"
#include "runtime/Clock.h"

#include <QJsonArray>
#include <gtest/gtest.h>
#include <mutex>

using namespace apple_testing;
using namespace std::chrono_literals;
using testing_support::IPhoneSimulator;

namespace {

// Text, bytes and a date, to show which values reach the phone. The date must be left out without
// stopping the install.
const QVariantMap options{{"CFBundleIdentifier", QStringLiteral("com.example.app")},
                          {"iTunesMetadata", QByteArray("META")},
                          {"Ignored", QDateTime::currentDateTimeUtc()}};

// Collects progress in order of arrival, under a mutex in case the calls come from another thread.
// The receiver keeps a pointer to this object, which must therefore outlive the install.
struct Percents
{
    std::mutex mutex;
    QList<int> seen;
    std::function<void(int)> receiver()
    {
        return [this](int percent) {
            std::lock_guard lock(mutex);
            seen << percent;
        };
    }
};

} // namespace

TEST(Install, ReportsPercentagesInOrderUntilComplete)
{
    IPhoneSimulator sim;
    sim.setInstall({0, 40, 90}, {});
    const auto connection = openDevice();
    Percents percents;
    connection->install(
        "PublicStaging/com.example.app.ipa", options, [] { return false; }, percents.receiver());
    EXPECT_EQ(percents.seen, (QList<int>{0, 40, 90}));
    const QJsonObject request = sim.lastInstall();
    EXPECT_EQ(request.value("path").toString(), "PublicStaging/com.example.app.ipa");
    const QJsonObject sent = request.value("options").toObject();
    // The simulator records the type of each option and not its content, hence “str” where the
    // identifier was sent.
    EXPECT_EQ(sent.value("CFBundleIdentifier").toString(), "str");
    EXPECT_EQ(sent.value("iTunesMetadata").toString(), "bytes");
    EXPECT_FALSE(sent.contains("Ignored")) << "a value with no property-list form is dropped";
}

TEST(Install, DeviceErrorsBecomeWhatToDo)
{
    IPhoneSimulator sim;
    const auto connection = openDevice();
    sim.setInstall({10}, "DeviceOSVersionTooLow");
    // Both callbacks are empty here although the phone reports 10 percent first, so install() must
    // cope without a receiver or a cancellation check.
    EXPECT_EQ(
        errorOf([&] { connection->install("PublicStaging/a.ipa", options, {}, {}); }),
        "This version of the app needs a newer iOS than this iPhone has (iOS 17.4.1). Look for an older "
        "version of the app.");
    EXPECT_TRUE(logText().contains("Install failed: DeviceOSVersionTooLow – "));

    // A name without a message of its own, so the phone's description is passed on. The earlier
    // failure didn't end the connection, which serves all these attempts.
    sim.setInstall({}, "SomethingNew", "The disk is full");
    EXPECT_EQ(errorOf([&] { connection->install("PublicStaging/a.ipa", options, {}, {}); }),
              "The iPhone couldn't install the app: The disk is full.");

    // An unlocked phone is not told to unlock itself; a locked one is.
    sim.refuseService("com.apple.mobile.installation_proxy", "InvalidService");
    EXPECT_EQ(errorOf([&] { connection->install("PublicStaging/a.ipa", options, {}, {}); }),
              "Couldn't start installing: the iPhone refused (error -27).");
    sim.refuseService("com.apple.mobile.installation_proxy", "PasswordProtected");
    EXPECT_EQ(errorOf([&] { connection->install("PublicStaging/a.ipa", options, {}, {}); }),
              "Couldn't start installing. The iPhone is locked: unlock it and try again.");
    connection->close();
    EXPECT_EQ(errorOf([&] { connection->install("PublicStaging/a.ipa", options, {}, {}); }), disconnected);
}

TEST(Install, MessagesForEveryDeviceErrorName)
{
    const apple::InstallStatus status("iPad", "15.8", {});
    const apple::InstallStatus versionless("iPhone", "", {});
    auto text = [](const apple::InstallStatus &s, std::optional<QString> name,
                   std::optional<QString> description) {
        return s.deviceError(name, description).errorDescription();
    };
    EXPECT_EQ(
        text(status, "DeviceOSVersionTooLow", {}),
        "This version of the app needs a newer iOS than this iPad has (iOS 15.8). Look for an older version "
        "of the app.");
    EXPECT_TRUE(text(versionless, "DeviceOSVersionTooLow", {}).contains("(iOS )"));
    EXPECT_EQ(text(status, "PackageInspectionFailed", {}), "The .ipa file looks damaged, or isn't an app.");
    // A known name keeps its own message; the description “x” is ignored.
    EXPECT_EQ(text(status, "InstallProhibited", "x"),
              "Installing apps is turned off on this iPad (Settings ▸ General ▸ Restrictions).");
    // For an unknown name the description comes first, then the name itself, and “unknown error”
    // when there is neither.
    EXPECT_EQ(text(status, "Odd", "Detail here"), "The iPad couldn't install the app: Detail here.");
    EXPECT_EQ(text(status, "Odd", {}), "The iPad couldn't install the app: Odd.");
    EXPECT_EQ(text(status, {}, {}), "The iPad couldn't install the app: unknown error.");
}

TEST(Install, CancellationAndTheTimeLimitEndAWaitThatNeverEnds)
{
    IPhoneSimulator sim;
    sim.setInstall({5}, {}, {}, /*hang=*/true);
    const auto connection = openDevice();
    // The callback says no the first time and yes the second. A final count of 2 shows that it is
    // asked again while the phone is silent, and no more once it has said yes.
    int asked = 0;
    EXPECT_EQ(errorOf([&] {
                  connection->install("PublicStaging/a.ipa", options, [&] { return ++asked == 2; }, {});
              }),
              "Cancelled.");
    EXPECT_EQ(asked, 2);

    // The limit is measured on the process clock: a clock moved past 900 seconds ends the wait.
    runtime::ManualClock clock;
    runtime::Clock::setCurrent(&clock);
    const QString tooLong = errorOf([&] {
        // The clock moves inside the callback, after the wait has begun, so the 901 seconds count
        // against the limit of 900 without any real waiting.
        connection->install("PublicStaging/a.ipa", options,
                            [&] {
                                clock.advance(901s);
                                return false;
                            },
                            {});
    });
    // The current clock is shared by the whole process and this one is a local, so it must be
    // taken out before it is destroyed.
    runtime::Clock::setCurrent(nullptr);
    EXPECT_EQ(tooLong, "Installing took too long. Check the iPhone and try again.");
}

// An install cut by an unplug says what a cut copy says; an answer that can't be read keeps its
// own message.
TEST(Install, AnUnplugIsADisconnectionAndAnUnreadableAnswerIsNot)
{
    struct Case
    {
        const char *name;
        bool unplug; // while the device works, else it answers what is no property list
        QString error;
    };
    const Case cases[] = {
        {"unplugged while it installs", true, disconnected},
        {"an unreadable answer", false, "The iPhone stopped answering while it installed the app."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IPhoneSimulator sim;
        // Hanging keeps the install under way, so that the unplug falls in the middle of it.
        sim.setInstall({5}, {}, {}, /*hang=*/true);
        if (!c.unplug)
            sim.setFault("installation_proxy:Install", QByteArray("not a property list"));
        const auto connection = openDevice();
        int asked = 0;
        // The first call pulls the plug, which places the unplug after the install has started. If
        // the loss goes unnoticed, the sixth call cancels, and “Cancelled.” then fails the
        // comparison where the test would otherwise hang.
        const auto isCancelled = [&] {
            if (++asked == 1 && c.unplug)
                sim.unplug();
            return asked > 5; // a wait that never ends is cut short
        };
        EXPECT_EQ(errorOf([&] { connection->install("PublicStaging/a.ipa", options, isCancelled, {}); }),
                  c.error);
    }
}
