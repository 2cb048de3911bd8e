/*
 * Runs copies from a phone to this computer through the transfer manager and checks the resulting
 * folder tree, the job's counters, its failures and the banner. Tests that need real files use the
 * demo backend over a temporary folder, while those that need odd names, held downloads or a lost
 * connection script the fake phone. The helper copy queues a job, answers conflicts with the given
 * policy and returns the job; tests that must act in the middle of a copy call the manager
 * themselves and drain the queue with runQueue at the end.
 */
#include "TransferFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace transfer;
using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::FakePhone;
using testing_support::processUntil;

namespace {

class DownloadEngineTest : public testing_support::TransferFixture
{};

} // namespace

TEST_F(DownloadEngineTest, CopiesFoldersWithTheirContentsAndGivesUniqueTopNames)
{
    write(onPhone(QStringLiteral("DCIM/Camera/a.jpg")), "camera");
    write(onPhone(QStringLiteral("DCIM/b.txt")), "text");
    write(onPhone(QStringLiteral("DCIM/.thumbs")), "hidden");
    QDir().mkpath(onPhone(QStringLiteral("Empty")));
    write(onPhone(QStringLiteral("one/a.jpg")), "one");
    write(onPhone(QStringLiteral("two/A.JPG")), "two");
    // A fixed time in whole seconds, far from the present, so that a copy stamped with the current
    // time can't pass by accident.
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
    {
        QFile file(onPhone(QStringLiteral("DCIM/b.txt")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    auto backend = demo();
    const QList<device::RemoteItem> items = {
        phoneItem(backend, QStringLiteral("DCIM")), phoneItem(backend, QStringLiteral("Empty")),
        phoneItem(backend, QStringLiteral("one/a.jpg")), phoneItem(backend, QStringLiteral("two/A.JPG"))};

    const JobPtr job = copy(items, backend, QStringLiteral("Copies"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->title(), QStringLiteral("Copying 4 items to “Copies”"));
    EXPECT_EQ(job->destination(), onComputer(QStringLiteral("Copies")));
    EXPECT_EQ(job->stage(), TransferJob::Stage::finished);
    // Folders are not counted: the four files are the two inside DCIM and the two picked from one
    // and two.
    EXPECT_EQ(job->doneFiles(), 4);
    // The bytes are those of camera, text, one and two, 16 in all. The hidden .thumbs file adds
    // nothing, as it is left out of the copy.
    EXPECT_EQ(job->doneBytes(), 6u + 4 + 3 + 3);
    // A.JPG clashes with a.jpg although only the case differs, so the later one in the selection
    // gets the number, placed before its extension.
    EXPECT_EQ(
        sorted(tree(onComputer(QStringLiteral("Copies")))),
        sorted({"A (1).JPG", "DCIM/", "DCIM/Camera/", "DCIM/Camera/a.jpg", "DCIM/b.txt", "Empty/", "a.jpg"}));
    EXPECT_EQ(read(onComputer(QStringLiteral("Copies/A (1).JPG"))), "two");
    const QFileInfo text(onComputer(QStringLiteral("Copies/DCIM/b.txt")));
    EXPECT_EQ(text.lastModified().toUTC(), stamp);
    struct stat info
    {};
    ASSERT_EQ(::stat(QFile::encodeName(text.filePath()).constData(), &info), 0);
    // The finished copy must have ordinary permissions, readable by others, whatever mode it had
    // while it was being written.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    ASSERT_TRUE(manager->banner());
    EXPECT_EQ(manager->banner()->text, QStringLiteral("Copied 4 items to “Copies”"));
    const QString out = onComputer(QStringLiteral("Copies/"));
    // Only the four selected items are revealed, in the order of the selection and under their
    // final names, so the renamed file appears as A (1).JPG.
    EXPECT_EQ(manager->banner()->reveal,
              (QStringList{out + "DCIM", out + "Empty", out + "a.jpg", out + "A (1).JPG"}));
}

TEST_F(DownloadEngineTest, AnswersDecideWhatHappensToExistingNames)
{
    write(onPhone(QStringLiteral("DCIM/b.txt")), "new");
    write(onPhone(QStringLiteral("DCIM/Sub/c.txt")), "new");
    auto backend = demo();
    const device::RemoteItem dcim = phoneItem(backend, QStringLiteral("DCIM"));
    for (const QString &place : {QStringLiteral("Keep"), QStringLiteral("Skip"), QStringLiteral("Replace")}) {
        write(onComputer(place + QStringLiteral("/DCIM/b.txt")), "old");
        write(onComputer(place + QStringLiteral("/DCIM/keep.txt")), "mine");
    }
    // Occupies the first free number, so keepBoth has to go on to DCIM (2). The empty folder must
    // not be merged into.
    QDir().mkpath(onComputer(QStringLiteral("Keep/DCIM (1)")));

    const JobPtr kept = copy({dcim}, backend, QStringLiteral("Keep"), ConflictPolicy::keepBoth);
    EXPECT_EQ(sorted(tree(onComputer(QStringLiteral("Keep")))),
              sorted({"DCIM/", "DCIM/b.txt", "DCIM/keep.txt", "DCIM (1)/", "DCIM (2)/", "DCIM (2)/b.txt",
                      "DCIM (2)/Sub/", "DCIM (2)/Sub/c.txt"}));
    EXPECT_EQ(read(onComputer(QStringLiteral("Keep/DCIM/b.txt"))), "old");

    const JobPtr skipped = copy({dcim}, backend, QStringLiteral("Skip"), ConflictPolicy::skip);
    // Skipping a folder skips all of it: Sub/c.txt is not copied either, although nothing on the
    // computer has that name, so the job has no files at all.
    EXPECT_EQ(skipped->totalFiles(), 0);
    EXPECT_EQ(sorted(tree(onComputer(QStringLiteral("Skip")))),
              sorted({"DCIM/", "DCIM/b.txt", "DCIM/keep.txt"}));
    EXPECT_EQ(manager->banner()->text, QStringLiteral("Copied 0 items to “Skip”"));
    EXPECT_TRUE(manager->banner()->reveal.isEmpty());

    copy({dcim}, backend, QStringLiteral("Replace"), ConflictPolicy::replace);
    // Replace merges folders and replaces file by file: b.txt is overwritten, Sub is added, and
    // keep.txt, which the phone doesn't have, survives.
    EXPECT_EQ(sorted(tree(onComputer(QStringLiteral("Replace")))),
              sorted({"DCIM/", "DCIM/b.txt", "DCIM/keep.txt", "DCIM/Sub/", "DCIM/Sub/c.txt"}));
    EXPECT_EQ(read(onComputer(QStringLiteral("Replace/DCIM/b.txt"))), "new");
    EXPECT_EQ(read(onComputer(QStringLiteral("Replace/DCIM/keep.txt"))), "mine");
}

TEST_F(DownloadEngineTest, WhatLooksLikeAPartFileIsNeverTouched)
{
    write(onPhone(QStringLiteral("a.jpg")), "fresh");
    write(onPhone(QStringLiteral("b.jpg")), "fresh b");
    write(onComputer(QStringLiteral("Outside/secret")), "secret");
    write(onComputer(QStringLiteral("Out/.b.jpg.part")), "the user's own file");
    // A link in the place of a likely temporary name: a copy that opened it for writing would
    // overwrite the file outside the destination.
    ASSERT_TRUE(QFile::link(onComputer(QStringLiteral("Outside/secret")),
                            onComputer(QStringLiteral("Out/.a.jpg.part"))));
    auto backend = demo();
    copy({phoneItem(backend, QStringLiteral("a.jpg")), phoneItem(backend, QStringLiteral("b.jpg"))}, backend,
         QStringLiteral("Out"));
    // Both lookalikes are still there and no further temporary file is left beside the two
    // finished copies.
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))),
              (QStringList{".a.jpg.part", ".b.jpg.part", "a.jpg", "b.jpg"}));
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/a.jpg"))), "fresh");
    EXPECT_TRUE(QFileInfo(onComputer(QStringLiteral("Out/.a.jpg.part"))).isSymLink());
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/.b.jpg.part"))), "the user's own file");
    EXPECT_EQ(read(onComputer(QStringLiteral("Outside/secret"))), "secret");
}

TEST_F(DownloadEngineTest, ANameMadeMeanwhileByAnotherProgramIsKept)
{
    write(onPhone(QStringLiteral("a.jpg")), "phone");
    auto backend = demo();
    const device::RemoteItem a = phoneItem(backend, QStringLiteral("a.jpg"));
    // Another program saves a file of that name once the copy has begun: no question was asked.
    const auto watch = QObject::connect(manager.get(), &TransferManager::jobChanged, [this] {
        if (const JobPtr job = manager->job()) {
            // The lambda holds a raw pointer because the connection belongs to the job; a shared
            // pointer captured here would keep the job alive through its own connection.
            QObject::connect(job.get(), &TransferJob::currentNameChanged, [this, job = job.get()] {
                // The file is written while the job already names a.jpg, which is after existing
                // names were looked at. The existence check keeps a repeated signal from writing
                // it again.
                if (job->currentName() == QLatin1String("a.jpg") &&
                    !QFileInfo::exists(onComputer(QStringLiteral("Out/a.jpg"))))
                    write(onComputer(QStringLiteral("Out/a.jpg")), "theirs");
            });
        }
    });
    const JobPtr job = copy({a}, backend, QStringLiteral("Out"));
    QObject::disconnect(watch);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->failures().isEmpty());
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/a.jpg"))), "theirs");
    // The clash is found when the finished file is put in place, and it is settled by numbering
    // instead of by a failure or an overwrite.
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/a (1).jpg"))), "phone");
    ASSERT_TRUE(manager->banner());
    EXPECT_EQ(manager->banner()->reveal, QStringList{onComputer(QStringLiteral("Out/a (1).jpg"))});
}

TEST_F(DownloadEngineTest, ALinkToAFolderIsMergedIntoAndNeverReplaced)
{
    write(onPhone(QStringLiteral("Photos/a.jpg")), "a");
    write(onComputer(QStringLiteral("Elsewhere/Photos/keep.txt")), "mine");
    QDir().mkpath(onComputer(QStringLiteral("Out")));
    // Out/Photos is a link to a folder elsewhere, so replacing it as if it were a file would cut
    // the user's link.
    ASSERT_TRUE(QFile::link(onComputer(QStringLiteral("Elsewhere/Photos")),
                            onComputer(QStringLiteral("Out/Photos"))));
    auto backend = demo();
    const JobPtr job = copy({phoneItem(backend, QStringLiteral("Photos"))}, backend, QStringLiteral("Out"),
                            ConflictPolicy::replace);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->failures().isEmpty());
    EXPECT_TRUE(QFileInfo(onComputer(QStringLiteral("Out/Photos"))).isSymLink());
    // The copy goes through the link into the folder it points to, next to what was there.
    EXPECT_EQ(read(onComputer(QStringLiteral("Elsewhere/Photos/a.jpg"))), "a");
    EXPECT_EQ(read(onComputer(QStringLiteral("Elsewhere/Photos/keep.txt"))), "mine");
}

// The demo phone sends each of four small files only once the test writes it (named pipes in
// its folder): they go to its worker as one batch, and each is named while it comes and counted
// once it is written.
TEST_F(DownloadEngineTest, EachFileOfABatchIsNamedWhileItComesAndCountedOnceWritten)
{
    const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg"),
                            QStringLiteral("d.jpg")};
    ASSERT_TRUE(QDir().mkpath(onPhone(QStringLiteral("Held"))));
    for (const QString &name : names) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(onPhone(QStringLiteral("Held/") + name)).constData(), 0600), 0);
    }
    auto backend = demo();
    QList<device::RemoteItem> items;
    for (const QString &name : names)
        items << phoneItem(backend, QStringLiteral("Held/") + name);

    manager->copy(items, backend, onComputer(QStringLiteral("Out")));
    for (qsizetype i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        // The phone's worker waits in the file until something writes it.
        const QByteArray pipe = QFile::encodeName(onPhone(QStringLiteral("Held/") + names[i]));
        int writer = -1;
        ASSERT_TRUE(processUntil([&] {
            // Opening a pipe for writing without blocking fails until a reader has it open, so
            // success proves that the worker has reached this very file.
            writer = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        }));
        // The clock is moved by hand and pending events are run before the job is read. The worker
        // still waits for data meanwhile, so it can't go on to the next file and change the values
        // below.
        clock.advance(100ms);
        drainEvents();
        const JobPtr job = manager->job();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->stage(), TransferJob::Stage::working);
        EXPECT_EQ(job->currentName(), names[i]);
        // Files before this one are counted, this one is not: in the third round c.jpg is named
        // and doneFiles is 2.
        EXPECT_EQ(job->doneFiles(), i);
        EXPECT_EQ(job->totalFiles(), 4);
        const QByteArray content = names[i].left(1).toLatin1();
        // One byte is the whole file; closing the pipe afterwards gives the reader its end of file
        // and lets it go on.
        EXPECT_EQ(::write(writer, content.constData(), size_t(content.size())), content.size());
        ::close(writer);
    }
    runQueue();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->stage(), TransferJob::Stage::finished);
    EXPECT_EQ(jobs[0]->doneFiles(), 4);
    EXPECT_EQ(failureLines(jobs[0]), QStringList());
    for (const QString &name : names)
        EXPECT_EQ(read(onComputer(QStringLiteral("Out/") + name)), name.left(1).toLatin1());
}

TEST_F(DownloadEngineTest, ACancelledCopyLeavesNothingBehindAndTheOriginalUntouched)
{
    // The fake phone stops inside the download until release is called, which gives the test a
    // fixed moment at which to cancel.
    phone->holdDownloads = true;
    const quint32 big = phone->addFile(QStringLiteral("big.bin"), QByteArray(1000, 'n'));
    write(onComputer(QStringLiteral("Out/big.bin")), "original");
    manager->copy({phone->item(big)}, phone, onComputer(QStringLiteral("Out")));
    // The name exists on the computer, so the job must first ask. Nothing is downloaded until the
    // question is answered.
    ASSERT_TRUE(processUntil([&] { return manager->job() && manager->job()->conflict(); }));
    manager->job()->conflict()->answer(ConflictPolicy::replace);
    // Cancelling before the download is held would test a job that had not started writing.
    ASSERT_TRUE(processUntil([&] { return phone->heldDownloads() == 1; }));
    manager->cancel();
    phone->release(); // writes half of the part file, then learns of the cancel
    runQueue();
    EXPECT_EQ(jobs[0]->stage(), TransferJob::Stage::cancelled);
    EXPECT_TRUE(jobs[0]->failures().isEmpty());
    EXPECT_FALSE(manager->banner());
    // The part file is removed, and since the original is replaced only by a complete copy, it is
    // still whole.
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList{QStringLiteral("big.bin")});
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/big.bin"))), "original");
}

TEST_F(DownloadEngineTest, ItemsDeletedOnThePhoneMeanwhileCountAsVanished)
{
    write(onPhone(QStringLiteral("a.jpg")), "a");
    write(onPhone(QStringLiteral("b.jpg")), "b");
    auto backend = demo();
    const device::RemoteItem a = phoneItem(backend, QStringLiteral("a.jpg"));
    const device::RemoteItem b = phoneItem(backend, QStringLiteral("b.jpg"));
    // Removed after both items were listed, so the job learns of it only when it asks for the
    // file.
    ASSERT_TRUE(QFile::remove(onPhone(QStringLiteral("b.jpg"))));
    const JobPtr job = copy({a, b}, backend, QStringLiteral("Out"));
    EXPECT_EQ(job->vanished(), 1);
    EXPECT_TRUE(job->failures().isEmpty());
    EXPECT_EQ(manager->banner()->text,
              QStringLiteral("Copied 1 item to “Out”. 1 item had already been deleted on the phone"));
    // A vanished file is reported twice: once as deleted, with its id, and once as a sign that the
    // listing is out of date.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].kind, PhoneChange::Kind::deleted);
    EXPECT_EQ(changes[0].ids, QSet<quint32>{b.id});
    EXPECT_EQ(changes[1].kind, PhoneChange::Kind::outOfDate);
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList{QStringLiteral("a.jpg")});
}

TEST_F(DownloadEngineTest, NamesThatCantBeAPathHereAreFailuresAndTheRestIsCopied)
{
    // A folder called .. would put evil.txt above the destination if its name were used in a path.
    const quint32 up = phone->addFolder(QStringLiteral(".."));
    phone->addFile(QStringLiteral("evil.txt"), "x", up);
    const quint32 ok = phone->addFolder(QStringLiteral("ok"));
    phone->addFile(QStringLiteral("x/y"), "x", ok);
    phone->addFile(QStringLiteral("."), "x", ok);
    phone->addFile(QString(), "x", ok);
    phone->addFile(QStringLiteral("good.txt"), "good", ok);
    const quint32 nul = phone->addFile(QStringLiteral("a") + QChar(0) + QStringLiteral("b"), "x");
    const JobPtr job =
        copy({phone->item(up), phone->item(ok), phone->item(nul)}, phone, QStringLiteral("Out"));
    const auto line = [](const QString &name) {
        return name + QStringLiteral(": The name “") + name +
               QStringLiteral("” can't be used on this computer.");
    };
    // The selected items come first, in their order, followed by the children of ok in theirs. An
    // empty name still gets a line, which then starts with the colon.
    EXPECT_EQ(failureLines(job),
              (QStringList{line(".."), line(QStringLiteral("a") + QChar(0) + QStringLiteral("b")),
                           line("x/y"), line("."), line("")}));
    EXPECT_EQ(job->stage(), TransferJob::Stage::finished);
    // The whole computer folder is listed, not just Out, so that a file written outside the
    // destination would show up.
    EXPECT_EQ(tree(computerDir.path()), (QStringList{"Out/", "Out/ok/", "Out/ok/good.txt"}));
}

TEST_F(DownloadEngineTest, ALostPhoneStopsTheJobWithOneFailure)
{
    const quint32 a = phone->addFile(QStringLiteral("a"), "a");
    const quint32 b = phone->addFile(QStringLiteral("b"), "b");
    const quint32 c = phone->addFile(QStringLiteral("c"), "c");
    // The first download succeeds and the connection is then lost: a is copied, b fails, and c
    // must not even be asked for.
    phone->disconnectAfterDownloads = 1;
    const JobPtr job = copy({phone->item(a), phone->item(b), phone->item(c)}, phone, QStringLiteral("Out"));
    EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    // The failure is tied to the file being fetched when the phone went; the rest of the selection
    // gets no lines of its own.
    EXPECT_EQ(failureLines(job), QStringList{QStringLiteral("b: The phone was disconnected.")});
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(phone->calls.contains(QStringLiteral("download %1").arg(c)));
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList{QStringLiteral("a")});
    // The job ended as cancelled without the user asking for it, so it stays visible to show its
    // failure.
    EXPECT_TRUE(job->isVisible());
}

TEST_F(DownloadEngineTest, AFolderThatCantBeListedCopiesNothing)
{
    const quint32 fine = phone->addFile(QStringLiteral("fine.txt"), "x");
    const quint32 gone = phone->addFolder(QStringLiteral("Gone"));
    const device::RemoteItem folder = phone->item(gone);
    phone->erase(gone);
    const JobPtr job = copy({phone->item(fine), folder}, phone, QStringLiteral("Out"));
    EXPECT_EQ(failureLines(job), QStringList{QStringLiteral("Gone: That folder is gone.")});
    // Listing comes before any writing: because one folder can't be listed, fine.txt is not copied
    // and the destination folder isn't made.
    EXPECT_FALSE(QFileInfo::exists(onComputer(QStringLiteral("Out"))));
}
