/*
 * Drives an opened AppleBackend through listing, download, thumbnail, source and delete calls
 * against a simulated camera whose files lie in a temporary folder. The fixture writes the files,
 * builds the camera from them and opens the backend; tests then fetch a RemoteItem by listing and
 * pass it back to the operation under test. Ids are given out as folders are first listed, so the
 * order of listings decides the numbers a test sees. Results are awaited with blockOn(), or turned
 * by outcome() into "ok", "cancelled" or the error text.
 */
#include "CameraTestFixture.h"
#include "apple/camera/CameraMetadata.h"

#include <QBuffer>
#include <QImage>
#include <mutex>

using namespace camera_test;
using apple::AppleBackend;
using device::MediaSource;
using device::RemoteItem;
using device::rootFolderID;
using testing_support::blockOn;
using testing_support::drainEvents;

namespace {

constexpr quint32 rollID = AppleBackend::cameraRollStorageID;

// DCIM/100APPLE with two photos and a clip, and a loose screenshot at the top.
class OperationsTest : public CameraTest
{
protected:
    // The files are written before camera() builds the simulated camera. A file written later has
    // to be announced with addFromDisk(), as the listing test does with New.JPG.
    void SetUp() override
    {
        CameraTest::SetUp();
        write(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"), QByteArray(10000, 'a'));
        write(QStringLiteral("DCIM/100APPLE/IMG_0002.HEIC"), "heic");
        write(QStringLiteral("DCIM/100APPLE/IMG_0003.MOV"), "");
        write(QStringLiteral("Screenshot.PNG"), png(640, 480));
        sim = camera();
        backend = open(sim);
    }

    // Encodes a real picture in memory, because the thumbnail test needs something that can be
    // decoded and scaled.
    static QByteArray png(int width, int height)
    {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImage(width, height, QImage::Format_RGB32).save(&buffer, "PNG");
        return data;
    }

    QList<RemoteItem> list(quint32 parent = rootFolderID) { return blockOn(backend->list(rollID, parent)); }

    // Lists the folder anew on each call, so the item reflects the camera's present state. A
    // missing name throws, which stops the test there instead of letting it go on with an empty
    // item.
    RemoteItem find(const QString &name, quint32 parent = rootFolderID)
    {
        for (const RemoteItem &item : list(parent))
            if (item.name == name)
                return item;
        throw std::runtime_error("not listed: " + name.toStdString());
    }

    // Takes three listings: the root, DCIM and 100APPLE. In a fresh fixture that gives DCIM id 1,
    // Screenshot.PNG 2, 100APPLE 3 and this photo 4.
    RemoteItem photo() { return find(QStringLiteral("IMG_0001.JPG"), folder()); }
    quint32 folder() { return find(QStringLiteral("100APPLE"), find(QStringLiteral("DCIM")).id).id; }

    std::shared_ptr<sim::SimCamera> sim;
    std::shared_ptr<AppleBackend> backend;
};

// Every progress report of a download, and the answer to give from the n-th on.
struct Reports
{
    // Guards the list while a report is added. The tests read it without the lock, but only after
    // the download has ended.
    std::mutex mutex;
    std::vector<std::pair<quint64, quint64>> seen;
    // The default is never reached, so the download runs to its end.
    size_t stopAt = SIZE_MAX;

    // The returned function keeps a pointer to this object, so the Reports must outlive the
    // download it is given to.
    device::ProgressFunction function()
    {
        return [this](quint64 done, quint64 total) {
            std::lock_guard lock(mutex);
            seen.emplace_back(done, total);
            // The report is counted before the comparison: with stopAt 1 the first report already
            // answers false, with stopAt 3 the answers are true, true, false.
            return seen.size() < stopAt;
        };
    }
};

} // namespace

TEST_F(OperationsTest, ListingGivesEachItemOneIdForTheLifeOfTheBackend)
{
    const QList<RemoteItem> root = list();
    ASSERT_EQ(root.size(), 2);
    EXPECT_EQ(root[0].name, QStringLiteral("DCIM"));
    EXPECT_TRUE(root[0].isFolder);
    EXPECT_EQ(root[0].id, 1u);
    EXPECT_EQ(root[1].id, 2u);
    for (const RemoteItem &item : root) {
        EXPECT_EQ(item.storageID, rollID);
        EXPECT_EQ(item.parentID, rootFolderID);
    }
    // The inner call lists DCIM and gives 100APPLE id 3; the outer one lists that folder and gives
    // its three files 4, 5 and 6.
    const QList<RemoteItem> inside = list(list(root[0].id)[0].id);
    ASSERT_EQ(inside.size(), 3);
    EXPECT_EQ(inside[0].id, 4u);
    EXPECT_EQ(inside[0].parentID, 3u);
    EXPECT_EQ(inside[0].size, 10000u);
    EXPECT_EQ(inside[0].mediaKind, device::MediaKind::photo);
    EXPECT_EQ(inside[2].mediaKind, device::MediaKind::video);

    // Listed again: the same ids, and the next new item continues the count.
    EXPECT_EQ(list(), root);
    EXPECT_EQ(list(3), inside);
    write(QStringLiteral("New.JPG"), "new");
    sim->addFromDisk(QStringLiteral("New.JPG"));
    // Ids 1 to 6 are taken, and listing the same folders twice used up none, so the new file gets
    // 7.
    EXPECT_EQ(list().last().id, 7u);
}

// Calls remoteItem() directly, with no listing in between, so a change to the simulated file shows
// at once in the record.
TEST_F(OperationsTest, RecordsTakeTheFirstDateTheCameraGivesAndNeverANegativeSize)
{
    // The three dates lie a day apart, so the result tells which of them was chosen.
    const QDateTime exif(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC);
    const QDateTime created(QDate(2024, 5, 2), QTime(9, 0), Qt::UTC);
    const QDateTime changed(QDate(2024, 5, 3), QTime(9, 0), Qt::UTC);
    const auto file = sim->file(QStringLiteral("Screenshot.PNG"));
    const auto dcim = sim->folder(QStringLiteral("DCIM"));

    struct Case
    {
        std::optional<QDateTime> exif, created, changed, expected;
    };
    // Each row takes away the date preferred so far: EXIF wins over creation, creation over
    // change, and with none left the record has no date.
    const Case fileCases[] = {
        {exif, created, changed, exif},
        {std::nullopt, created, changed, created},
        {std::nullopt, std::nullopt, changed, changed},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : fileCases) {
        file->setExifDate(c.exif);
        file->setDates(c.created, c.changed);
        EXPECT_EQ(backend->remoteItem(file, rootFolderID).modified, c.expected);
    }
    // A folder never has an EXIF date.
    dcim->setDates(std::nullopt, changed);
    EXPECT_EQ(backend->remoteItem(dcim, rootFolderID).modified, changed);
    dcim->setDates(created, changed);
    EXPECT_EQ(backend->remoteItem(dcim, rootFolderID).modified, created);

    // A negative size must be raised to zero before it becomes unsigned: converted to 64 bits as
    // it stands, -5 would read as 18446744073709551611. An empty size doesn't turn the file into a
    // folder either.
    for (const qint64 reported : {qint64(0), qint64(-5)}) {
        file->setReportedSize(reported);
        const RemoteItem item = backend->remoteItem(file, rootFolderID);
        EXPECT_EQ(item.size, 0u);
        EXPECT_FALSE(item.isFolder);
    }
    // A file without a name still needs something to show.
    file->setName(QString());
    EXPECT_EQ(backend->remoteItem(file, rootFolderID).name, QStringLiteral("Untitled"));
}

TEST_F(OperationsTest, ARemovedItemLosesItsIdAndComesBackWithANewOne)
{
    const RemoteItem before = photo();
    sim->remove(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"));
    // The backend learns of the removal through a notice, so the simulator is synced and the
    // waiting events are run before the old item is used.
    sim->sync();
    drainEvents();
    EXPECT_EQ(outcome(backend->download(before, roll.filePath("copy"), {})),
              QStringLiteral("“IMG_0001.JPG” is no longer on the device."));

    sim->addFromDisk(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"));
    const RemoteItem after = photo();
    // An id is not used again, even for the same path. An item held from before the removal
    // therefore can't come to mean a different file.
    EXPECT_GT(after.id, before.id);
    for (const RemoteItem &item : list(folder()))
        EXPECT_NE(item.id, before.id);
}

// The photo's id is known but isn't a folder, and 999 was never given out; both get the same
// answer.
TEST_F(OperationsTest, ListingAnythingButAKnownFolderFails)
{
    const QString gone = QStringLiteral("That folder is no longer on the device.");
    EXPECT_EQ(outcome(backend->list(rollID, photo().id)), gone);
    EXPECT_EQ(outcome(backend->list(rollID, 999)), gone);
}

// The camera roll is the one storage, with its capacity given as 0 and with copying and deleting
// allowed.
TEST_F(OperationsTest, StoragesAreTheCameraRollOrNoneWhileLocked)
{
    const QList<device::StorageInfo> storages = blockOn(backend->storages());
    ASSERT_EQ(storages.size(), 1);
    EXPECT_EQ(storages[0].id, 1u);
    EXPECT_EQ(storages[0].name, QStringLiteral("Camera Roll"));
    EXPECT_EQ(storages[0].capacity, 0u);
    EXPECT_FALSE(storages[0].isRemovable);
    EXPECT_EQ(storages[0].role, device::StorageInfo::Role::cameraRoll);
    EXPECT_EQ(storages[0].access, device::StorageInfo::Access::copyAndDelete);

    // Locked and still cataloguing: empty at once, without waiting.
    const auto locked = open(camera({.catalogPercent = 30, .accessRestricted = true}));
    // The catalogue stands at 30% and nothing in this test moves it on, so a call that waited for
    // it would not return.
    EXPECT_TRUE(blockOn(locked->storages()).isEmpty());
    EXPECT_FALSE(locked->isReady());
}

TEST_F(OperationsTest, DownloadWritesTheFileAndReportsItsProgress)
{
    const QString target = roll.filePath(QStringLiteral("copy.jpg"));
    // The target already exists, so the download has to replace its contents rather than fail or
    // append.
    write(QStringLiteral("copy.jpg"), "old contents to replace");
    Reports reports;
    EXPECT_EQ(outcome(backend->download(photo(), target, reports.function())), QStringLiteral("ok"));
    QFile copy(target);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray(10000, 'a'));
    // 4096-byte steps: three reports, rising to the whole size.
    ASSERT_EQ(reports.seen.size(), 3u);
    // For 10000 bytes the reports are 4096, 8192 and 10000, each paired with the total.
    EXPECT_EQ(reports.seen[0], std::make_pair(quint64(4096), quint64(10000)));
    EXPECT_EQ(reports.seen.back(), std::make_pair(quint64(10000), quint64(10000)));

    // An empty file reports (0, 0).
    Reports empty;
    const RemoteItem clip = find(QStringLiteral("IMG_0003.MOV"), folder());
    EXPECT_EQ(outcome(backend->download(clip, roll.filePath("clip.mov"), empty.function())),
              QStringLiteral("ok"));
    // Even with nothing to copy, one report is made, so a caller that waits for progress gets an
    // answer.
    EXPECT_EQ(empty.seen, (std::vector<std::pair<quint64, quint64>>{{0, 0}}));
}

TEST_F(OperationsTest, AProgressFunctionThatAnswersFalseCancelsTheDownload)
{
    // Stopped at the first report the camera gives up; stopped at the last it finishes, and the
    // download still counts as cancelled.
    for (const size_t stopAt : {size_t(1), size_t(3)}) {
        const QString target = roll.filePath(QStringLiteral("stopped-%1.jpg").arg(stopAt));
        Reports reports;
        reports.stopAt = stopAt;
        EXPECT_EQ(outcome(backend->download(photo(), target, reports.function())),
                  QStringLiteral("cancelled"));
        EXPECT_EQ(reports.seen.size(), stopAt);
        // Stopped at the third report, the whole file is already written and stays there.
        // "Cancelled" therefore doesn't tell the caller that the target is absent.
        EXPECT_EQ(QFileInfo::exists(target), stopAt == 3);
    }
}

TEST_F(OperationsTest, DownloadFailures)
{
    // A folder can't be downloaded, and it gets the same message as an item that has gone.
    const RemoteItem dcim = find(QStringLiteral("DCIM"));
    EXPECT_EQ(outcome(backend->download(dcim, roll.filePath("x"), {})),
              QStringLiteral("“DCIM” is no longer on the device."));
    // The camera's own error text reaches the caller unchanged.
    sim->failDownloadsWith(QStringLiteral("The device stopped responding."));
    EXPECT_EQ(outcome(backend->download(photo(), roll.filePath("x"), {})),
              QStringLiteral("The device stopped responding."));
}

// The camera's name for a file is used to find it, but the path written is the one the caller
// passed. Joining the name to the folder would put this copy two levels above it.
TEST_F(OperationsTest, ACameraNameNeverChoosesWhereACopyGoes)
{
    const auto file = sim->file(QStringLiteral("Screenshot.PNG"));
    file->setName(QStringLiteral("../../escape.png"));
    const RemoteItem item = find(QStringLiteral("../../escape.png"));
    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("shot.png"));
    EXPECT_EQ(outcome(backend->download(item, target, {})), QStringLiteral("ok"));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files), QStringList({"shot.png"}));
    EXPECT_FALSE(QFileInfo::exists(out.filePath(QStringLiteral("../../escape.png"))));
}

// The longer side is limited to 320, so 640×480 becomes 320×240 with its proportions kept. A
// folder, an unknown id and a file that isn't an image give no thumbnail, without an error.
TEST_F(OperationsTest, ThumbnailsComeFromTheCameraAtMost320Pixels)
{
    const std::optional<QByteArray> data =
        blockOn(backend->thumbnail(find(QStringLiteral("Screenshot.PNG"))));
    ASSERT_TRUE(data);
    EXPECT_EQ(sim->lastThumbnailSize(), 320);
    EXPECT_EQ(QImage::fromData(*data).size(), QSize(320, 240));
    EXPECT_FALSE(blockOn(backend->thumbnail(find(QStringLiteral("DCIM")))));
    EXPECT_FALSE(blockOn(backend->thumbnail(RemoteItem(999, rollID, rootFolderID, "a.jpg", 1, {}, false))));
    // The camera has none for a file that is not an image.
    EXPECT_FALSE(blockOn(backend->thumbnail(find(QStringLiteral("IMG_0002.HEIC"), folder()))));
}

TEST_F(OperationsTest, AThumbnailThatFailedInPassingIsAFailureNotNone)
{
    const RemoteItem shot = find(QStringLiteral("Screenshot.PNG"));
    sim->failThumbnailsInPassing(true);
    // A passing failure throws instead of returning nothing, so the caller can tell "try again"
    // from "there is none". The second request succeeds, which shows that the failure isn't
    // remembered.
    EXPECT_THROW(blockOn(backend->thumbnail(shot)), device::ThumbnailFailure);
    sim->failThumbnailsInPassing(false);
    EXPECT_TRUE(blockOn(backend->thumbnail(shot)));
}

TEST_F(OperationsTest, SourceFollowsTheImageProperties)
{
    // Builds the nested properties; a null argument leaves its whole dictionary out, which differs
    // from an empty value.
    auto map = [](const char *tiffModel, const char *userComment) {
        QVariantMap metadata;
        if (tiffModel)
            metadata.insert(QStringLiteral("{TIFF}"),
                            QVariantMap{{QStringLiteral("Model"), QString(tiffModel)}});
        if (userComment)
            metadata.insert(QStringLiteral("{Exif}"),
                            QVariantMap{{QStringLiteral("UserComment"), QString(userComment)}});
        return metadata;
    };
    struct Case
    {
        QVariantMap metadata;
        MediaSource expected;
    };
    // The fourth row has a screenshot comment but no model, and still counts as saved. Two later
    // rows hold the wrong type, text in place of the TIFF dictionary and a number as Model; they
    // also fall back to saved instead of failing.
    const Case cases[] = {
        {map("iPhone 15 Pro", "Screenshot"), MediaSource::screenshots},
        {map("iPhone 15 Pro", nullptr), MediaSource::camera},
        {map("iPad Air", nullptr), MediaSource::saved},
        {map(nullptr, "screenshot"), MediaSource::saved},
        {map("Canon EOS", nullptr), MediaSource::saved},
        {{{QStringLiteral("{TIFF}"), QStringLiteral("iPhone")}}, MediaSource::saved},
        {{{QStringLiteral("{TIFF}"), QVariantMap{{QStringLiteral("Model"), 15}}}}, MediaSource::saved},
        {{}, MediaSource::saved},
    };
    for (const Case &c : cases)
        EXPECT_EQ(apple::mediaSource(c.metadata), c.expected);

    // Through the backend: from the camera's properties, none without them or for a folder.
    const auto file = sim->file(QStringLiteral("Screenshot.PNG"));
    const RemoteItem item = find(QStringLiteral("Screenshot.PNG"));
    file->setMetadata(map("iPhone 15 Pro", "Screenshot"));
    EXPECT_EQ(blockOn(backend->source(item)), MediaSource::screenshots);
    file->setMetadata(std::nullopt);
    // The same item gave screenshots a moment ago, so the properties are read on each call and the
    // earlier answer isn't kept.
    EXPECT_EQ(blockOn(backend->source(item)), std::nullopt);
    EXPECT_EQ(blockOn(backend->source(find(QStringLiteral("DCIM")))), std::nullopt);
}

TEST_F(OperationsTest, DeleteHappensOnlyWhereTheDeviceAllowsIt)
{
    using Refusal = sim::SimCamera::DeleteRefusal;
    struct Case
    {
        bool canDelete;
        Refusal refusal;
        QString expected;
        int requests;
    };
    // All rows use the same photo, so the one that succeeds must stay last: it removes the file
    // the others need. The last column is the number of requests that reach the camera, 0 where
    // the device forbids deleting.
    const Case cases[] = {
        {false, Refusal::none, "This device doesn't allow deleting from a computer.", 0},
        {true, Refusal::perItem, "“IMG_0001.JPG” is protected.", 1},
        {true, Refusal::completionError, "The device didn't delete the items.", 1},
        {true, Refusal::none, "ok", 1},
    };
    const QString path = roll.filePath(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"));
    const RemoteItem item = photo();
    for (const Case &c : cases) {
        const int before = sim->deleteRequests();
        sim->setCanDeleteOneFile(c.canDelete);
        sim->refuseDeletes(c.refusal);
        EXPECT_EQ(outcome(backend->delete_(item)), c.expected);
        EXPECT_EQ(sim->deleteRequests() - before, c.requests);
        // The file on disk must be gone exactly when the answer is "ok"; every refusal leaves it
        // in place.
        EXPECT_EQ(QFileInfo::exists(path), c.expected != QStringLiteral("ok"));
    }
    // The deleted photo's id is gone; deleting it again, or an id never given, asks nothing.
    drainEvents();
    const int before = sim->deleteRequests();
    EXPECT_EQ(list(folder()).size(), 2);
    // What was asked for is already so, hence "ok" and not an error.
    EXPECT_EQ(outcome(backend->delete_(item)), "ok");
    EXPECT_EQ(outcome(backend->delete_(RemoteItem(999, rollID, 3, "x", 1, {}, false))), "ok");
    EXPECT_EQ(sim->deleteRequests(), before);
}

TEST_F(OperationsTest, AddingCreatingAndRenamingAreRefused)
{
    const QString refusal = QStringLiteral(
        "iPhone and iPad only let a computer copy photos and videos off them, not add or rename files.");
    bool called = false;
    // The assignment is also the return value: a call would be recorded and answered with true. It
    // must stay uncalled, since the refusal comes before any transfer starts.
    auto progress = [&called](quint64, quint64) { return called = true; };
    EXPECT_EQ(
        outcome(backend->upload(roll.filePath("Screenshot.PNG"), "a.png", 1, rollID, rootFolderID, progress)),
        refusal);
    EXPECT_EQ(outcome(backend->createFolder("New", rollID, rootFolderID)), refusal);
    EXPECT_EQ(outcome(backend->rename(photo(), "b.jpg")), refusal);
    EXPECT_FALSE(called);
}

TEST_F(OperationsTest, AClosedBackendNoLongerReachesTheDevice)
{
    // The item is fetched while the backend is open, so the calls below fail because of close()
    // and not because of an unknown id.
    const RemoteItem item = photo();
    backend->close();
    EXPECT_EQ(outcome(backend->download(item, roll.filePath("x"), {})), QStringLiteral("disconnected"));
    EXPECT_EQ(outcome(backend->delete_(item)), QStringLiteral("disconnected"));
    // Thumbnail and source have a "none" answer and use it after closing, while download and
    // delete report the disconnection.
    EXPECT_FALSE(blockOn(backend->thumbnail(item)));
    EXPECT_FALSE(blockOn(backend->source(item)));
    EXPECT_EQ(sim->deleteRequests(), 0);
}
