/*
 * Checks how the model reacts to events from outside: a locked phone, errors, USB plugging, jobs
 * that lose their phone, and shutdown. The tests hand the model a DemoWrapper through adopt(), or
 * let started() open the demo folder, and then look at the phase and the device. Time is moved by
 * advance(), so the repeated reads of a locked phone need no real waiting.
 */
#include "DemoWrapper.h"
#include "ModelFixture.h"
#include "device/DeviceError.h"
#include "runtime/Cancellation.h"

using namespace model_test;
using model::Phase;

namespace {

// A phone that shows no storage until it is unlocked.
class LockedPhone final : public DemoWrapper
{
public:
    using DemoWrapper::DemoWrapper;
    // Counts each read before looking at the lock, so the tests can tell that the model asked even
    // when the answer is empty.
    runtime::Task<QList<device::StorageInfo>> storages() override
    {
        ++reads;
        if (locked)
            co_return QList<device::StorageInfo>{};
        co_return co_await demo.storages();
    }

    bool locked = true;
    int reads = 0;
};

} // namespace

// Adopting the phone is the first read. Each 1500 ms step then brings one more: the second still
// finds no storage, the third finds it unlocked and connects.
TEST_F(ModelTest, APhoneWithoutStoragesIsLockedAndReadAgainUntilItOpens)
{
    QTemporaryDir folder;
    auto phone = std::make_shared<LockedPhone>(folder.path());
    model::AppModel &m = makeModel();
    testing_support::blockOn(m.adopt(phone));
    EXPECT_EQ(m.phase(), Phase::locked("Demo Phone"));
    EXPECT_EQ(phone->reads, 1);

    advance(1500ms);
    ASSERT_TRUE(waitFor([&] { return phone->reads == 2; }));
    EXPECT_EQ(m.phase(), Phase::locked("Demo Phone"));
    phone->locked = false;
    advance(1500ms);
    ASSERT_TRUE(waitFor([&] { return m.phase() == Phase::connected(); }));
    EXPECT_EQ(phone->reads, 3);

    // A dropped phone is not read again.
    m.setPhase(Phase::locked("Demo Phone"));
    phone->locked = true;
    m.disconnect();
    // Long enough for two more reads at 1500 ms each, had the retry survived the disconnect.
    advance(3000ms);
    EXPECT_EQ(phone->reads, 3);
}

// Both kinds of cancellation are swallowed without a notice, while a failure shows its own text. A
// disconnect drops the open phone and returns the model to searching.
TEST_F(ModelTest, PresentingErrors)
{
    QTemporaryDir folder;
    model::AppModel &m = makeModel();
    const auto error = [](auto e) { return std::make_exception_ptr(e); };

    m.present(error(device::DeviceError::cancelled()));
    m.present(error(runtime::CancellationError()));
    EXPECT_FALSE(m.notice());
    m.present(error(device::DeviceError::failed("PTP: the phone said no.")));
    EXPECT_EQ(m.notice(), "PTP: the phone said no.") << "shown unchanged";

    testing_support::blockOn(m.adopt(std::make_shared<DemoWrapper>(folder.path())));
    ASSERT_TRUE(m.device());
    m.present(error(device::DeviceError::disconnected()));
    EXPECT_FALSE(m.device());
    EXPECT_EQ(m.phase(), Phase::searching());
}

TEST_F(ModelTest, TheBrowserOfAppleDevicesFollowsTheBusAndThePhone)
{
    QTemporaryDir folder;
    model::AppModel &m = makeModel();
    // 6 is the USB class for still-image devices. The iPad stays plugged in for the second model
    // below, which reports it as the other device.
    plug("1-3", 0x05AC, 0x12A8, "iPad", "X1", {6});
    m.start();
    EXPECT_TRUE(m.appleDevices().isBrowsing()) << "an Apple still-image interface at start";
    m.shutdown();
    settle();
    model.reset();

    model::AppModel &n = makeModel();
    testing_support::blockOn(n.adopt(std::make_shared<DemoWrapper>(folder.path())));
    EXPECT_FALSE(n.appleDevices().isBrowsing()) << "an Android phone is open";
    EXPECT_EQ(n.otherDevice(), "iPad");
    n.start();
    plug("2-1", 0x04E8, 0x6860, "SAMSUNG_Android", "R58", {0xFF});
    EXPECT_FALSE(n.appleDevices().isBrowsing());
    EXPECT_TRUE(n.device()) << "a demo phone has no USB ids to lose";
}

TEST_F(ModelTest, OnlyTheOpenPhonesJobsCanDropIt)
{
    QTemporaryDir folder;
    setDemoFolder(folder.path());
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    // It wraps the same folder as the open phone, so what sets the two apart is the object itself
    // and not its contents.
    const auto earlier = std::make_shared<DemoWrapper>(folder.path());

    // A job of a phone that was dropped before reports that phone gone: the open one stays.
    m.transfers().onDisconnect(earlier);
    EXPECT_TRUE(m.device());
    m.transfers().onDisconnect(m.device());
    EXPECT_FALSE(m.device());
    EXPECT_EQ(m.phase(), Phase::searching());
}

TEST_F(ModelTest, ShutdownLetsGoOfThePhoneAndSaysSo)
{
    QTemporaryDir folder;
    setDemoFolder(folder.path());
    model::AppModel &m = started();
    ASSERT_TRUE(m.device());
    int told = 0;
    // Connected after started(), so that the signals of opening the phone are not counted.
    QObject::connect(&m, &model::AppModel::deviceChanged, &m, [&] { ++told; });
    m.shutdown();
    EXPECT_FALSE(m.device());
    EXPECT_EQ(told, 1);
}
