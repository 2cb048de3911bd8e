// Copies to this computer write into unnamed files where the file system allows them, so that
// nothing of a copy has a name in the user's folder until it is whole.
#include "TransferFixture.h"

#include <QProcess>
#include <csignal>
#include <sys/stat.h>

using namespace transfer;
using testing_support::processUntil;
using Refusal = transfer::local::UnnamedFile::Refusal;

namespace {

class UnnamedFilesTest : public testing_support::TransferFixture
{
protected:
    // Reads the entry itself with lstat, so a link in place of a copied file would show as a link
    // and not as its target. The struct starts zeroed and the call's result is not looked at: for
    // a path that does not exist, mode and time stay 0 and the caller's comparisons fail.
    static struct stat statOf(const QString &path)
    {
        struct stat info
        {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        return info;
    }
};

} // namespace

// Holds the phone's download open so that the destination folder can be listed in the middle of a
// copy, then lets it go and lists the folder again.
TEST_F(UnnamedFilesTest, WhileAFileIsWrittenOnlyARefusingFileSystemShowsItsPartFile)
{
    // The refusal's number goes into the folder and file names, so the second round starts in an
    // empty folder and cannot see what the first one wrote. The literal "photo1" below relies on
    // Refusal::open having the value 1.
    for (const Refusal refusal : {Refusal::none, Refusal::open}) {
        SCOPED_TRACE(int(refusal));
        local::UnnamedFile::setRefusalForTests(refusal);
        const QString out = QStringLiteral("Out%1").arg(int(refusal));
        QDir().mkpath(onComputer(out));
        // Must be set before copy() starts; otherwise the download could finish before the folder
        // is looked at.
        phone->holdDownloads = true;
        const quint32 id = phone->addFile(QStringLiteral("photo%1.jpg").arg(int(refusal)), "the photo");
        manager->copy({phone->item(id)}, phone, onComputer(out));
        ASSERT_TRUE(processUntil([&] { return phone->heldDownloads() == 1; }));
        const QStringList meanwhile = tree(onComputer(out));
        if (refusal == Refusal::none) {
            // An unnamed file has no directory entry, so the folder lists as empty although the
            // copy is under way.
            EXPECT_EQ(meanwhile, QStringList());
        } else {
            // A fatal check, because the next one reads element 0 of the list.
            ASSERT_EQ(meanwhile.size(), 1);
            EXPECT_TRUE(meanwhile[0].startsWith(QStringLiteral(".photo1.jpg.")) &&
                        meanwhile[0].endsWith(QStringLiteral(".part")));
        }
        phone->release();
        runQueue();
        // The whole listing is compared, so a part file left behind under its own name would fail
        // here too.
        EXPECT_EQ(tree(onComputer(out)), QStringList{QStringLiteral("photo%1.jpg").arg(int(refusal))});
        EXPECT_EQ(read(onComputer(out + QStringLiteral("/photo%1.jpg").arg(int(refusal)))), "the photo");
    }
}

// Where naming through /proc is refused, the file written so far goes through a part file and
// so does the rest of the job; a Replace answer still replaces in one step.
TEST_F(UnnamedFilesTest, EveryWayOfWritingGivesTheSameFilesWithTheirAttributes)
{
    write(onPhone(QStringLiteral("Photos/a.jpg")), "a");
    // 300 * 1024 is 307200 bytes, against one to three bytes in the other files.
    write(onPhone(QStringLiteral("Photos/b.jpg")), QByteArray(300 * 1024, 'b')); // a batch of its own
    write(onPhone(QStringLiteral("Photos/c.jpg")), "c");
    write(onPhone(QStringLiteral("top.txt")), "new");
    // A moment far in the past, so a copy that merely kept the time of its own writing cannot
    // match by chance.
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
    for (const char *name : {"Photos/a.jpg", "Photos/b.jpg", "Photos/c.jpg", "top.txt"}) {
        QFile file(onPhone(QString::fromLatin1(name)));
        // Qt sets a file's time through an open file. ReadWrite without Truncate keeps the content
        // written above.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    auto backend = demo();
    for (const Refusal refusal : {Refusal::none, Refusal::open, Refusal::link}) {
        SCOPED_TRACE(int(refusal));
        local::UnnamedFile::setRefusalForTests(refusal);
        const QString out = QStringLiteral("Out%1").arg(int(refusal));
        write(onComputer(out + QStringLiteral("/top.txt")), "old");
        // Another name for the old file: it keeps the old content when the copy replaces it.
        ASSERT_TRUE(
            ::link(QFile::encodeName(onComputer(out + QStringLiteral("/top.txt"))).constData(),
                   QFile::encodeName(onComputer(QStringLiteral("old%1").arg(int(refusal)))).constData()) ==
            0);
        // Each round runs into its own Out folder with an old top.txt in it, so the replace answer
        // is needed every time, whichever way of writing is in force.
        const JobPtr job = copy(
            {phoneItem(backend, QStringLiteral("Photos")), phoneItem(backend, QStringLiteral("top.txt"))},
            backend, out, ConflictPolicy::replace);
        ASSERT_TRUE(job);
        EXPECT_EQ(failureLines(job), QStringList());
        EXPECT_EQ(tree(onComputer(out)),
                  (QStringList{QStringLiteral("Photos/"), QStringLiteral("Photos/a.jpg"),
                               QStringLiteral("Photos/b.jpg"), QStringLiteral("Photos/c.jpg"),
                               QStringLiteral("top.txt")}));
        EXPECT_EQ(read(onComputer(out + QStringLiteral("/Photos/b.jpg"))), QByteArray(300 * 1024, 'b'));
        EXPECT_EQ(read(onComputer(out + QStringLiteral("/top.txt"))), "new");
        // The hard link and the old top.txt were one file on disk. Writing the new content into
        // that file would change what is read here to "new"; "old" shows that the name top.txt was
        // given to another file.
        EXPECT_EQ(read(onComputer(QStringLiteral("old%1").arg(int(refusal)))), "old");
        for (const char *name : {"Photos/a.jpg", "Photos/b.jpg", "Photos/c.jpg", "top.txt"}) {
            const struct stat info = statOf(onComputer(out + QLatin1Char('/') + QString::fromLatin1(name)));
            // The mask drops the file type and keeps the permission bits: 0100644 & 07777 is 0644.
            // A file left at 0600, as temporary files often are, would fail.
            EXPECT_EQ(info.st_mode & 07777, 0644u) << name;
            EXPECT_EQ(info.st_mtim.tv_sec, 1500000000) << name;
        }
    }
}

// Run by the test below in a process of its own, which it kills mid-copy.
TEST_F(UnnamedFilesTest, CopyUntilKilled)
{
    // Without the variable the test skips itself, so an ordinary run of the whole suite is not
    // killed here.
    const QByteArray into = qgetenv("TOVARINDO_TEST_KILLED_COPY_INTO");
    if (into.isEmpty())
        GTEST_SKIP() << "run by AProcessThatDiesMidCopyLeavesNothingBehind";
    // 8 << 20 is 8 MiB, which makes 512 KiB a chunk. The size leaves plenty still to copy when the
    // first progress is seen.
    write(onPhone(QStringLiteral("big.bin")), QByteArray(8 << 20, 'x')); // 16 chunks of the demo copier
    auto backend = demo();
    manager->copy({phoneItem(backend, QStringLiteral("big.bin"))}, backend, QString::fromLocal8Bit(into));
    // The job may not exist yet on the first passes, hence the null check before its bytes are
    // read.
    ASSERT_TRUE(processUntil([this] { return manager->job() && manager->job()->doneBytes() > 0; }));
    // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up. Whatever is gone
    // afterwards went without the program's help.
    std::raise(SIGKILL);
}

TEST_F(UnnamedFilesTest, AProcessThatDiesMidCopyLeavesNothingBehind)
{
    QDir().mkpath(onComputer(QStringLiteral("Out")));
    local::UnnamedFile::setRefusalForTests(Refusal::none);
    // Tries the very folder the child will copy into, since support depends on the file system.
    // The forced refusal is lifted first, or the probe would report the setting and not the disk.
    if (!local::UnnamedFile::open(onComputer(QStringLiteral("Out/probe"))))
        GTEST_SKIP() << "the file system here refuses unnamed files";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child inherits the environment, so a value set for the outer run is taken out. The
    // refusal set above lives in this process and does not reach the child either.
    environment.remove(QStringLiteral("TOVARINDO_TEST_UNNAMED_FILES"));
    environment.insert(QStringLiteral("TOVARINDO_TEST_KILLED_COPY_INTO"), onComputer(QStringLiteral("Out")));
    child.setProcessEnvironment(environment);
    // Starts this same test program again, narrowed to the one test that kills itself.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=UnnamedFilesTest.CopyUntilKilled")});
    ASSERT_TRUE(child.waitForFinished(60000));
    // QProcess reports death by a signal as CrashExit. A child that skipped or failed early would
    // exit normally and also leave the folder empty, so without this check the last one could pass
    // for the wrong reason.
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAllStandardOutput().toStdString();
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList());
}
