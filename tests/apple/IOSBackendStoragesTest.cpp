/*
 * Checks the storages and folders the iOS backend shows for a simulated phone, and how it behaves
 * once closed, unanswered or locked. Storage 1 is the camera roll, 2 the device, and apps that
 * share files get ids from 100 up, so tests that list an app's files ask for the storages first.
 * Request counts kept by the simulator show what was really asked and what came from memory. The
 * last two tests use a second backend that reaches the camera roll through a camera backend
 * instead of AFC.
 */
#include "FakeUSBBus.h"
#include "IOSBackendFixture.h"
#include "SimCamera.h"
#include "apple/camera/AppleBackend.h"

#include <QDirIterator>

using apple::IOSBackend;
using device::StorageInfo;
using namespace apple_testing;
using testing_support::blockOn;

namespace {

// Joins id and name, as in "100 alpha", so that one comparison checks ids, names and order
// together.
QStringList storageNames(const QList<StorageInfo> &storages)
{
    QStringList names;
    for (const StorageInfo &storage : storages)
        names << QStringLiteral("%1 %2").arg(storage.id).arg(storage.name);
    return names;
}

// The properties of an app that shares its files. With UIFileSharingEnabled false, as for Quiet
// below, an app gets no storage.
QJsonObject sharing(const QString &bundleID, const QString &name)
{
    return {{"CFBundleIdentifier", bundleID}, {"CFBundleDisplayName", name}, {"UIFileSharingEnabled", true}};
}

} // namespace

TEST(IOSBackendIdentity, FindsItsUSBDeviceByTheSerialAndTakesItsSymbolFromTheClass)
{
    testing_support::IPhoneSimulator sim; // UDID 00008110-000A11C21E38801E
    testing_support::FakeUSBBus bus;
    // Just the third device fits: the first has the right vendor but another serial, the second
    // the right serial but another vendor. The USB serial is the UDID without its hyphen.
    bus.addDevice("1-1", 0x05AC, 0x1111, QByteArray("iPhone"), QByteArray("OTHERSERIAL"), {6});
    bus.addDevice("1-2", 0x18D1, 0x2222, QByteArray("Pixel"), QByteArray("00008110000A11C21E38801E"), {6});
    bus.addDevice("1-3", 0x05AC, 0x12A8, QByteArray("iPhone"), QByteArray("00008110000A11C21E38801E"), {6});

    // The symbol is chosen by an exact match: "ipad" in lower case falls back to "iphone", while
    // deviceClass() still gives the text as the device reported it.
    const struct
    {
        const char *deviceClass;
        const char *symbol;
    } cases[] = {{"iPad", "ipad"}, {"iPod", "ipodtouch"}, {"iPhone", "iphone"}, {"ipad", "iphone"}};
    for (const auto &c : cases) {
        sim.setValue("DeviceClass", QString::fromLatin1(c.deviceClass));
        const auto backend = IOSBackend::make(openDevice());
        EXPECT_EQ(backend->symbol(), c.symbol) << c.deviceClass;
        EXPECT_EQ(backend->deviceClass(), c.deviceClass);
        EXPECT_EQ(backend->name(), "Simulated iPhone");
        EXPECT_EQ(backend->version(), "17.4.1");
        EXPECT_EQ(backend->kind(), device::DeviceKind::apple);
        EXPECT_EQ(backend->vendorID(), 0x05AC);
        EXPECT_EQ(backend->productID(), 0x12A8);
        backend->close();
    }

    // With no device on the bus the phone still opens, and both USB ids stay 0.
    testing_support::FakeUSBBus empty;
    const auto unmatched = IOSBackend::make(openDevice());
    EXPECT_EQ(unmatched->vendorID(), 0);
    EXPECT_EQ(unmatched->productID(), 0);
    unmatched->close();
}

TEST_F(IOSBackendTest, ListsTheCameraRollTheDeviceAndItsAppsSortedByName)
{
    sim.addApp("com.example.zeta", sharing("com.example.zeta", "Zeta"));
    sim.addApp("com.example.quiet", {{"CFBundleIdentifier", "com.example.quiet"},
                                     {"CFBundleDisplayName", "Quiet"},
                                     {"UIFileSharingEnabled", false}});
    sim.addApp("com.example.alpha", sharing("com.example.alpha", "alpha"));

    const QList<StorageInfo> storages = wait(backend->storages());
    // Sorting ignores case, as "alpha" comes before "Zeta" although capitals precede small letters
    // in character codes. The ids follow the sorted order and not the order of installation: zeta
    // was added first but gets 101.
    EXPECT_EQ(storageNames(storages),
              QStringList({"1 Camera Roll", "2 iPhone Storage", "100 alpha", "101 Zeta"}));
    ASSERT_EQ(storages.size(), 4);
    EXPECT_EQ(storages[0].role, StorageInfo::Role::cameraRoll);
    EXPECT_EQ(storages[0].access, StorageInfo::Access::copyOnly);
    EXPECT_EQ(storages[0].capacity, 0u);
    EXPECT_EQ(storages[1].role, StorageInfo::Role::drive);
    EXPECT_EQ(storages[1].access, StorageInfo::Access::full);
    // The device's data partition: 110 GB, 50 GB free less what the media folder holds.
    qint64 media = 0;
    // Hidden files are counted too; leaving one out would make the expected free space too high.
    for (QDirIterator it(sim.mediaPath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();)
        media += QFileInfo(it.next()).size();
    EXPECT_EQ(storages[1].capacity, 110'000'000'000u);
    EXPECT_EQ(storages[1].free, 50'000'000'000u - quint64(media));
    for (const StorageInfo &app : storages.mid(2)) {
        EXPECT_EQ(app.role, StorageInfo::Role::app);
        EXPECT_EQ(app.access, StorageInfo::Access::full);
        EXPECT_EQ(app.capacity, 0u);
        EXPECT_FALSE(app.isRemovable);
    }
    EXPECT_TRUE(logText().contains("Apps sharing files: alpha, Zeta\n"));

    // The app list is read again only when it went stale; the device's space every time.
    wait(backend->storages());
    EXPECT_EQ(sim.count("installation_proxy:Browse"), 1);
    EXPECT_EQ(sim.count("afc:11"), 4);

    // An unreadable device-info answer shows no space.
    sim.setAFCError("device_info", 1);
    // A failed request for the space doesn't fail the whole list: wait would throw if it did.
    const QList<StorageInfo> blind = wait(backend->storages());
    EXPECT_EQ(blind[1].capacity, 0u);
    EXPECT_EQ(blind[1].free, 0u);
}

TEST_F(IOSBackendTest, AppsFoundAgainKeepTheirStorageIDs)
{
    // Marks the app list as stale, on the backend's worker, and reads the storages again. The
    // first two entries, camera roll and device, are cut off.
    const auto refresh = [&] {
        onWorker([b = backend] { b->forgetApps(); });
        return storageNames(wait(backend->storages())).mid(2);
    };
    sim.addApp("a", sharing("a", "A"));
    sim.addApp("b", sharing("b", "B"));
    EXPECT_EQ(refresh(), QStringList({"100 A", "101 B"}));

    // New apps take ids above every id held before.
    sim.removeApp("b");
    sim.addApp("c", sharing("c", "C"));
    // b's 101 is not reused here: it was still held before this reading, so the next id is 102.
    EXPECT_EQ(refresh(), QStringList({"100 A", "102 C"}));

    // An app missing from one reading loses its id; an id given up can be handed out again.
    sim.removeApp("c");
    EXPECT_EQ(refresh(), QStringList({"100 A"}));
    sim.addApp("c", sharing("c", "C"));
    // After the last reading just 100 was held, so c returns as 101 and not with its earlier 102.
    EXPECT_EQ(refresh(), QStringList({"100 A", "101 C"}));

    // Storages follow the names, whatever their ids.
    sim.addApp("zero", sharing("zero", "0 Zero"));
    EXPECT_EQ(refresh(), QStringList({"102 0 Zero", "100 A", "101 C"}));

    // A list that cannot be read leaves the apps as they were and stays stale.
    sim.refuseService("com.apple.mobile.installation_proxy", "ServiceProhibited");
    EXPECT_EQ(refresh(), QStringList({"102 0 Zero", "100 A", "101 C"}));
    // Counted after the failed reading, so a rise can come just from the next storages() call,
    // which tries again without another forgetApps().
    const int browsed = sim.count("lockdown:StartService");
    wait(backend->storages());
    EXPECT_GT(sim.count("lockdown:StartService"), browsed);
    EXPECT_TRUE(logText().contains("Couldn't list apps: Couldn't read the list of apps on the iPhone.\n"));

    // Storages that are neither the device's nor a known app's.
    EXPECT_EQ(outcome(backend->list(103, device::rootFolderID)), "That app is no longer on the iPhone.");
    EXPECT_EQ(outcome(backend->list(3, device::rootFolderID)), "That app is no longer on the iPhone.");
}

TEST_F(IOSBackendTest, ListsFoldersWithLastingIDsAndWithoutTheDevicesOwnFolders)
{
    // The hidden names match by case and in full: "dcim" stays visible while "DCIM" doesn't, and
    // "com.appleexample" stays because it lacks the dot after "com.apple".
    for (const char *folder : {"DCIM/100APPLE", "PhotoData", "com.apple.mobile.example", "Books/Photos",
                               "dcim", "com.appleexample", "PublicStaging", "iTunes_Control"})
        QDir().mkpath(media("/") + folder);
    put("/Books/story.txt", "once upon a time");
    put("/DCIM/100APPLE/IMG_0001.JPG", "photo");
    // Symbolic links are left out of listings, at the root as well as inside a folder: neither
    // name turns up below.
    ASSERT_TRUE(QFile::link(media("/Books"), media("/link")));
    ASSERT_TRUE(QFile::link(media("/Books/story.txt"), media("/Books/story link.txt")));
    const QString container = sim.addApp("com.example.reader", sharing("com.example.reader", "Reader"));
    QDir().mkpath(container + "/Documents/Photos");
    // Gives the reader app its storage id, 100, which the listings below rely on.
    wait(backend->storages());

    const QList<device::RemoteItem> root = list(2);
    EXPECT_EQ(names(root), QStringList({"Books", "com.appleexample", "dcim"}));
    for (const device::RemoteItem &item : root) {
        EXPECT_EQ(item.storageID, 2u);
        EXPECT_EQ(item.parentID, device::rootFolderID);
        EXPECT_GE(item.id, IOSBackend::firstItemID);
        EXPECT_TRUE(item.isFolder);
    }
    // A second listing must give equal items, so that an id kept from the first, like that of
    // Books below, still works.
    EXPECT_EQ(list(2), root);

    const device::RemoteItem books = named(root, "Books");
    const QList<device::RemoteItem> inBooks = list(2, books.id);
    EXPECT_EQ(names(inBooks), QStringList({"Photos", "story.txt"}));
    EXPECT_EQ(named(inBooks, "story.txt").parentID, books.id);
    EXPECT_EQ(named(inBooks, "story.txt").size, 16u);
    EXPECT_EQ(named(inBooks, "story.txt").kind, "Plain text document");

    // The camera roll over AFC is /DCIM; each storage gives the same path its own id.
    const QList<device::RemoteItem> roll = list(1);
    EXPECT_EQ(names(roll), QStringList({"100APPLE"}));
    const QList<device::RemoteItem> photos = list(1, roll[0].id);
    EXPECT_EQ(names(photos), QStringList({"IMG_0001.JPG"}));
    EXPECT_EQ(photos[0].mediaKind, device::MediaKind::photo);
    EXPECT_EQ(names(list(100)), QStringList({"Photos"}));

    // A folder id is good only in the storage that listed it.
    EXPECT_EQ(outcome(backend->list(100, books.id)), "That folder is no longer on the iPhone.");
    EXPECT_EQ(outcome(backend->list(2, 4000000)), "That folder is no longer on the iPhone.");
    // A file's id is known to this storage, so the call fails with a numbered error and not with
    // the text for a missing folder.
    EXPECT_EQ(outcome(backend->list(2, named(inBooks, "story.txt").id)),
              "The iPhone couldn't do this (error 4).");
}

TEST_F(IOSBackendTest, ClosingTwiceIsHarmlessAndEndsEveryOperation)
{
    put("/a.jpg", "a");
    // Taken while the phone is open, so that the later download and thumbnail calls fail because
    // of the closing and not for want of a real item.
    const device::RemoteItem a = list(2)[0];
    backend->close();
    // TearDown closes the same backend a third time.
    backend->close();
    EXPECT_TRUE(backend->imageCapture() == nullptr);
    EXPECT_EQ(outcome(backend->storages()), "disconnected");
    EXPECT_EQ(outcome(backend->list(2, device::rootFolderID)), "disconnected");
    EXPECT_EQ(outcome(backend->download(a, local.filePath("a.jpg"), {})), "disconnected");
    EXPECT_EQ(outcome(backend->thumbnail(a)), "disconnected");
}

// A phone that fell silent past the limit counts as gone, whichever of its conversations it left
// unanswered: that call and every later one fail as after an unplug, even once it answers again,
// so that the app drops it and opens it afresh.
TEST_F(IOSBackendTest, APhoneThatFellSilentIsLostToEveryLaterCall)
{
    put("/a.jpg", "a");
    sim.addApp("com.example.notes", sharing("com.example.notes", "Notes"));
    struct Case
    {
        const char *name;
        const char *op; // the AFC operation left unanswered
        std::function<QString(quint32 app)> call;
    };
    // The calls capture by reference and so use whichever backend is open when they run, not the
    // one the fixture started with.
    const Case cases[] = {
        {"a listing of an app's files", "read_dir",
         [&](quint32 app) { return outcome(backend->list(app, device::rootFolderID)); }},
        {"the free space", "device_info", [&](quint32) { return outcome(backend->storages()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new opening, as the one before it is lost for good.
        backend->close();
        backend = IOSBackend::make(openDevice());
        const QList<StorageInfo> storages = blockOn(backend->storages());
        ASSERT_EQ(storageNames(storages).last(), "100 Notes");
        // Silenced just now because the storages() call above needs its own answers, the device's
        // space among them.
        sim.shapeAFCAnswers(c.op, "silent");
        EXPECT_EQ(c.call(100), "disconnected");
        // The phone answers again from here on, so the failures below show that the backend
        // remembers the loss.
        sim.shapeAFCAnswers(c.op, {});
        EXPECT_EQ(outcome(backend->list(2, device::rootFolderID)), "disconnected");
        EXPECT_EQ(outcome(backend->storages()), "disconnected");
        EXPECT_EQ(outcome(backend->list(100, device::rootFolderID)), "disconnected");
    }
    backend->close();
    backend = IOSBackend::make(openDevice());
    EXPECT_EQ(names(list(2)), QStringList{"a.jpg"}) << "a new opening reaches the phone";
}

// The camera roll through the camera-roll backend of the same device.
struct IOSBackendCameraTest : IOSBackendTest
{
    // The camera's files live in a folder of their own, apart from the simulator's media folder.
    // Members are destroyed in reverse order, so the folder outlasts the camera that was created
    // on it.
    QTemporaryDir roll;
    std::shared_ptr<sim::SimCamera> camera;
    std::shared_ptr<IOSBackend> withCamera;

    // The photo is written before the camera is created on its folder. The base fixture's backend
    // stays open beside withCamera, on the same simulated phone.
    void SetUp() override
    {
        QDir(roll.path()).mkpath("DCIM/100APPLE");
        writeFile(roll.filePath("DCIM/100APPLE/IMG_0001.JPG"), "camera photo");
        camera = sim::SimCamera::create(roll.path());
        withCamera = IOSBackend::make(openDevice(), blockOn(apple::AppleBackend::open(camera)));
        testing_support::drainEvents();
    }

    // Closes withCamera and runs the pending events while the camera still exists, then lets the
    // base fixture close its own backend.
    void TearDown() override
    {
        withCamera->close();
        testing_support::drainEvents();
        IOSBackendTest::TearDown();
    }
};

TEST_F(IOSBackendCameraTest, ServesTheCameraRollThroughTheCameraBackend)
{
    const QList<StorageInfo> storages = wait(withCamera->storages());
    ASSERT_EQ(storageNames(storages), QStringList({"1 Camera Roll", "2 iPhone Storage"}));
    EXPECT_EQ(storages[0].access, StorageInfo::Access::copyAndDelete);

    const QList<device::RemoteItem> top = wait(withCamera->list(1, device::rootFolderID));
    // Through the camera the root shows DCIM itself, one level above what AFC gives, hence the two
    // further listings to reach the photo.
    ASSERT_EQ(names(top), QStringList({"DCIM"}));
    // Camera items have ids below firstItemID and items read over AFC start there, so the two
    // ranges don't overlap.
    EXPECT_LT(top[0].id, IOSBackend::firstItemID);
    const device::RemoteItem folder = wait(withCamera->list(1, top[0].id))[0];
    const device::RemoteItem photo = wait(withCamera->list(1, folder.id))[0];
    EXPECT_EQ(photo.name, "IMG_0001.JPG");
    // The camera layer names its files itself: its items are copied by name, not into open files.
    EXPECT_FALSE(withCamera->writesIntoFiles(photo));
    wait(withCamera->download(photo, local.filePath("copy.jpg"), {}));
    EXPECT_EQ(readFile(local.filePath("copy.jpg")), "camera photo");

    // Adding to the camera roll is refused before the device is asked anything.
    writeFile(local.filePath("new.jpg"), "new");
    // The sum is taken before the refused calls and compared after them; one such request sent to
    // the phone would raise it.
    const int afcBefore = sim.count("afc:13") + sim.count("afc:9") + sim.count("afc:24");
    const QString refusal =
        "Photos can't be added to the iPhone's camera roll from a computer. Copy them into "
        "an app or iPhone Storage instead.";
    EXPECT_EQ(
        outcome(withCamera->upload(local.filePath("new.jpg"), "new.jpg", 3, 1, device::rootFolderID, {})),
        refusal);
    EXPECT_EQ(outcome(withCamera->createFolder("New", 1, device::rootFolderID)), refusal);
    EXPECT_EQ(outcome(withCamera->rename(photo, "other.jpg")), refusal);
    EXPECT_EQ(sim.count("afc:13") + sim.count("afc:9") + sim.count("afc:24"), afcBefore);

    // Deleting is allowed where adding and renaming are not, and reaches the camera as a single
    // request.
    wait(withCamera->delete_(photo));
    EXPECT_EQ(camera->deleteRequests(), 1);

    // Closing lets the camera go too.
    withCamera->close();
    // Pending events run and the camera is synced before its delegate is checked, so that the
    // result doesn't depend on how far the closing has got.
    testing_support::drainEvents();
    camera->sync();
    EXPECT_TRUE(camera->delegateCleared());
    EXPECT_EQ(outcome(withCamera->storages()), "disconnected");
}

TEST_F(IOSBackendCameraTest, ALockedDeviceShowsNoStorageWithoutAskingIt)
{
    camera->setAccessRestricted(true);
    camera->sync();
    // The space requests are compared with an earlier count, which allows for some made during
    // opening. Apps must not have been read at all, so that count is compared with 0.
    const int before = sim.count("afc:11");
    // A locked device gives an empty list and not an error, which wait would throw.
    EXPECT_TRUE(wait(withCamera->storages()).isEmpty());
    EXPECT_EQ(sim.count("afc:11"), before);
    EXPECT_EQ(sim.count("installation_proxy:Browse"), 0);
}
