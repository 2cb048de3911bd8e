/*
 * Checks what the model does from its start to its shutdown when a demo folder takes the place of
 * a phone. SetUp names the folder before a model exists, and each test then makes and starts its
 * own. Timers run on the fixture's clock, so the poll goes off only when a test advances it.
 */
#include "ModelFixture.h"
#include "device/DemoBackend.h"

#include <QDir>

using namespace model_test;
using model::Location;
using model::Phase;

namespace {

class StartUpTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The demo phone's content has to be in place before the model opens the folder.
        QDir(demo.path()).mkpath(QStringLiteral("DCIM/Camera"));
        setDemoFolder(demo.path());
    }

    QTemporaryDir demo;
};

} // namespace

TEST_F(StartUpTest, TheDemoFolderConnectsOnceAndOpensAtItsOnlyStorage)
{
    model::AppModel &m = makeModel();
    QList<Phase> phases;
    // Connected before start, so the list holds every phase change from the first one on.
    QObject::connect(&m, &model::AppModel::phaseChanged, [&] { phases.append(m.phase()); });
    EXPECT_EQ(m.phase(), Phase::searching());
    EXPECT_FALSE(m.isStarted());

    m.start();
    m.start(); // once only
    ASSERT_TRUE(settle());
    EXPECT_EQ(phases, (QList<Phase>{Phase::connecting(), Phase::connected()}));
    ASSERT_TRUE(m.device());
    EXPECT_EQ(m.deviceName(), "Demo Phone");
    EXPECT_EQ(m.deviceKind(), device::DeviceKind::android);
    EXPECT_EQ(m.deviceSymbol(), "smartphone");
    ASSERT_EQ(m.storages().size(), 1);
    EXPECT_EQ(m.location(), (Location{device::DemoBackend::storageID, m.storages().first().name, {}, false}));
    EXPECT_EQ(log.lines().filter("App started").size(), 1);
    EXPECT_EQ(clock.pendingTimers(), 1u); // the poll, and nothing else

    // With a phone open the poll does nothing, not even looking for Apple devices.
    plug("1-1", 0x05AC, 0x12A8, "iPhone", "00008030001A2B3C4D5E6F70", {6, 0xFF});
    advance(4100ms);
    EXPECT_FALSE(m.appleDevices().isBrowsing());
    // Neither a detection nor an opening of an iOS device was attempted, although a matching
    // device is plugged in.
    EXPECT_EQ(environment->detections + environment->iosOpenings, 0);
    EXPECT_EQ(m.phase(), Phase::connected());
}

TEST_F(StartUpTest, TheDemoAsAnAppleDeviceOpensAtTheMediaView)
{
    // Has to be set before the model starts, since the kind is settled when the demo opens.
    device::AppSettings().setValue(QStringLiteral("DemoKind"), QStringLiteral("apple"));
    model::AppModel &m = started();
    EXPECT_EQ(m.phase(), Phase::connected());
    EXPECT_EQ(m.deviceName(), "iPhone");
    EXPECT_EQ(m.deviceSymbol(), "iphone");
    EXPECT_EQ(m.location(), Location::media());
    EXPECT_TRUE(m.quickPlaces().isEmpty());
}

TEST_F(StartUpTest, ShutdownClosesThePhoneAndCancelsTheQueue)
{
    model::AppModel &m = started();
    const qint64 generation = m.transfers().generation();
    m.shutdown();
    EXPECT_FALSE(m.device());
    // Cancelling the queue shows as a generation exactly one higher.
    EXPECT_EQ(m.transfers().generation(), generation + 1);
}
