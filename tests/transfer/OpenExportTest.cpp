/*
 * Tests the copies of phone items that the manager makes for opening or for handing out a path,
 * all below one folder in the generic cache location. Each test puts files into the demo phone's
 * folder, queues open() or waits for export_(), then checks the paths in `opened`, the jobs and
 * the disk. That folder is not one of the fixture's temporary ones, so a test may meet what an
 * earlier one left there.
 */
#include "TransferFixture.h"

#include <QStandardPaths>
#include <sys/stat.h>

using namespace transfer;
using device::DeviceError;
using testing_support::blockOn;

namespace {

class OpenExportTest : public testing_support::TransferFixture
{
protected:
    // Has to name the very folder the manager copies into, because the tests plant a leftover file
    // and a link there beforehand.
    QString root() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
               QStringLiteral("/Tovarindo");
    }
    static unsigned modeOf(const QString &path)
    {
        // Starts zeroed, so a path that lstat can't read gives mode 0 and fails the comparison
        // with 0700. lstat describes a link itself, not its target.
        struct stat info
        {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        // Drops the file type and keeps the permission, set-id and sticky bits: 040700 for a
        // folder becomes 0700.
        return info.st_mode & 07777;
    }
};

} // namespace

TEST_F(OpenExportTest, OpensCopiesFromAPrivateFolderEmptiedOncePerRun)
{
    // Equal names from two folders have to share one target folder, which forces the numbered name
    // checked below.
    write(onPhone(QStringLiteral("one/a.jpg")), "one");
    write(onPhone(QStringLiteral("two/a.jpg")), "two");
    write(root() + QStringLiteral("/OLD/left.txt"), "from an earlier run");
    auto backend = demo();
    manager->open(
        {phoneItem(backend, QStringLiteral("one/a.jpg")), phoneItem(backend, QStringLiteral("two/a.jpg"))},
        backend);
    runQueue();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->title(), QStringLiteral("Opening 2 files"));
    ASSERT_EQ(opened.size(), 2);
    const QString folder = QFileInfo(opened[0]).path();
    EXPECT_EQ(QFileInfo(folder).path(), root());
    EXPECT_EQ(QFileInfo(folder).fileName().size(), 36);
    EXPECT_EQ(QFileInfo(folder).fileName(), QFileInfo(folder).fileName().toUpper());
    EXPECT_EQ(opened, (QStringList{folder + "/a.jpg", folder + "/a (1).jpg"}));
    EXPECT_EQ(read(opened[1]), "two");
    EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/OLD")));
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_FALSE(manager->banner());

    // Later jobs of the same run keep what earlier ones wrote.
    manager->open({phoneItem(backend, QStringLiteral("one/a.jpg"))}, backend);
    runQueue();
    EXPECT_EQ(jobs[1]->title(), QStringLiteral("Opening “a.jpg”"));
    EXPECT_TRUE(QFileInfo::exists(opened[0]));
    EXPECT_EQ(opened.size(), 3);
}

TEST_F(OpenExportTest, ALinkInPlaceOfTheTemporaryFolderIsRemovedNotFollowed)
{
    write(onComputer(QStringLiteral("Elsewhere/keep.txt")), "keep");
    QDir(root()).removeRecursively(); // another test of this process may have made it
    QDir().mkpath(QFileInfo(root()).path());
    // Creating a link fails where something already exists or the parent is missing, hence the two
    // steps before.
    ASSERT_TRUE(QFile::link(onComputer(QStringLiteral("Elsewhere")), root()));
    write(onPhone(QStringLiteral("a.jpg")), "a");
    auto backend = demo();
    manager->open({phoneItem(backend, QStringLiteral("a.jpg"))}, backend);
    runQueue();
    // Emptying the folder through the link would have deleted this file.
    EXPECT_EQ(read(onComputer(QStringLiteral("Elsewhere/keep.txt"))), "keep");
    EXPECT_FALSE(QFileInfo(root()).isSymLink());
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(OpenExportTest, ExportGivesTheCopyOrTellsWhyNot)
{
    write(onPhone(QStringLiteral("a.jpg")), "a");
    write(onPhone(QStringLiteral("b.jpg")), "b");
    auto backend = demo();
    const QString path = blockOn(manager->export_(phoneItem(backend, QStringLiteral("a.jpg")), backend));
    EXPECT_EQ(read(path), "a");
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("a.jpg"));
    EXPECT_EQ(jobs[0]->title(), QStringLiteral("Copying “a.jpg”"));
    // export_() hands the path to its caller and leaves `openFile` alone.
    EXPECT_TRUE(opened.isEmpty());

    // An item deleted on the phone meanwhile: cancelled, with no failure.
    const device::RemoteItem gone = phoneItem(backend, QStringLiteral("b.jpg"));
    ASSERT_TRUE(QFile::remove(onPhone(QStringLiteral("b.jpg"))));
    try {
        blockOn(manager->export_(gone, backend));
        ADD_FAILURE() << "no error";
    } catch (const DeviceError &error) {
        EXPECT_EQ(error.code(), DeviceError::Code::cancelled);
    }
    EXPECT_TRUE(jobs[1]->failures().isEmpty());
    EXPECT_EQ(jobs[1]->vanished(), 1);
}
