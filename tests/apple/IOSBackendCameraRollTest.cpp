// The iPhone backend serving its camera roll through the camera-device layer backed by the real
// libgphoto2, against a simulated iPhone (its file services) and the simulated camera of the same
// phone (its still-image interface).
#include "IOSBackendFixture.h"
#include "IPhoneCamera.h"
#include "apple/camera/AppleBackend.h"
#include "apple/camera/GPhotoCamera.h"
#include "device/DeviceWorker.h"

using apple::IOSBackend;
using namespace apple_testing;

namespace {

// Runs the iPhone backend with a second, camera-based route to the camera roll. Setup fills a
// temporary directory with one photo and one video, hands it to a simulated camera, and joins a
// backend opened on that camera to the fixture's device. The test then lists, downloads and
// deletes through `withCamera`, and checks the results on disk.
struct IOSBackendGPhotoTest : IOSBackendTest
{
    static void SetUpTestSuite()
    {
        // libgphoto2 looks up its camera and port drivers through these variables, so they are set
        // before any test opens a camera.
        qputenv("CAMLIBS", TOVARINDO_GPHOTO_CAMLIBS);
        qputenv("IOLIBS", TOVARINDO_GPHOTO_IOLIBS);
    }

    void SetUp() override
    {
        QDir(roll.path()).mkpath("DCIM/100APPLE");
        writeFile(roll.filePath("DCIM/100APPLE/IMG_0001.JPG"), "camera photo");
        writeFile(roll.filePath("DCIM/100APPLE/IMG_0002.MOV"), "camera video");
        phone.emplace(roll.path().toStdString());
        // The serial and address come from the simulated phone itself, so it has to exist first.
        camera = apple::GPhotoCamera::make({QStringLiteral("iPhone"), sim::IPhoneCamera::vendorId, 0x12A8,
                                            QString::fromStdString(phone->identity().serial), 1,
                                            phone->address()});
        withCamera = IOSBackend::make(openDevice(), wait(apple::AppleBackend::open(camera)));
    }

    void TearDown() override
    {
        withCamera->close();
        testing_support::drainEvents();
        // The camera's session ends before the simulated device goes.
        apple::GPhotoCamera::worker().runAndWait(std::chrono::seconds(10), [] {});
        IOSBackendTest::TearDown();
    }

    // Members are destroyed in reverse order, so the backend and camera references go before the
    // phone, and the phone before the directory it serves.
    QTemporaryDir roll;
    std::optional<sim::IPhoneCamera> phone;
    std::shared_ptr<apple::GPhotoCamera> camera;
    std::shared_ptr<IOSBackend> withCamera;
};

} // namespace

TEST_F(IOSBackendGPhotoTest, ServesTheCameraRollThroughLibgphoto2DeletesIncluded)
{
    const QList<device::StorageInfo> storages = wait(withCamera->storages());
    ASSERT_FALSE(storages.isEmpty());
    EXPECT_EQ(storages[0].id, 1u);
    EXPECT_EQ(storages[0].name, "Camera Roll");

    const device::RemoteItem dcim = named(wait(withCamera->list(1, device::rootFolderID)), "DCIM");
    const device::RemoteItem folder = named(wait(withCamera->list(1, dcim.id)), "100APPLE");
    const QList<device::RemoteItem> items = wait(withCamera->list(1, folder.id));
    const device::RemoteItem photo = named(items, "IMG_0001.JPG");
    // "camera photo" is 12 bytes long.
    EXPECT_EQ(photo.size, 12u);
    wait(withCamera->download(photo, local.filePath("copy.jpg"), {}));
    EXPECT_EQ(readFile(local.filePath("copy.jpg")), "camera photo");

    // Over AFC alone the backend refuses this deletion; with the camera attached it succeeds.
    wait(withCamera->delete_(named(items, "IMG_0002.MOV")));
    EXPECT_FALSE(QFileInfo::exists(roll.filePath("DCIM/100APPLE/IMG_0002.MOV")));
    // The listing may trail the deletion, so it is repeated until only the photo remains.
    EXPECT_TRUE(
        testing_support::processUntil([&] { return wait(withCamera->list(1, folder.id)).size() == 1; }));
}
