#include "IOSBackendFixture.h"
#include "LogMark.h"
#include "apple/AFCChannel.h"
#include "apple/PartialUploads.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using apple::IOSBackend;
using device::RemoteItem;
using namespace apple_testing;

TEST_F(IOSBackendTest, CopiesFilesBothWaysAndMakesFolders)
{
    const QByteArray data(600000, 'd');
    writeFile(local.filePath("notes.txt"), data);

    // A new folder has its id at once, and keeps it when its parent is listed.
    const RemoteItem folder = wait(backend->createFolder("Trip", 2, device::rootFolderID));
    EXPECT_TRUE(folder.isFolder);
    EXPECT_EQ(folder.parentID, device::rootFolderID);
    EXPECT_TRUE(QFileInfo(media("/Trip")).isDir());
    EXPECT_EQ(named(list(2), "Trip").id, folder.id);

    std::vector<std::pair<quint64, quint64>> seen;
    auto progress = [&seen](quint64 done, quint64 total) {
        seen.emplace_back(done, total);
        return true;
    };
    const RemoteItem sent = wait(backend->upload(local.filePath("notes.txt"), "notes.txt",
                                                 quint64(data.size()), 2, folder.id, progress));
    EXPECT_EQ(readFile(media("/Trip/notes.txt")), data);
    EXPECT_EQ(sent.name, "notes.txt");
    EXPECT_EQ(sent.size, quint64(data.size()));
    EXPECT_EQ(sent.parentID, folder.id);
    EXPECT_TRUE(sent.modified.has_value());
    EXPECT_EQ(seen.back(), std::make_pair(quint64(data.size()), quint64(data.size())));
    EXPECT_EQ(list(2, folder.id), QList<RemoteItem>{sent});

    seen.clear();
    wait(backend->download(sent, local.filePath("back.txt"), progress));
    EXPECT_EQ(readFile(local.filePath("back.txt")), data);
    EXPECT_EQ(seen.back(), std::make_pair(quint64(data.size()), quint64(data.size())));

    // In an app's documents as well.
    const QString container = sim.addApp(
        "com.example.notes", {{"CFBundleIdentifier", "com.example.notes"}, {"UIFileSharingEnabled", "YES"}});
    wait(backend->storages());
    const RemoteItem inApp = wait(backend->upload(local.filePath("notes.txt"), "notes.txt",
                                                  quint64(data.size()), 100, device::rootFolderID, {}));
    EXPECT_EQ(readFile(container + "/Documents/notes.txt"), data);
    EXPECT_NE(inApp.id, sent.id);
    EXPECT_EQ(wait(backend->createFolder("Photos", 100, device::rootFolderID)).storageID, 100u);
    EXPECT_TRUE(QFileInfo(container + "/Documents/Photos").isDir());

    // A stopped upload leaves nothing behind.
    auto stop = [](quint64, quint64) { return false; };
    EXPECT_EQ(outcome(backend->upload(local.filePath("notes.txt"), "stopped.txt", quint64(data.size()), 2,
                                      device::rootFolderID, stop)),
              "cancelled");
    EXPECT_FALSE(QFileInfo::exists(media("/stopped.txt")));
}

TEST_F(IOSBackendTest, RenameKeepsTheIDAndDeleteForgetsIt)
{
    put("/a.txt", "a");
    put("/Album/one.jpg", "1");
    const QList<RemoteItem> root = list(2);
    const RemoteItem a = named(root, "a.txt");
    const RemoteItem album = named(root, "Album");
    const RemoteItem one = list(2, album.id)[0];

    wait(backend->rename(a, "b.txt"));
    EXPECT_TRUE(QFileInfo::exists(media("/b.txt")));
    EXPECT_EQ(named(list(2), "b.txt").id, a.id);
    EXPECT_EQ(names(list(2)), QStringList({"Album", "b.txt"}));

    // Items listed inside a renamed folder still name their old paths.
    wait(backend->rename(album, "Holiday"));
    EXPECT_EQ(outcome(backend->download(one, local.filePath("one.jpg"), {})),
              "It's no longer on the iPhone.");
    const RemoteItem moved = list(2, album.id)[0];
    EXPECT_EQ(moved.name, "one.jpg");
    EXPECT_NE(moved.id, one.id);

    // A folder with contents is refused, and keeps its id.
    sim.setAFCError("remove", 33, "/Holiday");
    EXPECT_EQ(outcome(backend->delete_(album)), "The folder isn't empty.");
    sim.setAFCError("remove", 0);
    EXPECT_EQ(named(list(2), "Holiday").id, album.id);

    wait(backend->delete_(moved));
    wait(backend->delete_(album));
    EXPECT_FALSE(QFileInfo::exists(media("/Holiday")));
    EXPECT_EQ(outcome(backend->delete_(album)), "“Album” is no longer on the iPhone.");
    // A later file at a deleted path is a new item.
    put("/Holiday", "now a file");
    EXPECT_NE(named(list(2), "Holiday").id, album.id);

    // Names that are no single path component never reach the device.
    const RemoteItem b = named(list(2), "b.txt");
    for (const QString &bad : {QString(), QStringLiteral(".."), QStringLiteral("x/y")}) {
        EXPECT_EQ(outcome(backend->rename(b, bad)),
                  QStringLiteral("The name “%1” can't be used on the iPhone.").arg(bad));
        EXPECT_EQ(outcome(backend->createFolder(bad, 2, device::rootFolderID)),
                  QStringLiteral("The name “%1” can't be used on the iPhone.").arg(bad));
    }
    EXPECT_EQ(sim.count("afc:24"), 2);
}

TEST_F(IOSBackendTest, RenameNeverReplacesAnotherItem)
{
    put("/a.txt", "a");
    put("/b.txt", "b");
    put("/Case.txt", "upper");
    put("/case.txt", "lower");
    put("/Album/one.jpg", "1");
    const QList<RemoteItem> root = list(2);
    for (const char *taken : {"b.txt", "Album"}) {
        SCOPED_TRACE(taken);
        EXPECT_EQ(outcome(backend->rename(named(root, "a.txt"), taken)),
                  "Something with that name is already there.");
    }
    // Another item that differs in case only is still another item.
    EXPECT_EQ(outcome(backend->rename(named(root, "case.txt"), "Case.txt")),
              "Something with that name is already there.");
    EXPECT_EQ(readFile(media("/a.txt")), "a");
    EXPECT_EQ(readFile(media("/b.txt")), "b");
    EXPECT_EQ(readFile(media("/Case.txt")), "upper");
    EXPECT_EQ(readFile(media("/Album/one.jpg")), "1");

    // A new case for the item's own name is a rename like any other.
    wait(backend->rename(named(root, "a.txt"), "A.txt"));
    EXPECT_EQ(readFile(media("/A.txt")), "a");
    EXPECT_EQ(named(list(2), "A.txt").id, named(root, "a.txt").id);
}

TEST_F(IOSBackendTest, TheCameraRollOverAFCIsCopyOnly)
{
    put("/DCIM/100APPLE/IMG_0001.JPG", "photo");
    const RemoteItem folder = list(1)[0];
    const RemoteItem photo = list(1, folder.id)[0];
    wait(backend->download(photo, local.filePath("photo.jpg"), {}));
    EXPECT_EQ(readFile(local.filePath("photo.jpg")), "photo");

    const int jobsBefore = sim.count("afc:8");
    EXPECT_EQ(outcome(backend->delete_(photo)), "This iPhone doesn't let a computer delete from its camera "
                                                "roll. Delete them in the Photos app on the "
                                                "iPhone.");
    EXPECT_EQ(sim.count("afc:8"), jobsBefore);
    writeFile(local.filePath("new.jpg"), "new");
    const QString refusal =
        "Photos can't be added to the iPhone's camera roll from a computer. Copy them into "
        "an app or iPhone Storage instead.";
    EXPECT_EQ(outcome(backend->upload(local.filePath("new.jpg"), "new.jpg", 3, 1, folder.id, {})), refusal);
    EXPECT_EQ(outcome(backend->createFolder("New", 1, device::rootFolderID)), refusal);
    EXPECT_EQ(outcome(backend->rename(photo, "IMG_0002.JPG")), refusal);
    EXPECT_TRUE(QFileInfo::exists(media("/DCIM/100APPLE/IMG_0001.JPG")));
    EXPECT_FALSE(QFileInfo::exists(media("/DCIM/100APPLE/new.jpg")));
}

// An iPhone closes its camera roll while locked and says so with a refusal: the camera roll says
// the phone is locked, while a refusal elsewhere stays a refusal.
TEST_F(IOSBackendTest, ALockedCameraRollSaysThePhoneIsLocked)
{
    put("/DCIM/100APPLE/IMG_0001.JPG", "photo");
    put("/Books/a.txt", "a");
    sim.setLock(testing_support::IPhoneSimulator::Lock::locked);
    EXPECT_EQ(outcome(backend->list(1, device::rootFolderID)),
              "The iPhone is locked. Unlock it and try again.");

    sim.setLock(testing_support::IPhoneSimulator::Lock::unlocked);
    EXPECT_EQ(list(1).size(), 1) << "unlocked, the camera roll shows again";
    QDir(media("/DCIM")).removeRecursively();
    EXPECT_EQ(outcome(backend->list(1, device::rootFolderID)), "ok") << "no camera roll folder: no photos";
    sim.setAFCError("read_dir", 10, "/Books");
    const QList<device::RemoteItem> root = list(2);
    const auto books =
        std::find_if(root.begin(), root.end(), [](const auto &item) { return item.name == "Books"; });
    ASSERT_NE(books, root.end());
    EXPECT_EQ(outcome(backend->list(2, books->id)), "The iPhone didn't allow this.");
}

// A batch into open files, as one worker job: each file told in order, a file gone from the
// iPhone a failure of its own, and the rest still copied into the descriptors it was handed.
TEST_F(IOSBackendTest, ABatchCopiesIntoOpenFilesAndTellsEachOutcome)
{
    put("/Docs/a.txt", "first");
    put("/Docs/b.txt", "second");
    put("/Docs/c.txt", "third");
    const RemoteItem docs = named(list(2), "Docs");
    const QList<RemoteItem> inDocs = list(2, docs.id);
    const RemoteItem a = named(inDocs, "a.txt");
    const RemoteItem b = named(inDocs, "b.txt");
    const RemoteItem c = named(inDocs, "c.txt");
    wait(backend->delete_(b));
    EXPECT_TRUE(backend->writesIntoFiles(a));

    QList<device::DownloadRequest> requests;
    std::vector<int> descriptors;
    for (const RemoteItem &file : {a, b, c}) {
        const QString to = local.filePath("copy-" + file.name);
        descriptors.push_back(
            ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        requests << device::DownloadRequest{file, device::WritableFile{descriptors.back(), to}};
    }
    std::vector<std::pair<qsizetype, bool>> told; // on the worker, read after the batch
    std::vector<std::pair<qsizetype, quint64>> progress;
    const int opensBefore = sim.count("afc:13");
    wait(backend->downloadBatch(
        requests,
        [&progress](qsizetype index, quint64 done, quint64) {
            progress.emplace_back(index, done);
            return true;
        },
        [&told](qsizetype index, std::exception_ptr error) {
            told.emplace_back(index, error == nullptr);
            return true;
        }));
    for (const int fd : descriptors)
        ::close(fd);
    EXPECT_EQ(told, (std::vector<std::pair<qsizetype, bool>>{{0, true}, {1, false}, {2, true}}));
    EXPECT_EQ(progress, (std::vector<std::pair<qsizetype, quint64>>{{0, 5}, {2, 5}}));
    EXPECT_EQ(readFile(local.filePath("copy-a.txt")), "first");
    EXPECT_EQ(readFile(local.filePath("copy-c.txt")), "third");
    EXPECT_EQ(sim.count("afc:13") - opensBefore, 2); // the deleted file is never asked for

    // An answer of false stops the batch before the next file.
    told.clear();
    const QString to = local.filePath("stopped.txt");
    const int fd = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    wait(backend->downloadBatch(
        {device::DownloadRequest{a, device::WritableFile{fd, to}},
         device::DownloadRequest{c, device::WritableFile{fd, to}}},
        [](qsizetype, quint64, quint64) { return true; },
        [&told](qsizetype index, std::exception_ptr error) {
            told.emplace_back(index, error == nullptr);
            return false;
        }));
    ::close(fd);
    EXPECT_EQ(told, (std::vector<std::pair<qsizetype, bool>>{{0, true}}));
    EXPECT_EQ(readFile(to), "first");
}

namespace {

// The names in `folder` on the phone's disk that have the shape of a partial upload's.
QStringList partialsIn(const QString &folder)
{
    QStringList found;
    for (const QString &name :
         QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (apple::PartialUploads::isPartName(name))
            found << name;
    }
    found.sort();
    return found;
}

// Waits for a backend's removal of what earlier sessions left, as long as a device may take.
bool leftoversDealtWith(const std::shared_ptr<IOSBackend> &backend)
{
    return backend->leftoversRemoved().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

} // namespace

// An upload cut short (an unplug, a phone that stops answering, a refused rename and removal)
// leaves its partial file on the phone; the next opening of the phone removes it in the background,
// in the media partition and in an app's documents, and leaves every other name alone, even one of
// a partial's shape that the user made.
TEST_F(IOSBackendTest, TheNextOpeningRemovesWhatACutUploadLeft)
{
    const QString container = sim.addApp(
        "com.example.notes", {{"CFBundleIdentifier", "com.example.notes"}, {"UIFileSharingEnabled", "YES"}});
    ASSERT_EQ(wait(backend->storages()).size(), 3);
    const QString mine = QStringLiteral(".mine.txt.abcdefgh.part");
    put("/" + mine, "the user's own");
    writeFile(container + "/Documents/.x.abcdefgh.part", "the user's own too");
    const QByteArray data(3 * 524288, 'u'); // three writes
    writeFile(local.filePath("big.bin"), data);
    const QRegularExpression partial(QStringLiteral("^\\.big\\.bin\\.[a-z0-9]{8}\\.part$"));

    enum class Cut
    {
        unplug,
        stall,
        refusal
    };
    struct Case
    {
        const char *name;
        Cut cut;
        quint32 storage;
        QString folder;
        QStringList others; // the partial-shaped names there that are not the backend's
    };
    const Case cases[] = {
        {"unplugged in the media partition", Cut::unplug, 2, sim.mediaPath(), {mine}},
        {"silent in the media partition", Cut::stall, 2, sim.mediaPath(), {mine}},
        {"rename and removal refused", Cut::refusal, 2, sim.mediaPath(), {mine}},
        {"unplugged in an app's documents", Cut::unplug, 100, container + "/Documents", {".x.abcdefgh.part"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wait(backend->storages()); // a backend opened afresh knows the app once it lists it
        const auto upload = [&] {
            return backend->upload(local.filePath("big.bin"), "big.bin", quint64(data.size()), c.storage,
                                   device::rootFolderID, {});
        };
        switch (c.cut) {
        case Cut::unplug:
            ASSERT_NO_FATAL_FAILURE(unplugDuringFirstWrite(upload()));
            break;
        case Cut::stall:
            sim.shapeAFCAnswers("write", "silent");
            EXPECT_NE(outcome(upload()), "ok");
            sim.shapeAFCAnswers("write", {});
            break;
        case Cut::refusal:
            sim.setAFCError("rename", 10);
            sim.setAFCError("remove", 10);
            EXPECT_EQ(outcome(upload()), "The iPhone didn't allow this.");
            sim.setAFCError("rename", 0);
            sim.setAFCError("remove", 0);
            break;
        }
        const QStringList left = partialsIn(c.folder);
        ASSERT_EQ(left.size(), c.others.size() + 1) << left.join(' ').toStdString();
        for (const QString &name : left)
            EXPECT_TRUE(c.others.contains(name) || partial.match(name).hasMatch()) << name.toStdString();

        backend->close();
        backend = IOSBackend::make(openDevice());
        ASSERT_TRUE(leftoversDealtWith(backend));
        EXPECT_EQ(partialsIn(c.folder), c.others);
        EXPECT_TRUE(apple::PartialUploads(sim.udid()).entries().isEmpty());
    }
    EXPECT_EQ(readFile(media("/" + mine)), "the user's own");
    EXPECT_EQ(readFile(container + "/Documents/.x.abcdefgh.part"), "the user's own too");
}

// The record is outside input when read back: only entries shaped as the backend writes them
// count, so a record changed by anyone else can't name a user's file, a folder, or a path outside
// the storage; an unreadable, corrupt or oversized record counts as empty and is written afresh.
TEST_F(IOSBackendTest, ARecordOfPartialsIsReadAsOutsideInput)
{
    put("/notes.txt", "a user's file");
    put("/Trip/.a.jpg.abcdefgh.part", "left by an upload");
    put("/.folder.abcdefgh.part/inside.txt", "a folder of that shape");
    put("/.b.jpg.ABCDEFGH.part", "upper-case letters: not a part name of ours");
    const QString record = apple::PartialUploads(sim.udid()).filePath();
    const auto recorded = [this] { return apple::PartialUploads(sim.udid()).entries(); };
    const auto entry = [](const char *storage, const char *path) {
        return QJsonObject{{"storage", storage}, {"path", path}};
    };
    const QJsonArray entries{
        entry("media", "/notes.txt"),
        entry("media", "/Trip/../notes.txt"),
        entry("media", "/Trip//.a.jpg.abcdefgh.part"),
        entry("media", "Trip/.a.jpg.abcdefgh.part"),
        entry("media", "/.b.jpg.ABCDEFGH.part"),
        entry("app:../x", "/Documents/.a.jpg.abcdefgh.part"),
        entry("app:.", "/Documents/.a.jpg.abcdefgh.part"),
        entry("app:..", "/Documents/.a.jpg.abcdefgh.part"),
        entry("app:com.example.notes", "/.a.jpg.abcdefgh.part"),
        entry("camera", "/Trip/.a.jpg.abcdefgh.part"),
        QJsonValue(42),
        entry("media", "/.folder.abcdefgh.part"),
        entry("media", "/Trip/.a.jpg.abcdefgh.part"),
    };
    writeFile(record, QJsonDocument(QJsonObject{{"partials", entries}}).toJson());
    EXPECT_EQ(recorded(), (QList<apple::PartialUploads::Entry>{{"media", "/.folder.abcdefgh.part"},
                                                               {"media", "/Trip/.a.jpg.abcdefgh.part"}}));

    backend->close();
    backend = IOSBackend::make(openDevice());
    ASSERT_TRUE(leftoversDealtWith(backend));
    EXPECT_FALSE(QFileInfo::exists(media("/Trip/.a.jpg.abcdefgh.part")));
    EXPECT_EQ(readFile(media("/notes.txt")), "a user's file");
    EXPECT_EQ(readFile(media("/.folder.abcdefgh.part/inside.txt")), "a folder of that shape");
    EXPECT_EQ(readFile(media("/.b.jpg.ABCDEFGH.part")), "upper-case letters: not a part name of ours");
    EXPECT_TRUE(recorded().isEmpty());

    // Anything that is not such a record reads as none and is replaced by the next one.
    for (const QByteArray &bad :
         {QByteArray("\xff\x00{[", 4), QByteArray("[]"), QByteArray("{\"partials\": 7}"),
          QByteArray(apple::PartialUploads::largestFile + 1, ' ')}) {
        writeFile(record, bad);
        EXPECT_TRUE(recorded().isEmpty());
        apple::PartialUploads(sim.udid()).add({"media", "/.c.abcdefgh.part"});
        EXPECT_EQ(recorded(), (QList<apple::PartialUploads::Entry>{{"media", "/.c.abcdefgh.part"}}));
        apple::PartialUploads emptied(sim.udid());
        emptied.remove({"media", "/.c.abcdefgh.part"});
        emptied.save();
        EXPECT_FALSE(QFileInfo::exists(record));
    }
}

// The record is written once before each partial file is made and never read back during a copy;
// a partial renamed or removed is forgotten in memory, and the next write leaves it out.
TEST_F(IOSBackendTest, TheRecordIsWrittenBeforeEachPartialAndReadOnce)
{
    writeFile(local.filePath("a.txt"), "a");
    const QString record = apple::PartialUploads(sim.udid()).filePath();
    const auto recorded = [this] { return apple::PartialUploads(sim.udid()).entries(); };
    QList<QList<apple::PartialUploads::Entry>> seen; // by the worker, while each copy runs
    const auto progress = [&seen, &recorded](quint64, quint64) {
        seen << recorded();
        return true;
    };
    ASSERT_TRUE(leftoversDealtWith(backend));
    wait(backend->upload(local.filePath("a.txt"), "one.txt", 1, 2, device::rootFolderID, progress));
    // Planted now, it is never read: the backend keeps the record in memory.
    const QJsonArray planted{QJsonObject{{"storage", "media"}, {"path", "/.planted.abcdefgh.part"}}};
    writeFile(record, QJsonDocument(QJsonObject{{"partials", planted}}).toJson());
    wait(backend->upload(local.filePath("a.txt"), "two.txt", 1, 2, device::rootFolderID, progress));

    ASSERT_EQ(seen.size(), 2);
    ASSERT_EQ(seen[0].size(), 1);
    EXPECT_TRUE(seen[0][0].path.startsWith("/.one.txt.")) << seen[0][0].path.toStdString();
    // The second write holds only the second copy's partial: the first was renamed since.
    ASSERT_EQ(seen[1].size(), 1);
    EXPECT_TRUE(seen[1][0].path.startsWith("/.two.txt.")) << seen[1][0].path.toStdString();
    // One finished name stays recorded until the next opening finds it gone.
    EXPECT_EQ(recorded(), seen[1]);
    backend->close();
    backend = IOSBackend::make(openDevice());
    ASSERT_TRUE(leftoversDealtWith(backend));
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_EQ(readFile(media("/one.txt")), "a");
    EXPECT_EQ(readFile(media("/two.txt")), "a");
}

// The opening forgets the partials of apps that the phone no longer has, without asking the phone
// for their documents, and still removes those of apps it has.
TEST_F(IOSBackendTest, TheOpeningForgetsPartialsOfAppsThatAreGone)
{
    const QString notes = sim.addApp(
        "com.example.notes", {{"CFBundleIdentifier", "com.example.notes"}, {"UIFileSharingEnabled", "YES"}});
    const QString gone = sim.addApp(
        "com.example.gone", {{"CFBundleIdentifier", "com.example.gone"}, {"UIFileSharingEnabled", "YES"}});
    writeFile(notes + "/Documents/.a.txt.abcdefgh.part", "left by an upload");
    writeFile(gone + "/Documents/.b.txt.abcdefgh.part", "left by an upload");
    sim.removeApp("com.example.gone");
    QJsonArray entries;
    for (int i = 0; i < 50; ++i)
        entries.append(QJsonObject{{"storage", "app:com.example.gone"},
                                   {"path", QStringLiteral("/Documents/.%1.txt.abcdefgh.part").arg(i)}});
    entries.append(
        QJsonObject{{"storage", "app:com.example.gone"}, {"path", "/Documents/.b.txt.abcdefgh.part"}});
    entries.append(
        QJsonObject{{"storage", "app:com.example.notes"}, {"path", "/Documents/.a.txt.abcdefgh.part"}});
    writeFile(apple::PartialUploads(sim.udid()).filePath(),
              QJsonDocument(QJsonObject{{"partials", entries}}).toJson());

    backend->close();
    const int vends = sim.count("house_arrest:VendDocuments");
    backend = IOSBackend::make(openDevice());
    ASSERT_TRUE(leftoversDealtWith(backend));
    EXPECT_EQ(sim.count("house_arrest:VendDocuments") - vends, 1);
    EXPECT_FALSE(QFileInfo::exists(notes + "/Documents/.a.txt.abcdefgh.part"));
    EXPECT_EQ(readFile(gone + "/Documents/.b.txt.abcdefgh.part"), "left by an upload");
    EXPECT_TRUE(apple::PartialUploads(sim.udid()).entries().isEmpty());
}

// Whatever lies at the record's path, or beside it, is not followed, read through or written
// through: the opening and a listing end within the silence limit, nothing outside the state
// folder changes, and an upload still goes through, recording its partial where the record is a
// file of its own.
TEST_F(IOSBackendTest, WhatLiesAtTheRecordsPathIsNeverFollowed)
{
    const QString record = apple::PartialUploads(sim.udid()).filePath();
    const QString folder = QFileInfo(record).path();
    QTemporaryDir outside;
    const QString fifo = outside.filePath("fifo");
    const QString target = outside.filePath("target.txt");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    writeFile(target, "a file of the user's");
    writeFile(local.filePath("a.txt"), "a");
    const auto link = [](const QString &to, const QString &at) {
        return ::symlink(QFile::encodeName(to).constData(), QFile::encodeName(at).constData()) == 0;
    };
    const auto type = [](const QString &path) {
        struct stat status = {};
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & S_IFMT : 0;
    };
    // A reader blocked on a FIFO goes on once a writer came and went.
    const auto release = [&] {
        for (const QString &path : {record, fifo}) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    };
    const int limit = int(apple::AFCChannel::silenceLimit.count());
    const auto endsInTime = [&](auto task) {
        auto handle = runtime::spawn(std::move(task));
        const bool inTime = testing_support::processUntil([&] { return handle.isDone(); }, limit);
        while (!inTime && !testing_support::processUntil([&] { return handle.isDone(); }, 100))
            release();
        return inTime;
    };

    struct Case
    {
        const char *name;
        std::function<bool()> plant;
        QString planted; // where it is
        mode_t type;     // what it is
        bool recorded;   // whether the record can hold the upload's partial
    };
    const Case cases[] = {
        {"a FIFO", [&] { return ::mkfifo(QFile::encodeName(record).constData(), 0600) == 0; }, record,
         S_IFIFO, false},
        {"a link to a FIFO", [&] { return link(fifo, record); }, record, S_IFLNK, false},
        {"a link at the temporary name", [&] { return link(target, record + ".new"); }, record + ".new",
         S_IFLNK, true},
        {"a folder", [&] { return QDir().mkpath(record); }, record, S_IFDIR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend->close();
        ASSERT_TRUE(QDir(folder).removeRecursively() && QDir().mkpath(folder));
        ASSERT_TRUE(c.plant());

        testing_support::LogMark mark;
        backend = IOSBackend::make(openDevice());
        // Queued behind the opening's own background job.
        EXPECT_TRUE(endsInTime(backend->worker().run(device::Priority::background, [] {}))) << "the opening";
        EXPECT_TRUE(endsInTime(backend->list(2, device::rootFolderID))) << "a listing";

        QList<apple::PartialUploads::Entry> seen;
        const auto progress = [&seen, this](quint64, quint64) {
            seen = apple::PartialUploads(sim.udid()).entries();
            return true;
        };
        EXPECT_TRUE(endsInTime(
            backend->upload(local.filePath("a.txt"), "a.txt", 1, 2, device::rootFolderID, progress)))
            << "an upload";
        EXPECT_EQ(readFile(media("/a.txt")), "a");
        if (c.recorded) {
            ASSERT_EQ(seen.size(), 1);
            EXPECT_TRUE(seen[0].path.startsWith("/.a.txt.")) << seen[0].path.toStdString();
        } else {
            EXPECT_TRUE(seen.isEmpty());
            EXPECT_TRUE(mark.lines().contains("Couldn't record the partial uploads in " + record));
        }
        EXPECT_EQ(type(c.planted), c.type);
        EXPECT_EQ(type(fifo), mode_t(S_IFIFO));
        EXPECT_EQ(readFile(target), "a file of the user's");
        EXPECT_EQ(QDir(outside.path())
                      .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                  (QStringList{"fifo", "target.txt"}));
    }
}
