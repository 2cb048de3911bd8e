/*
 * Runs DemoBackend on a temporary folder that plays the phone's storage, and checks both what the
 * backend reports and what is left on disk. Tests put files straight into the folder, look them up
 * with find() to learn their ids, and hand those items to the operation under test. Tasks are
 * waited for with blockOn(), and failureText() reduces a failed one to a string to compare. The
 * backend takes its kind and name from the application settings, which outlast a single test, so
 * SetUp removes both.
 */
#include "device/DemoBackend.h"

#include "TestLoop.h"
#include "TransparentPictures.h"
#include "device/AppSettings.h"
#include "device/DeviceError.h"
#include "device/FileError.h"
#include "device/LocalRename.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>

using namespace device;
using testing_support::blockOn;

namespace {

class DemoBackendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AppSettings settings;
        // Values written by one test would otherwise decide the kind and name of the device in the
        // next.
        settings.remove(QStringLiteral("DemoKind"));
        settings.remove(QStringLiteral("DemoName"));
        ASSERT_TRUE(dir.isValid());
    }

    QString path(const QString &relative) const { return dir.filePath(relative); }

    void write(const QString &relative, const QByteArray &bytes) const
    {
        // WriteOnly replaces what was there, and the parent folder has to exist already.
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    RemoteItem find(DemoBackend &demo, const QString &name, quint32 parent = rootFolderID)
    {
        // The folder is listed afresh on each call, so the item shows the present state. A name
        // that is not listed throws, which ends the test with that name in its message instead of
        // going on with an invalid item.
        for (const RemoteItem &item : blockOn(demo.list(DemoBackend::storageID, parent)))
            if (item.name == name)
                return item;
        throw std::runtime_error("not listed: " + name.toStdString());
    }

    QTemporaryDir dir;
};

// Gives a device error's own text but reduces a file error to one fixed string, so tests tell the
// two kinds apart without relying on system messages. Any other exception passes through and fails
// the test.
template <class T>
QString failureText(runtime::Task<T> task)
{
    try {
        blockOn(std::move(task));
    } catch (const DeviceError &e) {
        return e.errorDescription();
    } catch (const FileError &e) {
        return QStringLiteral("file error");
    }
    return QStringLiteral("no error");
}

} // namespace

TEST_F(DemoBackendTest, KindAndNameComeFromTheSettings)
{
    AppSettings settings;
    // The capital letter matters: "Apple" is not recognised, so the backend stays an Android phone
    // with the default name, while "apple" below switches the kind.
    settings.setValue(QStringLiteral("DemoKind"), QStringLiteral("Apple"));
    {
        DemoBackend demo(dir.path());
        EXPECT_EQ(demo.kind(), DeviceKind::android);
        EXPECT_EQ(demo.name(), QStringLiteral("Demo Phone"));
        const QList<StorageInfo> storages = blockOn(demo.storages());
        ASSERT_EQ(storages.size(), 1);
        EXPECT_EQ(storages[0].name, QStringLiteral("Internal shared storage"));
        EXPECT_GT(storages[0].capacity, 0u);
        EXPECT_EQ(storages[0].access, StorageInfo::Access::full);
    }
    settings.setValue(QStringLiteral("DemoKind"), QStringLiteral("apple"));
    {
        DemoBackend demo(dir.path());
        EXPECT_EQ(demo.kind(), DeviceKind::apple);
        EXPECT_EQ(demo.name(), QStringLiteral("iPhone"));
        const StorageInfo roll = blockOn(demo.storages()).at(0);
        EXPECT_EQ(roll.name, QStringLiteral("Camera Roll"));
        EXPECT_EQ(roll.capacity, 0u);
        EXPECT_EQ(roll.role, StorageInfo::Role::cameraRoll);
        EXPECT_EQ(roll.access, StorageInfo::Access::copyAndDelete);
    }
    // An empty name that was set is kept as it is; only a missing setting gives the default
    // "iPhone".
    settings.setValue(QStringLiteral("DemoName"), QString());
    EXPECT_EQ(DemoBackend(dir.path()).name(), QString());
}

TEST_F(DemoBackendTest, ListingKeepsIdsHidesDotFilesAndNeverEntersLinks)
{
    write(QStringLiteral("photo.jpg"), "x");
    write(QStringLiteral(".hidden"), "x");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("DCIM")));
    QTemporaryDir outside;
    // The link leads to a folder outside the served one, so following it would expose files that
    // are not the phone's.
    ASSERT_TRUE(QFile::link(outside.path(), path(QStringLiteral("escape"))));

    DemoBackend demo(dir.path());
    const auto first = blockOn(demo.list(DemoBackend::storageID, rootFolderID));
    const auto second = blockOn(demo.list(DemoBackend::storageID, rootFolderID));
    // Compared as sets, so the two listings may come in a different order.
    EXPECT_EQ(QSet<RemoteItem>(first.begin(), first.end()), QSet<RemoteItem>(second.begin(), second.end()));
    QStringList names;
    for (const RemoteItem &item : first) {
        names << item.name;
        EXPECT_EQ(item.parentID, rootFolderID);
        EXPECT_NE(item.id, 0u);
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{"DCIM", "escape", "photo.jpg"}));

    const RemoteItem link = find(demo, QStringLiteral("escape"));
    // The link is listed by name but not as a folder, and asking for its contents by id fails as
    // well. An id that was never given out, as 4242 below, fails with a different error.
    EXPECT_FALSE(link.isFolder);
    EXPECT_EQ(failureText(demo.list(DemoBackend::storageID, link.id)), QStringLiteral("file error"));
    EXPECT_TRUE(find(demo, QStringLiteral("DCIM")).isFolder);
    EXPECT_EQ(failureText(demo.list(DemoBackend::storageID, 4242)),
              QStringLiteral("That item no longer exists."));
}

TEST_F(DemoBackendTest, CopierReportsEveryChunkThenTheTotal)
{
    write(QStringLiteral("empty"), {});
    write(QStringLiteral("big"), QByteArray(1'200'000, 'b'));
    std::vector<std::pair<quint64, quint64>> calls;
    auto record = [&](quint64 done, quint64 total) {
        calls.emplace_back(done, total);
        return true;
    };

    DemoBackend::copy(path(QStringLiteral("empty")), path(QStringLiteral("empty.copy")), record);
    // An empty file has no chunk to report, so the closing report of the total is the only one.
    EXPECT_EQ(calls, (std::vector<std::pair<quint64, quint64>>{{0, 0}}));
    EXPECT_EQ(QFileInfo(path(QStringLiteral("empty.copy"))).size(), 0);

    calls.clear();
    DemoBackend::copy(path(QStringLiteral("big")), path(QStringLiteral("big.copy")), record);
    // Chunks of 524288 bytes: two full ones reach 1048576, the last 151424 bytes reach 1200000,
    // and the closing report repeats the total.
    EXPECT_EQ(calls, (std::vector<std::pair<quint64, quint64>>{
                         {524288, 1200000}, {1048576, 1200000}, {1200000, 1200000}, {1200000, 1200000}}));
    EXPECT_EQ(QFileInfo(path(QStringLiteral("big.copy"))).size(), 1'200'000);
}

TEST_F(DemoBackendTest, CopierStoppedByProgressRemovesTheDestination)
{
    write(QStringLiteral("big"), QByteArray(1'200'000, 'b'));
    // The first report already says stop, when only part of the file has been written; that
    // partial copy must not stay behind.
    EXPECT_THROW(DemoBackend::copy(path(QStringLiteral("big")), path(QStringLiteral("stopped")),
                                   [](quint64, quint64) { return false; }),
                 DeviceError);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("stopped"))));
    EXPECT_EQ(QFileInfo(path(QStringLiteral("big"))).size(), 1'200'000);
}

TEST_F(DemoBackendTest, UploadOverwriteRenameAndDeleteKeepIdsHonest)
{
    write(QStringLiteral("a.txt"), "old");
    // Plays the computer's side, outside the folder that the backend serves.
    QTemporaryDir mac;
    const QString source = mac.filePath(QStringLiteral("a.txt"));
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("new contents");
    }
    DemoBackend demo(dir.path());
    const RemoteItem original = find(demo, QStringLiteral("a.txt"));
    auto yes = [](quint64, quint64) { return true; };

    // "new contents" is 12 bytes long, the size announced here and expected back.
    const RemoteItem uploaded =
        blockOn(demo.upload(source, QStringLiteral("a.txt"), 12, DemoBackend::storageID, rootFolderID, yes));
    // Writing over a file keeps its item, so an id that a listing gave out earlier still leads to
    // it.
    EXPECT_EQ(uploaded.id, original.id);
    EXPECT_EQ(uploaded.size, 12u);

    blockOn(demo.rename(uploaded, QStringLiteral("b.txt")));
    const RemoteItem renamed = find(demo, QStringLiteral("b.txt"));
    // The id follows the file to its new name instead of staying with the old path.
    EXPECT_EQ(renamed.id, original.id);
    // A new file at the old path is a new item with an id of its own.
    write(QStringLiteral("a.txt"), "again");
    EXPECT_NE(find(demo, QStringLiteral("a.txt")).id, original.id);

    // Renaming onto an existing name fails and changes nothing.
    EXPECT_EQ(failureText(demo.rename(renamed, QStringLiteral("a.txt"))), QStringLiteral("file error"));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("b.txt"))));

    const RemoteItem folder =
        blockOn(demo.createFolder(QStringLiteral("Trip"), DemoBackend::storageID, rootFolderID));
    // Written behind the backend's back; the next listing gives it an id.
    write(QStringLiteral("Trip/inside.jpg"), "x");
    const RemoteItem inside = find(demo, QStringLiteral("inside.jpg"), folder.id);
    EXPECT_EQ(inside.parentID, folder.id);
    blockOn(demo.delete_(folder));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("Trip"))));
    // Deleting the folder also drops the ids of what was inside, so the error speaks of a missing
    // item, not of a file that could not be found.
    EXPECT_EQ(failureText(demo.delete_(inside)), QStringLiteral("That item no longer exists."));
}

// A file system without RENAME_NOREPLACE, as NFS and FUSE mounts are.
int renameWithoutTheFlag(int fromFolder, const char *from, int toFolder, const char *to, unsigned flags)
{
    // Refuses any flag with EINVAL, the answer the system gives where the file system does not
    // support it.
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    // Plain renameat() silently replaces an existing file, so here the caller has to notice a
    // taken name by itself.
    return ::renameat(fromFolder, from, toFolder, to);
}

TEST_F(DemoBackendTest, RenamesWhereTheFileSystemCantRefuseAnExistingName)
{
    write(QStringLiteral("a.txt"), "a");
    write(QStringLiteral("b.txt"), "b");
    DemoBackend demo(dir.path());
    const RemoteItem a = find(demo, QStringLiteral("a.txt"));
    // The rename call is shared by the whole process. Restoring it in a destructor keeps it from
    // reaching later tests, even when an exception ends this one early.
    struct WithoutTheFlag
    {
        WithoutTheFlag() { setRenameCall(renameWithoutTheFlag); }
        ~WithoutTheFlag() { setRenameCall(nullptr); }
    } withoutTheFlag;
    const QString taken = failureText(demo.rename(a, QStringLiteral("b.txt")));
    // The refused attempt must leave the item usable: the same one now moves to a free name and
    // keeps its id.
    blockOn(demo.rename(a, QStringLiteral("c.txt")));
    EXPECT_EQ(taken, QStringLiteral("file error"));
    EXPECT_EQ(QFile(path(QStringLiteral("b.txt"))).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("a.txt"))));
    EXPECT_EQ(find(demo, QStringLiteral("c.txt")).id, a.id);
}

TEST_F(DemoBackendTest, AFolderChosenThroughALinkIsServed)
{
    QDir().mkpath(path(QStringLiteral("data/Phone/DCIM")));
    write(QStringLiteral("data/Phone/DCIM/a.jpg"), "photo");
    ASSERT_TRUE(QFile::link(path(QStringLiteral("data/Phone")), path(QStringLiteral("Phone"))));
    // The root is given as the link itself. Links are refused below the root only, so a folder the
    // user picked this way still works.
    DemoBackend demo(path(QStringLiteral("Phone")));
    const RemoteItem dcim = find(demo, QStringLiteral("DCIM"));
    EXPECT_TRUE(dcim.isFolder);
    const RemoteItem photo = find(demo, QStringLiteral("a.jpg"), dcim.id);
    QTemporaryDir mac;
    // Listing alone would not show that file contents can be reached through the linked root, so
    // one file is copied out and read.
    blockOn(
        demo.download(photo, mac.filePath(QStringLiteral("a.jpg")), [](quint64, quint64) { return true; }));
    QFile copy(mac.filePath(QStringLiteral("a.jpg")));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "photo");
    // Links inside it are still never entered.
    ASSERT_TRUE(
        QFile::link(path(QStringLiteral("data/Phone/DCIM")), path(QStringLiteral("data/Phone/Camera"))));
    EXPECT_FALSE(find(demo, QStringLiteral("Camera")).isFolder);
}

TEST_F(DemoBackendTest, NamesThatCouldLeaveTheFolderAreRefused)
{
    QTemporaryDir mac;
    const QString source = mac.filePath(QStringLiteral("f"));
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    write(QStringLiteral("keep.txt"), "x");
    DemoBackend demo(dir.path());
    const RemoteItem keep = find(demo, QStringLiteral("keep.txt"));
    // The part of the message shared by the three operations; the rest of the text is left open.
    const QString refused = QStringLiteral("can't be used");
    // Empty, the folder itself, its parent, a path through the parent, a path into a subfolder,
    // and a name with a null character, where a C string would end early and name another file.
    for (const QString &bad : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../x"),
                               QStringLiteral("a/b"), QStringLiteral("a") + QChar(0) + QStringLiteral("b")}) {
        EXPECT_TRUE(
            failureText(demo.createFolder(bad, DemoBackend::storageID, rootFolderID)).contains(refused));
        EXPECT_TRUE(failureText(demo.upload(source, bad, 0, DemoBackend::storageID, rootFolderID,
                                            [](quint64, quint64) { return true; }))
                        .contains(refused));
        EXPECT_TRUE(failureText(demo.rename(keep, bad)).contains(refused));
    }
    // The complete listing proves both points at once: nothing was created, and keep.txt still has
    // its name after six attempts to rename it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
    EXPECT_TRUE(QFileInfo::exists(mac.filePath(QStringLiteral("f"))));

    // The root is a folder argument only, never an item to delete or rename.
    const RemoteItem root(rootFolderID, DemoBackend::storageID, rootFolderID, QStringLiteral("root"), 0, {},
                          true);
    EXPECT_EQ(failureText(demo.delete_(root)), QStringLiteral("That item no longer exists."));
    EXPECT_EQ(failureText(demo.rename(root, QStringLiteral("x"))),
              QStringLiteral("That item no longer exists."));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("keep.txt"))));
}

TEST_F(DemoBackendTest, DeletingALinkRemovesTheLinkOnly)
{
    QTemporaryDir outside;
    // Opening the file for writing is enough to create it, empty.
    QFile(outside.filePath(QStringLiteral("precious"))).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("box")));
    ASSERT_TRUE(QFile::link(outside.path(), path(QStringLiteral("box/link"))));
    DemoBackend demo(dir.path());
    // The link lies inside the deleted folder, so the deletion meets it on its way down. It must
    // remove the link without following it, or the file outside would go too.
    blockOn(demo.delete_(find(demo, QStringLiteral("box"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("box"))));
    EXPECT_TRUE(QFileInfo::exists(outside.filePath(QStringLiteral("precious"))));
}

TEST_F(DemoBackendTest, ThumbnailsAreSmallJpegsOrNone)
{
    write(QStringLiteral("notes.txt"), "not an image");
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(Qt::darkGreen);
    ASSERT_TRUE(big.save(path(QStringLiteral("big.jpg")), "JPEG"));
    DemoBackend demo(dir.path());

    // A file that is no picture gives an empty result, not an error.
    EXPECT_FALSE(blockOn(demo.thumbnail(find(demo, QStringLiteral("notes.txt")))));
    const std::optional<QByteArray> data = blockOn(demo.thumbnail(find(demo, QStringLiteral("big.jpg"))));
    ASSERT_TRUE(data);
    const QImage thumb = QImage::fromData(*data, "JPEG");
    // 4000 by 3000 shrinks until its longer side is 480, and 3000 x 480 / 4000 gives 360.
    EXPECT_EQ(thumb.size(), QSize(480, 360));
}

// A batch is one job of the worker: it tells each file in order, a failure does not stop the
// rest, and its outcome may stop it between any two files.
TEST_F(DemoBackendTest, ABatchTellsEveryFileInOneJobAndStopsWhereAsked)
{
    write(QStringLiteral("a"), "aa");
    write(QStringLiteral("b"), "bb");
    write(QStringLiteral("c"), "cc");
    // A worker of its own lets the test queue a job behind the batch and see when it runs.
    DeviceWorker worker(QStringLiteral("batch"));
    DemoBackend demo(dir.path(), worker);
    const QList<RemoteItem> items{find(demo, QStringLiteral("a")), find(demo, QStringLiteral("b")),
                                  find(demo, QStringLiteral("c"))};
    // Removed after its item was looked up, so the batch starts with a valid id and fails at this
    // file.
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("b"))));
    QTemporaryDir out;
    // The outcome goes on while the index is below this number: with 3 the indices 0 to 2 all
    // pass, with 0 the batch stops after its first file.
    for (const qsizetype stopAfter : {qsizetype(3), qsizetype(0)}) {
        SCOPED_TRACE(stopAfter);
        std::vector<int> descriptors;
        QList<DownloadRequest> requests;
        for (const RemoteItem &item : items) {
            const QString to = out.filePath(item.name + QString::number(stopAfter));
            // The test opens the targets and closes them itself after the batch. Each file
            // therefore exists, empty, even when nothing is written to it.
            descriptors.push_back(
                ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            requests << DownloadRequest{item, WritableFile{descriptors.back(), to}};
        }
        // The outcome and the queued job run on the worker's thread while the list of events
        // belongs to the test, so both sides lock it.
        std::mutex mutex;
        QStringList told;
        auto progress = [](qsizetype, quint64, quint64) { return true; };
        auto outcome = [&](qsizetype index, std::exception_ptr error) {
            const std::lock_guard lock(mutex);
            told << QStringLiteral("%1 %2").arg(index).arg(error ? "failed" : "written");
            if (index == 0) {
                // Runs only after the job that runs the batch.
                worker.enqueue(Priority::urgent, [&] {
                    const std::lock_guard hold(mutex);
                    told << QStringLiteral("next job");
                });
            }
            return index < stopAfter;
        };
        blockOn(demo.downloadBatch(requests, progress, outcome));
        // The batch may be finished before the queued job has run. Waiting for one more job makes
        // sure that "next job" is in the list before it is compared.
        worker.runAndWait(std::chrono::seconds(10), [] {});
        for (const int fd : descriptors)
            ::close(fd);
        const std::lock_guard lock(mutex);
        if (stopAfter == 3) {
            // The removed file is told as failed in its place, the third is still written, and the
            // urgent job comes last.
            EXPECT_EQ(told, (QStringList{"0 written", "1 failed", "2 written", "next job"}));
            EXPECT_EQ(QFileInfo(out.filePath(QStringLiteral("c3"))).size(), 2);
        } else {
            EXPECT_EQ(told, (QStringList{"0 written", "next job"}));
            // Opened by the test but never reached by the batch, so it stays empty.
            EXPECT_EQ(QFileInfo(out.filePath(QStringLiteral("c0"))).size(), 0);
        }
        EXPECT_EQ(QFileInfo(out.filePath(QStringLiteral("a%1").arg(stopAfter))).size(), 2);
    }
}

// The demo phone's thumbnails of transparent pictures show them on white, as the helper's do.
TEST_F(DemoBackendTest, TransparentPicturesGetThumbnailsOnWhite)
{
    using namespace testing_support;
    const QImage drawing = blackOnTransparency();
    // The expected colours are those of the thumbnail's columns. JPEG has no transparency, so the
    // clear part must be laid on a background, here white. The half-clear middle turns grey in PNG
    // and WebP, but a GIF pixel is either clear or solid, so there it is white.
    const struct
    {
        const char *name;
        QByteArray bytes;
        const char *columns;
    } rows[] = {
        {"drawing.png", writtenWithAlpha(drawing, "png"), "white, grey, black"},
        {"drawing.webp", writtenWithAlpha(drawing, "webp"), "white, grey, black"},
        {"drawing.gif", transparentGif(), "white, white, black"},
    };
    for (const auto &row : rows)
        write(QString::fromLatin1(row.name), row.bytes);
    DemoBackend demo(dir.path());
    for (const auto &row : rows) {
        const std::optional<QByteArray> jpeg =
            blockOn(demo.thumbnail(find(demo, QString::fromLatin1(row.name))));
        // A missing thumbnail becomes empty data, which fails the comparison for that row and lets
        // the remaining rows run.
        EXPECT_EQ(columns(jpeg.value_or(QByteArray())), row.columns) << row.name;
    }
}
