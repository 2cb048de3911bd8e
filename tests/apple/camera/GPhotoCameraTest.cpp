// The camera-device layer through the real libgphoto2 and its PTP driver, against the simulated
// iPhone camera that the fake libusb serves to libgphoto2's USB port driver.

#include "apple/camera/GPhotoCamera.h"

#include "FakeUSBBus.h"
#include "IPhoneCamera.h"
#include "LogMark.h"
#include "PhotoFixtures.h"
#include "TestFiles.h"
#include "TestLoop.h"
#include "apple/camera/AppleBackend.h"
#include "apple/camera/AppleDeviceBrowser.h"
#include "apple/camera/GPhotoDeviceBrowser.h"
#include "device/DeviceError.h"
#include "device/DeviceWorker.h"
#include "device/ErrorText.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <list>

using apple::AppleBackend;
using device::DeviceError;
using device::RemoteItem;
using testing_support::blockOn;
using testing_support::processUntil;

namespace {

// Runs sessions against simulated iPhones that serve a temporary camera roll. A test writes files
// into the roll, plugs a phone in, makes a camera for it and opens a backend. Sessions opened
// through open() are closed in TearDown, before the members go, so no session outlives the phone
// or the folder it reads.
class GPhotoTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, because the variables have to be in place when
    // libgphoto2 looks for its drivers.
    static void SetUpTestSuite()
    {
        // libgphoto2 loads only the PTP driver and the USB port driver, from folders of this build.
        qputenv("CAMLIBS", TOVARINDO_GPHOTO_CAMLIBS);
        qputenv("IOLIBS", TOVARINDO_GPHOTO_IOLIBS);
    }

    void SetUp() override { ASSERT_TRUE(roll.isValid() && downloads.isValid()); }

    void TearDown() override { closeAll(); }

    // Closes the sessions and waits until the worker has let go of the devices.
    void closeAll()
    {
        for (const auto &backend : opened)
            backend->close();
        testing_support::drainEvents();
        // Dropping the fixture's references comes after close() and the drained events, so pending
        // work still finds its backend.
        opened.clear();
        // Closing goes on in the worker shared by the cameras. An empty job waited for here, for
        // ten seconds at most, shows that the work queued before it is done; without it the next
        // phone could meet a worker still busy with the last one.
        apple::GPhotoCamera::worker().runAndWait(std::chrono::seconds(10), [] {});
    }

    void write(const QString &path, const QByteArray &bytes) const
    {
        // Makes the folders first, since opening a file does not create them: for
        // "DCIM/100APPLE/IMG_0001.JPG" that is "DCIM/100APPLE" inside the roll.
        QDir(roll.path()).mkpath(QFileInfo(path).path());
        testing_support::writeFile(roll.filePath(path), bytes);
    }

    // The camera roll of an iPhone: two DCIM folders of a JPEG photo, a HEIC photo and a video.
    void writeRoll() const
    {
        // The only real picture of the roll: its pixels serve the thumbnail test, and its EXIF
        // block the media source test.
        write(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"),
              photo_fixtures::jpegWithExif(photo_fixtures::filled(640, 480),
                                           photo_fixtures::exifBlock("iPhone 15 Pro", 1, QByteArray())));
        write(QStringLiteral("DCIM/100APPLE/IMG_0002.HEIC"), QByteArray(5000, 'h'));
        // Three megabytes and 17 bytes, 3145745 in all, so that a copy made in megabyte pieces
        // ends with a short fourth one.
        write(QStringLiteral("DCIM/101APPLE/IMG_0003.MOV"), QByteArray(3 * 1024 * 1024 + 17, 'm'));
    }

    std::shared_ptr<apple::GPhotoCamera> cameraFor(const sim::IPhoneCamera &phone) const
    {
        // Describes the phone as the USB watcher would, but without a browser. The address at the
        // end is what leads libgphoto2 to this very phone among those plugged in.
        return apple::GPhotoCamera::make(
            {QStringLiteral("iPhone"), sim::IPhoneCamera::vendorId, phone.identity().productId,
             QString::fromStdString(phone.identity().serial), 1, phone.address()});
    }

    std::shared_ptr<AppleBackend> open(const std::shared_ptr<apple::CameraDevice> &camera)
    {
        auto backend = blockOn(AppleBackend::open(camera));
        // Remembered so that closeAll() can close it, even when a failed assertion ends the test
        // early.
        opened.push_back(backend);
        return backend;
    }

    // The items of the folder at `path` ("DCIM/100APPLE"), listed folder by folder.
    QList<RemoteItem> listPath(AppleBackend &backend, const QString &path)
    {
        quint32 parent = device::rootFolderID;
        // Each part is looked up by name in its parent's listing, and its id becomes the next
        // parent. "DCIM/100APPLE" takes three listings: the root, DCIM, then 100APPLE. An empty
        // path lists the root itself.
        for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            const QList<RemoteItem> items = blockOn(backend.list(1, parent));
            const auto found = std::find_if(items.cbegin(), items.cend(),
                                            [&part](const RemoteItem &item) { return item.name == part; });
            // A missing folder gives an empty list, just as an empty folder would, so callers have
            // to check the names or the count.
            if (found == items.cend())
                return {};
            parent = found->id;
        }
        return blockOn(backend.list(1, parent));
    }

    static QStringList namesOf(const QList<RemoteItem> &items)
    {
        QStringList names;
        for (const RemoteItem &item : items)
            names.append(item.name);
        return names;
    }

    // A simulated iPhone serving the roll, plugged in until the sessions are closed.
    sim::IPhoneCamera &plug(sim::IPhoneCamera::Identity identity = {})
    {
        // The reference stays valid when further phones are added, because a std::list does not
        // move its elements.
        return phones.emplace_back(roll.path().toStdString(), std::move(identity));
    }

    QTemporaryDir roll;
    QTemporaryDir downloads;
    // Declared after the roll, so the phones are destroyed before the folder they serve is
    // removed.
    std::list<sim::IPhoneCamera> phones;
    std::vector<std::shared_ptr<AppleBackend>> opened;
};

// Waits for `call` to fail and gives its error's text.
template <class T>
QString failureOf(runtime::Task<T> task)
{
    // Whatever is thrown is turned into text the way the application does it. A task that succeeds
    // gives a text of its own, so a missing failure shows up in the comparison instead of passing
    // unnoticed.
    try {
        blockOn(std::move(task));
    } catch (...) {
        return device::localizedDescription(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

} // namespace

TEST_F(GPhotoTest, BrowserFindsApplePhonesAsTheUSBWatcherSeesThemComeAndGo)
{
    sim::IPhoneCamera &phone = plug();
    testing_support::FakeUSBBus bus;
    // Adds the USB entry of a device. The busnum and devnum files tie it to the simulated phone at
    // that address. Every entry gets the product name "iPhone", whatever its maker, so the vendor
    // number alone tells the Pixel from an Apple device.
    auto addDevice = [&bus](const QString &name, int vendor, int address, const QByteArray &serial) {
        bus.addDevice(name, vendor, 0x12A8, "iPhone", serial, {6, 255});
        bus.write(name + QStringLiteral("/busnum"), "1\n");
        bus.write(name + QStringLiteral("/devnum"), QByteArray::number(address) + '\n');
    };
    addDevice(QStringLiteral("1-2"), 0x05AC, phone.address(), "00008110000A11C21E38801E");
    addDevice(QStringLiteral("1-3"), 0x18D1, 99, "PIXEL"); // another maker's still-image device

    apple::AppleDeviceBrowser browser(
        [&bus] { return std::make_unique<apple::GPhotoDeviceBrowser>(bus.socketOpener()); });
    EXPECT_TRUE(browser.hasSystemBacking());
    int changes = 0;
    browser.onChange = [&changes] { ++changes; };
    browser.setBrowsing(true);
    // No hotplug notice has been sent yet: the first phone is found among the devices present when
    // browsing starts. The result arrives later through the event loop, so the test turns the loop
    // until the count is reached.
    ASSERT_TRUE(processUntil([&] { return changes == 1; }));
    ASSERT_EQ(browser.devices().size(), 1);
    const auto camera = browser.devices().first();
    EXPECT_EQ(camera->name(), QStringLiteral("iPhone"));
    EXPECT_EQ(camera->usbVendorID(), 0x05AC);
    EXPECT_EQ(camera->usbProductID(), 0x12A8);
    EXPECT_EQ(camera->usbSerialNumber(), QStringLiteral("00008110000A11C21E38801E"));

    // A second iPhone plugged in, then the first one pulled out.
    sim::IPhoneCamera &second = plug({.productId = 0x12AB, .model = "iPad", .serial = "ABC"});
    // The entry has to exist before the notice is sent, since the notice names only "1-4" and the
    // details are read from the entry.
    addDevice(QStringLiteral("1-4"), 0x05AC, second.address(), "ABC");
    bus.send(testing_support::FakeUSBBus::uevent("add", "1-4"));
    ASSERT_TRUE(processUntil([&] { return changes == 2; }));
    // For the same reason the entry goes first here. Two arrivals and one removal make three
    // changes, and the Pixel added none.
    bus.removeDevice(QStringLiteral("1-2"));
    bus.send(testing_support::FakeUSBBus::uevent("remove", "1-2"));
    ASSERT_TRUE(processUntil([&] { return changes == 3; }));
    ASSERT_EQ(browser.devices().size(), 1);
    EXPECT_EQ(browser.devices().first()->usbSerialNumber(), QStringLiteral("ABC"));

    // The opened session of the camera that is left reads through libgphoto2.
    auto backend = open(browser.devices().first());
    EXPECT_EQ(backend->symbol(), QStringLiteral("iphone"));
    blockOn(backend->waitUntilReady());
}

TEST_F(GPhotoTest, CataloguesTheCameraRollAndListsItWithSizesAndDates)
{
    writeRoll();
    // Given in local time, as a file's date is usually seen; the listing is compared in UTC
    // further down.
    const QDateTime taken(QDate(2024, 5, 17), QTime(9, 30), Qt::LocalTime);
    {
        QFile photo(roll.filePath(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG")));
        // ReadWrite keeps the contents, whereas WriteOnly alone would cut the picture to nothing.
        // The block closes the file before the phone serves it.
        ASSERT_TRUE(photo.open(QIODevice::ReadWrite));
        ASSERT_TRUE(photo.setFileTime(taken, QFileDevice::FileModificationTime));
    }
    sim::IPhoneCamera &phone = plug();
    const auto camera = cameraFor(phone);
    auto backend = open(camera);
    // Opening may return before the catalogue is complete; only after this wait is 100 percent
    // certain.
    blockOn(backend->waitUntilReady());
    EXPECT_EQ(camera->contentCatalogPercentCompleted(), 100);
    EXPECT_FALSE(camera->isAccessRestrictedAppleDevice());
    EXPECT_TRUE(camera->hasOpenSession());

    const auto storages = blockOn(backend->storages());
    ASSERT_EQ(storages.size(), 1);
    EXPECT_EQ(storages.first().name, QStringLiteral("Camera Roll"));

    EXPECT_EQ(namesOf(blockOn(backend->list(1, device::rootFolderID))), QStringList{QStringLiteral("DCIM")});
    EXPECT_EQ(namesOf(listPath(*backend, QStringLiteral("DCIM"))),
              (QStringList{QStringLiteral("100APPLE"), QStringLiteral("101APPLE")}));
    const QList<RemoteItem> photos = listPath(*backend, QStringLiteral("DCIM/100APPLE"));
    ASSERT_EQ(namesOf(photos),
              (QStringList{QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.HEIC")}));
    EXPECT_FALSE(photos[0].isFolder);
    EXPECT_EQ(photos[0].size,
              quint64(QFileInfo(roll.filePath(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"))).size()));
    EXPECT_EQ(photos[1].size, 5000u);
    ASSERT_TRUE(photos[0].modified.has_value());
    EXPECT_EQ(*photos[0].modified, taken.toUTC());
    const QList<RemoteItem> videos = listPath(*backend, QStringLiteral("DCIM/101APPLE"));
    ASSERT_EQ(namesOf(videos), QStringList{QStringLiteral("IMG_0003.MOV")});
    EXPECT_EQ(videos[0].size, quint64(3 * 1024 * 1024 + 17));

    // The media source comes from the photo's EXIF block.
    EXPECT_EQ(blockOn(backend->source(photos[0])), device::MediaSource::camera);
    // The 5000 filler bytes hold no EXIF block that names a camera, so this photo counts as saved.
    EXPECT_EQ(blockOn(backend->source(photos[1])), device::MediaSource::saved);

    // A second session on the same device catalogues it afresh.
    closeAll();
    EXPECT_FALSE(camera->hasOpenSession());
    // The same camera object is used for both sessions, so closing must leave it fit to be opened
    // again.
    auto again = open(camera);
    EXPECT_EQ(namesOf(listPath(*again, QStringLiteral("DCIM/101APPLE"))),
              QStringList{QStringLiteral("IMG_0003.MOV")});
}

TEST_F(GPhotoTest, DownloadsInPiecesWithProgressAndStopsWhenAsked)
{
    writeRoll();
    sim::IPhoneCamera &phone = plug();
    auto backend = open(cameraFor(phone));
    const QList<RemoteItem> videos = listPath(*backend, QStringLiteral("DCIM/101APPLE"));
    ASSERT_EQ(namesOf(videos), QStringList{QStringLiteral("IMG_0003.MOV")});
    const RemoteItem video = videos.first();

    const QString target = downloads.filePath(QStringLiteral("copy.mov"));
    // A file is already there, so the download also has to replace it rather than add to it or
    // fail.
    testing_support::writeFile(target, "an older copy");
    std::vector<std::pair<quint64, quint64>> reports;
    // Progress may be reported from the worker's thread, hence the lock. The reports are read only
    // after blockOn() has returned, when no more can come.
    std::mutex mutex;
    auto record = [&](quint64 done, quint64 total) {
        std::lock_guard lock(mutex);
        reports.emplace_back(done, total);
        return true;
    };
    blockOn(backend->download(video, target, record));
    EXPECT_EQ(testing_support::readFile(target),
              testing_support::readFile(roll.filePath("DCIM/101APPLE/IMG_0003.MOV")));
    ASSERT_GE(reports.size(), 4u); // one per megabyte read
    EXPECT_EQ(reports.back(), std::make_pair(video.size, video.size));
    // Each report must go beyond the one before, so a piece told twice, the last one included,
    // would fail here.
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GT(reports[i].first, reports[i - 1].first);

    // Stopped after the first piece: cancelled, nothing left behind, the old file untouched.
    const QString second = downloads.filePath(QStringLiteral("second.mov"));
    auto stop = [](quint64, quint64) { return false; };
    // The expected text is taken from the error itself, so the test does not depend on its
    // wording.
    EXPECT_EQ(failureOf(backend->download(video, second, stop)),
              device::localizedDescription(std::make_exception_ptr(DeviceError::cancelled())));
    // Hidden files are listed too, so a partial file left under a dotted name would be noticed.
    EXPECT_EQ(QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("copy.mov")});
}

TEST_F(GPhotoTest, ThumbnailsComeFromTheDeviceNoLargerThanAsked)
{
    writeRoll();
    sim::IPhoneCamera &phone = plug();
    auto backend = open(cameraFor(phone));
    const QList<RemoteItem> photos = listPath(*backend, QStringLiteral("DCIM/100APPLE"));
    ASSERT_EQ(photos.size(), 2);
    const std::optional<QByteArray> thumbnail = blockOn(backend->thumbnail(photos[0]));
    ASSERT_TRUE(thumbnail.has_value());
    // Half of 640 by 480 in both directions, so the proportions are kept.
    EXPECT_EQ(photo_fixtures::thumbnailSize(thumbnail), QSize(320, 240));
    // The device gives a HEIC photo a JPEG thumbnail, as small as its own are; a folder has none.
    EXPECT_EQ(photo_fixtures::thumbnailSize(blockOn(backend->thumbnail(photos[1]))), QSize(160, 120));
    EXPECT_FALSE(
        blockOn(backend->thumbnail(blockOn(backend->list(1, device::rootFolderID)).first())).has_value());
}

TEST_F(GPhotoTest, DeletesWhereTheDeviceAllowsItAndForgetsWhatWentAway)
{
    writeRoll();
    // One row for a phone that allows deleting and one that refuses. The failure text is compared
    // only for the second.
    const struct
    {
        bool deletable;
        QString failure;
    } cases[] = {
        {true, QString()},
        {false, QStringLiteral("This device doesn't allow deleting from a computer.")},
    };
    for (const auto &c : cases) {
        // Written anew in each round, because the first round deletes it.
        write(QStringLiteral("DCIM/100APPLE/IMG_0009.JPG"), "photo");
        // Each round plugs in a phone of its own, and its permission is set before the session
        // opens.
        sim::IPhoneCamera &phone = plug();
        phone.setDeletable(c.deletable);
        auto backend = open(cameraFor(phone));
        const QList<RemoteItem> photos = listPath(*backend, QStringLiteral("DCIM/100APPLE"));
        const auto doomed = std::find_if(photos.cbegin(), photos.cend(),
                                         [](const RemoteItem &item) { return item.name == "IMG_0009.JPG"; });
        ASSERT_NE(doomed, photos.cend());
        if (c.deletable) {
            blockOn(backend->delete_(*doomed));
            EXPECT_FALSE(QFileInfo::exists(roll.filePath(QStringLiteral("DCIM/100APPLE/IMG_0009.JPG"))));
            // The item left the listing and its id: deleting it again asks nothing of the device.
            ASSERT_TRUE(processUntil([&] {
                return !namesOf(listPath(*backend, QStringLiteral("DCIM/100APPLE"))).contains("IMG_0009.JPG");
            }));
            // The phone counts the requests it receives. An unchanged count shows that the second
            // deletion, which succeeds, was settled without the device.
            const std::size_t asked = phone.transactionCount();
            blockOn(backend->delete_(*doomed));
            EXPECT_EQ(phone.transactionCount(), asked);
        } else {
            EXPECT_EQ(failureOf(backend->delete_(*doomed)), c.failure);
            // A refusal must be more than a message: the photo is still on the phone.
            EXPECT_TRUE(QFileInfo::exists(roll.filePath(QStringLiteral("DCIM/100APPLE/IMG_0009.JPG"))));
        }
        // Ends this round's session before the next phone is plugged in.
        closeAll();
    }
}

TEST_F(GPhotoTest, ALockedDeviceIsRestrictedUntilItOpensItsStorage)
{
    writeRoll();
    sim::IPhoneCamera &phone = plug();
    phone.setLocked(true);
    const auto camera = cameraFor(phone);
    // Set before the session opens, so that the line about the locked device falls within its
    // range.
    testing_support::LogMark log;
    // Opening succeeds although the phone is locked: the session exists, but it has no storage and
    // never reports itself ready until the phone is unlocked.
    auto backend = open(camera);
    EXPECT_TRUE(camera->isAccessRestrictedAppleDevice());
    EXPECT_TRUE(blockOn(backend->storages()).isEmpty());
    EXPECT_LT(camera->contentCatalogPercentCompleted(), 100);
    EXPECT_FALSE(backend->isReady());

    phone.setLocked(false);
    // The same session recovers by itself: nothing is reopened, and the wait ends once the storage
    // can be read.
    blockOn(backend->waitUntilReady());
    EXPECT_FALSE(camera->isAccessRestrictedAppleDevice());
    EXPECT_EQ(blockOn(backend->storages()).size(), 1);
    EXPECT_EQ(namesOf(listPath(*backend, QStringLiteral("DCIM/100APPLE"))).size(), 2);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Apple device locked")));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Apple device unlocked")));
}

TEST_F(GPhotoTest, ASessionThatCannotReachTheDeviceFails)
{
    plug();
    // No phone sits at address 250, while one is plugged in elsewhere, so the session must fail
    // rather than fall back on the phone that is there.
    auto camera = apple::GPhotoCamera::make({QStringLiteral("iPhone"), 0x05AC, 0x12A8, QString(), 1, 250});
    EXPECT_EQ(failureOf(AppleBackend::open(camera)), QStringLiteral("The device's photos can't be reached."));
    EXPECT_FALSE(camera->hasOpenSession());
}
