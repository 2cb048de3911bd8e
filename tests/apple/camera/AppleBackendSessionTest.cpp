/*
 * Follows an AppleBackend from creation through opening and waiting for the camera's catalogue to
 * closing, against a simulated camera and a clock that the tests move by hand. Readiness comes by
 * two routes, a watcher that looks at the catalogue every 500 ms and a notice from the camera, and
 * the first to arrive releases whoever waits. Calls started with spawn() stay pending until the
 * test moves the clock, announces completion or closes the backend. The log shows which route was
 * taken.
 */
#include "CameraTestFixture.h"

using namespace camera_test;
using namespace std::chrono_literals;
using apple::AppleBackend;
using device::rootFolderID;
using testing_support::blockOn;
using testing_support::drainEvents;
using testing_support::processUntil;

namespace {

using SessionTest = CameraTest;

} // namespace

TEST_F(SessionTest, TakesNameIdsAndSymbolFromTheCamera)
{
    struct Case
    {
        QString name, productKind, expectedName, expectedSymbol;
    };
    // An empty name falls back to the product kind, and then to "iPhone". The symbol follows the
    // product kind without regard to case: "IPAD mini" gives ipad although the name is "Studio".
    const Case cases[] = {
        {"Anna's iPhone", "iPhone 15", "Anna's iPhone", "iphone"},
        {"", "iPad Pro", "iPad Pro", "ipad"},
        {"Studio", "IPAD mini", "Studio", "ipad"},
        {"", "", "iPhone", "iphone"},
    };
    for (const Case &c : cases) {
        const auto sim = camera({.name = c.name, .productKind = c.productKind, .productID = 0x12AB});
        // make() only builds the object, whereas open() also starts the session and sets the
        // delegate.
        const auto backend = AppleBackend::make(sim);
        EXPECT_EQ(backend->name(), c.expectedName);
        EXPECT_EQ(backend->symbol(), c.expectedSymbol) << c.productKind.toStdString();
        EXPECT_EQ(backend->vendorID(), 0x05AC);
        EXPECT_EQ(backend->productID(), 0x12AB);
        EXPECT_EQ(backend->kind(), device::DeviceKind::apple);
        EXPECT_FALSE(backend->isReady());
        // Made, not opened: no delegate, no session.
        EXPECT_TRUE(sim->delegateCleared());
        EXPECT_FALSE(sim->hasOpenSession());
    }
}

TEST_F(SessionTest, OpeningOpensASessionAndLogsTheDevice)
{
    const auto named = camera();
    const auto backend = open(named);
    EXPECT_TRUE(named->hasOpenSession());
    EXPECT_FALSE(named->delegateCleared());
    EXPECT_EQ(backend->camera(), named);

    // With neither name nor kind, the log line uses "iPhone" and "Apple device" in their place.
    open(camera({.name = "", .productKind = ""}));
    const QStringList opened = logged().filter(QStringLiteral("Opened "));
    EXPECT_EQ(opened, QStringList({"Opened Anna's iPhone (iPhone 15)", "Opened iPhone (Apple device)"}));
}

TEST_F(SessionTest, AFailedOpenGivesTheReasonAndLeavesTheCameraWithoutDelegate)
{
    const auto sim = camera();
    sim->failOpenWith(QStringLiteral("The device is busy."));
    EXPECT_EQ(outcome(AppleBackend::open(sim)), QStringLiteral("The device is busy."));
    // The delegate is taken away again on failure, so a later notice from this camera has no
    // receiver and logs nothing.
    EXPECT_TRUE(sim->delegateCleared());
    EXPECT_TRUE(logged().filter(QStringLiteral("Opened")).isEmpty());
    // Its notices reach no one now.
    sim->announceCatalogComplete();
    sim->sync();
    drainEvents();
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(SessionTest, ACatalogueAlreadyCompleteIsReadyAtOnce)
{
    const auto backend = open(camera());
    EXPECT_TRUE(backend->isReady());
    // With the catalogue complete from the start, no watcher timer is left running.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(loggedStartingWith(QStringLiteral("Anna's iPhone ")),
              QStringList({"Anna's iPhone catalog reached 100%", "Anna's iPhone is ready"}));
    EXPECT_EQ(outcome(backend->waitUntilReady()), QStringLiteral("ok"));
}

TEST_F(SessionTest, TheWatcherReleasesTheWaitersWhenTheCatalogueCompletes)
{
    write(QStringLiteral("IMG_0001.JPG"), "jpeg");
    const auto sim = camera({.catalogPercent = 40});
    const auto backend = open(sim);
    auto listing = runtime::spawn(backend->list(AppleBackend::cameraRollStorageID, rootFolderID));
    auto storages = runtime::spawn(backend->storages());
    drainEvents();
    // The watcher's first look finds 40% and changes nothing; both calls go on waiting.
    clock.advance(500ms);
    drainEvents();
    EXPECT_FALSE(listing.isDone());

    // Changing the percentage sends no notice, so only the watcher's next look can find it. That
    // look is due 500 ms after the last: at 499 ms nothing has happened, and one more millisecond
    // releases both calls.
    sim->setCatalogPercent(100);
    clock.advance(499ms);
    drainEvents();
    EXPECT_FALSE(listing.isDone());
    EXPECT_FALSE(backend->isReady());
    clock.advance(1ms);
    ASSERT_TRUE(processUntil([&] { return listing.isDone() && storages.isDone(); }));
    EXPECT_EQ(listing.result().size(), 1);
    EXPECT_EQ(storages.result().size(), 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(loggedStartingWith(QStringLiteral("Anna's iPhone ")),
              QStringList({"Anna's iPhone catalog reached 100%", "Anna's iPhone is ready"}));
}

TEST_F(SessionTest, TheReadyNoticeMakesItReadyOnceAndTheWatcherEndsQuietly)
{
    const auto sim = camera({.catalogPercent = 10});
    const auto backend = open(sim);
    auto waiter = runtime::spawn(backend->waitUntilReady());
    drainEvents();
    // The percentage stays at 10, so the notice alone makes the backend ready.
    sim->announceCatalogComplete();
    sim->sync();
    ASSERT_TRUE(processUntil([&] { return waiter.isDone(); }));
    EXPECT_EQ(outcome(waiter), QStringLiteral("ok"));

    // A second call must change nothing: the log below still holds a single "is ready" line.
    backend->markReady();
    // The watcher wakes once more, finds the backend ready and ends without setting a new timer or
    // logging that 100% was reached.
    clock.advance(500ms);
    drainEvents();
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(loggedStartingWith(QStringLiteral("Anna's iPhone ")), QStringList({"Anna's iPhone is ready"}));
}

TEST_F(SessionTest, ClosingFailsEveryWaiterAndEveryLaterWait)
{
    const auto sim = camera({.catalogPercent = 0});
    const auto backend = open(sim);
    auto waiter = runtime::spawn(backend->waitUntilReady());
    auto listing = runtime::spawn(backend->list(AppleBackend::cameraRollStorageID, rootFolderID));
    auto storages = runtime::spawn(backend->storages());
    // Lets the three calls run up to the point where they wait, so that close() has to wake them.
    drainEvents();
    EXPECT_FALSE(waiter.isDone());

    backend->close();
    ASSERT_TRUE(processUntil([&] { return waiter.isDone() && listing.isDone() && storages.isDone(); }));
    EXPECT_EQ(outcome(waiter), QStringLiteral("disconnected"));
    EXPECT_EQ(outcome(listing), QStringLiteral("disconnected"));
    EXPECT_EQ(outcome(storages), QStringLiteral("disconnected"));
    // The clock was never moved, so the watcher's timer was removed by close() and didn't simply
    // run out.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_TRUE(sim->delegateCleared());
    EXPECT_EQ(sim->closeRequests(), 1);
    // The session ends on the camera's side after the request, so the simulator is synced before
    // the check.
    sim->sync();
    EXPECT_FALSE(sim->hasOpenSession());

    // No closed backend waits, whether or not its catalogue was complete.
    EXPECT_EQ(outcome(backend->waitUntilReady()), QStringLiteral("disconnected"));
    // A complete catalogue makes no difference: the closed state is what decides.
    const auto ready = open(camera());
    ready->close();
    EXPECT_EQ(outcome(ready->list(AppleBackend::cameraRollStorageID, rootFolderID)),
              QStringLiteral("disconnected"));
    EXPECT_EQ(outcome(ready->storages()), QStringLiteral("disconnected"));
}

TEST_F(SessionTest, TheLockAndUnlockNoticesAreLogged)
{
    const auto sim = camera();
    open(sim);
    sim->setAccessRestricted(true);
    sim->setAccessRestricted(false);
    // The notices arrive after the setters return, so they are waited for before the log is read.
    sim->sync();
    const QStringList lines = logged().filter(QStringLiteral("Apple device "));
    EXPECT_EQ(lines, QStringList({"Apple device locked", "Apple device unlocked"}));
}
