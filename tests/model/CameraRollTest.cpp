#include "IPhoneSimulator.h"
#include "ModelFixture.h"
#include "SimCamera.h"
#include "apple/IOSBackend.h"
#include "apple/camera/AppleBackend.h"

#include <QDir>
#include <QFile>

using namespace model_test;
using model::Location;
using model::Phase;
using testing_support::IPhoneSimulator;

namespace {

// An iPhone whose camera roll the camera-device layer may serve: the simulated iPhone, its USB
// device, and a simulated camera of the same device that the test attaches.
class CameraRollTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        environment->cameraBacking = true;
        QDir(roll.path()).mkpath(QStringLiteral("DCIM/100APPLE"));
        QFile photo(roll.filePath(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG")));
        ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
        photo.write("jpeg");
    }

    void TearDown() override
    {
        ModelTest::TearDown();
        iphone.reset();
    }

    void plugIPhone(const IPhoneSimulator::Options &options = {})
    {
        iphone = std::make_unique<IPhoneSimulator>(options);
        plug("1-3", 0x05AC, 0x12A8, "iPhone", "00008110000A11C21E38801E", {6, 0xFF});
    }

    // A phone whose camera roll is read directly at once, holding one photo, locked.
    void plugLockedIPhoneWithOnePhoto()
    {
        IPhoneSimulator::Options options;
        options.version = QStringLiteral("6.1.3");
        plugIPhone(options);
        QDir(iphone->mediaPath()).mkpath(QStringLiteral("DCIM/100APPLE"));
        QFile::copy(roll.filePath(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG")),
                    iphone->mediaPath() + QStringLiteral("/DCIM/100APPLE/IMG_0001.JPG"));
        iphone->setLock(IPhoneSimulator::Lock::locked);
    }

    // A camera of this phone: its product id, and the UDID without its dash as its serial.
    std::shared_ptr<sim::SimCamera> camera(sim::SimCameraConfig config = {})
    {
        config.productID = 0x12A8;
        config.serialNumber = QStringLiteral("00008110000A11C21E38801E");
        return sim::SimCamera::create(roll.path(), config);
    }

    // Moves the clock in steps of 50 ms, letting the workers and the camera answer in between,
    // until `done` holds or `limit` has passed on the clock.
    bool advanceUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 10000ms)
    {
        for (auto moved = 0ms; moved <= limit; moved += 50ms) {
            if (testing_support::processUntil(done, 20))
                return true;
            clock.advance(50ms);
        }
        // Opening the phone takes real time (TLS handshakes with the simulated phone), whatever the clock.
        return testing_support::processUntil(done, 20000);
    }

    // Starts the model and checks that, with no camera of this phone in the camera list, the
    // camera roll is read directly.
    void expectTheCameraRollReadDirectly(model::AppModel &m)
    {
        m.start();
        // The wait for the camera begins once the phone is open, which takes real time, not the clock's.
        ASSERT_TRUE(testing_support::processUntil(
            [&] { return log.lines().join('\n').contains("Connected to Simulated iPhone"); }, 30000));
        ASSERT_TRUE(advanceUntil([&] { return bool(m.device()); }, 6000ms));
        EXPECT_FALSE(std::dynamic_pointer_cast<apple::IOSBackend>(m.device())->imageCapture());
        EXPECT_TRUE(log.lines().contains(
            "Image Capture didn't find Simulated iPhone; reading the camera roll directly"));
    }

    QTemporaryDir roll;
    std::unique_ptr<IPhoneSimulator> iphone;
};

} // namespace

TEST_F(CameraRollTest, TheCameraRollComesThroughTheCameraWithTheCataloguesProgress)
{
    plugIPhone();
    auto sim = camera({.catalogPercent = 40});
    environment->cameras.attach(sim);
    model::AppModel &m = makeModel();
    QList<std::optional<int>> progress;
    QObject::connect(&m, &model::AppModel::connectProgressChanged,
                     [&] { progress.append(m.connectProgress()); });
    m.start();
    ASSERT_TRUE(advanceUntil([&] { return bool(m.device()); }));
    const auto ios = std::dynamic_pointer_cast<apple::IOSBackend>(m.device());
    ASSERT_TRUE(ios);
    ASSERT_TRUE(ios->imageCapture());
    EXPECT_EQ(m.phase(), Phase::connecting());
    ASSERT_TRUE(advanceUntil([&] { return m.connectProgress() == 40; }));

    sim->setCatalogPercent(100);
    sim->announceCatalogComplete();
    ASSERT_TRUE(advanceUntil([&] { return m.phase() == Phase::connected(); }));
    ASSERT_TRUE(advanceUntil([&] { return m.isSettled(); }));
    EXPECT_EQ(m.connectProgress(), std::nullopt);
    EXPECT_TRUE(progress.contains(40));
    EXPECT_EQ(m.location(), Location::media());
    EXPECT_EQ(m.storages().value(0).access, device::StorageInfo::Access::copyAndDelete);

    // A twin of the same model comes and stays; its camera is another phone's.
    sim::SimCameraConfig twinConfig;
    twinConfig.productID = 0x12A8;
    twinConfig.name = QStringLiteral("Twin");
    twinConfig.serialNumber = QStringLiteral("00008030001A2B3C4D5E6F70");
    auto twin = sim::SimCamera::create(QString(), twinConfig);
    environment->cameras.attach(twin);
    environment->cameras.sync();
    testing_support::drainEvents();
    EXPECT_TRUE(m.device());

    // Its camera gone from the browser, the phone is gone.
    log.reset();
    environment->cameras.detach(sim);
    ASSERT_TRUE(advanceUntil([&] { return !m.device(); }));
    EXPECT_TRUE(log.lines().contains("Lost connection to Simulated iPhone"));
}

TEST_F(CameraRollTest, ACameraThatStaysLockedLeavesThePhoneLocked)
{
    plugIPhone();
    environment->cameras.attach(camera({.accessRestricted = true}));
    model::AppModel &m = makeModel();
    m.start();
    ASSERT_TRUE(advanceUntil([&] { return m.phase() == Phase::connecting(); }));
    clock.advance(0ms);
    ASSERT_TRUE(advanceUntil([&] { return m.phase() == Phase::locked("Simulated iPhone"); }, 6000ms));
    EXPECT_FALSE(m.device());
    EXPECT_EQ(m.deviceKind(), device::DeviceKind::apple);
}

TEST_F(CameraRollTest, ACameraListThatSettledWithoutThePhonesCameraIsNotWaitedFor)
{
    plugIPhone();
    model::AppModel &m = makeModel();
    expectTheCameraRollReadDirectly(m);
    EXPECT_LT(clock.now().time_since_epoch(), std::chrono::milliseconds(1000));
}

TEST_F(CameraRollTest, ACameraListThatNeverSettlesIsWaitedForFiveSeconds)
{
    environment->cameras.setReportsEnumeration(false);
    plugIPhone();
    model::AppModel &m = makeModel();
    expectTheCameraRollReadDirectly(m);
    EXPECT_GE(clock.now().time_since_epoch(), std::chrono::milliseconds(5000));
}

TEST_F(CameraRollTest, AnOldIOSReadsTheCameraRollDirectlyAtOnce)
{
    IPhoneSimulator::Options options;
    options.version = QStringLiteral("6.1.3");
    plugIPhone(options);
    environment->cameras.attach(camera());
    model::AppModel &m = started();
    EXPECT_EQ(m.phase(), Phase::connected());
    EXPECT_FALSE(std::dynamic_pointer_cast<apple::IOSBackend>(m.device())->imageCapture());
    EXPECT_TRUE(log.lines().contains("iOS 6.1.3: reading the camera roll directly"));
}

TEST_F(CameraRollTest, OnlyTheCameraOfThisPhoneServesItsCameraRoll)
{
    plugIPhone();
    sim::SimCameraConfig other;
    other.name = QStringLiteral("Someone else's iPhone");
    other.productID = 0x12A8;
    other.serialNumber = QStringLiteral("00008030001A2B3C4D5E6F70");
    environment->cameras.attach(sim::SimCamera::create(QString(), other));
    // The serial in another case is still this phone's.
    sim::SimCameraConfig own;
    own.serialNumber = QStringLiteral("00008110000a11c21e38801e");
    auto mine = camera(own);
    environment->cameras.attach(mine);
    model::AppModel &m = makeModel();
    m.start();
    ASSERT_TRUE(advanceUntil([&] { return bool(m.device()); }));
    const auto ios = std::dynamic_pointer_cast<apple::IOSBackend>(m.device());
    ASSERT_TRUE(ios && ios->imageCapture());
    EXPECT_EQ(ios->imageCapture()->camera(), mine);
}

TEST_F(CameraRollTest, AnotherPhonesCameraIsNeverTaken)
{
    plugIPhone();
    sim::SimCameraConfig other;
    other.productID = 0x12A8;
    other.serialNumber = QStringLiteral("00008030001A2B3C4D5E6F70");
    environment->cameras.attach(sim::SimCamera::create(roll.path(), other));
    expectTheCameraRollReadDirectly(makeModel());
}

TEST_F(CameraRollTest, ACameraThatGivesNoSerialMayBeThePhones)
{
    plugIPhone();
    sim::SimCameraConfig unnamed;
    unnamed.serialNumber.clear();
    environment->cameras.attach(sim::SimCamera::create(roll.path(), unnamed));
    model::AppModel &m = makeModel();
    m.start();
    ASSERT_TRUE(advanceUntil([&] { return bool(m.device()); }));
    const auto ios = std::dynamic_pointer_cast<apple::IOSBackend>(m.device());
    ASSERT_TRUE(ios && ios->imageCapture());
    EXPECT_TRUE(ios->imageCapture()->camera()->usbSerialNumber().isEmpty());
}

TEST_F(CameraRollTest, WithoutACameraServiceTheCameraRollIsReadAtOnce)
{
    environment->cameraBacking = false;
    plugIPhone();
    environment->cameras.attach(camera());
    model::AppModel &m = started();
    EXPECT_EQ(m.phase(), Phase::connected());
    EXPECT_FALSE(std::dynamic_pointer_cast<apple::IOSBackend>(m.device())->imageCapture());
    EXPECT_EQ(clock.now().time_since_epoch(), std::chrono::milliseconds(0));
    EXPECT_FALSE(log.lines().join('\n').contains("Image Capture"));
}

TEST_F(CameraRollTest, QuittingWhileWaitingForTheCameraEndsTheAttempt)
{
    plugIPhone();
    environment->cameras.attach(camera({.accessRestricted = true}));
    model::AppModel &m = makeModel();
    m.start();
    // The phone is open and the attempt waits on the clock, which stands still, for its camera.
    ASSERT_TRUE(testing_support::processUntil(
        [&] {
            return m.deviceName() == QStringLiteral("Simulated iPhone") && m.phase() == Phase::connecting();
        },
        30000));
    m.shutdown();
    EXPECT_TRUE(settle());
    EXPECT_FALSE(m.device());
}

// A locked iPhone refuses its camera roll: Photos & Videos says so instead of finding nothing, and
// once the phone is unlocked, Try Again brings the photos back.
TEST_F(CameraRollTest, PhotosOfALockedPhoneSayItIsLockedUntilTryAgainAfterUnlocking)
{
    plugLockedIPhoneWithOnePhoto();
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    ASSERT_TRUE(advanceUntil([&] { return m.isSettled() && m.mediaComplete(); }));
    EXPECT_EQ(m.location(), Location::media());
    EXPECT_TRUE(m.media().isEmpty());
    EXPECT_EQ(m.loadError(), "The iPhone is locked. Unlock it and try again.");

    iphone->setLock(IPhoneSimulator::Lock::unlocked);
    m.reload(); // "Try Again"
    ASSERT_TRUE(advanceUntil([&] { return m.isSettled() && m.mediaComplete(); }));
    EXPECT_EQ(m.loadError(), std::nullopt);
    EXPECT_EQ(m.media().size(), 1);
}

// The phone's own news that its lock switched brings the photos back, without Try Again; while
// it stays locked, the news of a lock does nothing.
TEST_F(CameraRollTest, PhotosOfALockedPhoneComeBackWhenThePhoneSaysItWasUnlocked)
{
    plugLockedIPhoneWithOnePhoto();
    model::AppModel &m = started();
    ASSERT_EQ(m.phase(), Phase::connected());
    ASSERT_TRUE(advanceUntil([&] { return m.isSettled() && m.mediaComplete(); }));
    ASSERT_EQ(m.loadError(), "The iPhone is locked. Unlock it and try again.");
    // The phone is asked to tell of its lock, and looked at once more in case it was unlocked
    // before it was asked.
    ASSERT_TRUE(advanceUntil([&] {
        return iphone->count(QStringLiteral("notification_proxy:ObserveNotification")) == 1 &&
               log.lines().contains(
                   QStringLiteral("Reading the photos and videos of a locked phone again")) &&
               m.isSettled() && m.mediaComplete();
    }));
    ASSERT_EQ(m.loadError(), "The iPhone is locked. Unlock it and try again.");

    iphone->setLock(IPhoneSimulator::Lock::unlocked);
    ASSERT_TRUE(advanceUntil([&] { return m.isSettled() && m.mediaComplete() && m.media().size() == 1; }));
    EXPECT_EQ(m.loadError(), std::nullopt);
    EXPECT_EQ(m.phase(), Phase::connected());

    // Locked again: the photos already shown stay, and the phone is not asked again.
    const int listings = iphone->count(QStringLiteral("afc:3"));
    iphone->setLock(IPhoneSimulator::Lock::locked);
    testing_support::processUntil([] { return false; }, 500);
    EXPECT_EQ(m.media().size(), 1);
    EXPECT_EQ(iphone->count(QStringLiteral("afc:3")), listings);
}
