/*
 * Tests the manager's queue of jobs: their order, cancellation, visibility, banners and shutdown.
 * Many tests hold the fake phone's downloads, which stops the running job at a known point, then
 * act on the manager and release the download. Time comes from the fixture's manual clock, so a
 * timer moves on only when a test advances the clock, and events have to be drained before the
 * effect can be seen. The outcome is read from the published jobs, the banner, the change notices
 * and the calls the phone recorded.
 */
#include "TransferFixture.h"
#include "device/DeviceError.h"

using namespace transfer;
using namespace std::chrono_literals;
using testing_support::blockOn;
using testing_support::drainEvents;
using testing_support::FakePhone;
using testing_support::processUntil;

namespace {

class TransferQueueTest : public testing_support::TransferFixture
{};

} // namespace

TEST_F(TransferQueueTest, JobsRunOneAfterAnotherInCallOrder)
{
    // Set before anything is queued, so that the first download already stops and the job stays in
    // the middle of its work.
    phone->holdDownloads = true;
    const quint32 a = phone->addFile(QStringLiteral("a.jpg"), "aaaa");
    const quint32 b = phone->addFile(QStringLiteral("b.jpg"), "bbbb");
    manager->copy({phone->item(a)}, phone, onComputer(QStringLiteral("First")));
    manager->copy({phone->item(b)}, phone, onComputer(QStringLiteral("Second")));
    // One held download proves that the first job is in its body. Draining afterwards gives the
    // second job every chance to start too early.
    ASSERT_TRUE(processUntil([&] { return phone->heldDownloads() == 1; }));
    drainEvents();
    // The second job is made only once the first job's body has returned.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->title(), QStringLiteral("Copying 1 item to “First”"));
    // `holdDownloads` stays set, so the second job's download is held in its turn and the state
    // between the two jobs can be examined.
    phone->release();
    ASSERT_TRUE(processUntil([&] { return phone->heldDownloads() == 1; }));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->stage(), TransferJob::Stage::finished);
    EXPECT_FALSE(manager->banner()); // publishing the next job cleared the first one's banner
    phone->release();
    runQueue();
    // One download for each file, in the order of the copy() calls; a repeated or swapped request
    // would change this list.
    EXPECT_EQ(phone->calls,
              (QStringList{QStringLiteral("download %1").arg(a), QStringLiteral("download %1").arg(b)}));
    EXPECT_EQ(manager->banner()->text, QStringLiteral("Copied 1 item to “Second”"));
}

TEST_F(TransferQueueTest, SheetShowsAfterAMomentAndBannersLiveTwelveSeconds)
{
    phone->holdDownloads = true;
    const quint32 slow = phone->addFile(QStringLiteral("slow.bin"), "1234");
    manager->copy({phone->item(slow)}, phone, onComputer(QStringLiteral("Out")));
    ASSERT_TRUE(processUntil([&] { return phone->heldDownloads() == 1; }));
    // Lets the task that shows the sheet start its timer before the clock moves; otherwise the 399
    // ms might not count towards it.
    drainEvents();
    clock.advance(399ms);
    drainEvents();
    EXPECT_FALSE(jobs[0]->isVisible());
    // 399 ms and 2 ms make 401 ms, so the sheet's delay ends after the first step and no later
    // than the second.
    clock.advance(2ms);
    drainEvents();
    EXPECT_TRUE(jobs[0]->isVisible());
    phone->release();
    runQueue();

    // A job that ends within the moment is never shown; its banner is.
    phone->holdDownloads = false;
    const quint32 quick = phone->addFile(QStringLiteral("quick.bin"), "1234");
    manager->copy({phone->item(quick)}, phone, onComputer(QStringLiteral("Out")));
    runQueue();
    // Well past the 401 ms at which the slow job was visible: a timer left behind by the ended job
    // would have shown it by now.
    clock.advance(1s);
    drainEvents();
    EXPECT_FALSE(jobs[1]->isVisible());
    // The manager lets go of a job that ended without failures; `jobs` still holds it, which is
    // why its state can be read here.
    EXPECT_FALSE(manager->job());
    ASSERT_TRUE(manager->banner());
    EXPECT_EQ(manager->banner()->reveal, QStringList{onComputer(QStringLiteral("Out/quick.bin"))});

    // Two banners five seconds apart: the first one's timer leaves the second alone.
    const Banner first{QUuid::createUuid(), QStringLiteral("First"), {}};
    const Banner second{QUuid::createUuid(), QStringLiteral("Second"), {}};
    detail::contextOf(*manager).show(first);
    drainEvents(); // the timer starts with its task
    clock.advance(5s);
    detail::contextOf(*manager).show(second);
    drainEvents();
    // Now 12 s after the first banner but only 7 s after the second. The first timer runs out here
    // and must not take away a banner it wasn't started for.
    clock.advance(7s);
    drainEvents();
    ASSERT_TRUE(manager->banner());
    EXPECT_EQ(manager->banner()->text, QStringLiteral("Second"));
    // 7 s and 5 s make the second banner's own 12 s.
    clock.advance(5s);
    drainEvents();
    EXPECT_FALSE(manager->banner());

    // Failures show the sheet at once and keep the job until it is dismissed.
    const quint32 bad = phone->addFile(QStringLiteral("bad.bin"), "1234");
    // Makes the fake phone fail this one download, so the job ends with a failure instead of a
    // sentence.
    phone->failDownload.insert(bad);
    manager->copy({phone->item(bad)}, phone, onComputer(QStringLiteral("Out")));
    // The queue counts as done although the job is still on show: waiting for dismiss() doesn't
    // hold up later jobs.
    runQueue();
    ASSERT_EQ(manager->job(), jobs[2]);
    EXPECT_TRUE(jobs[2]->isVisible());
    EXPECT_EQ(failureLines(jobs[2]), QStringList{QStringLiteral("bad.bin: The file is damaged.")});
    EXPECT_FALSE(manager->banner());
    manager->cancel(); // an ended job: nothing to see
    EXPECT_EQ(jobs[2]->stage(), TransferJob::Stage::finished);
    manager->dismiss();
    EXPECT_FALSE(manager->job());
}

TEST_F(TransferQueueTest, ANewerGenerationCancelsTheJobsAlreadyQueued)
{
    phone->holdDownloads = true;
    const quint32 a = phone->addFile(QStringLiteral("a.jpg"), "aaaa");
    const quint32 b = phone->addFile(QStringLiteral("b.jpg"), "bbbb");
    manager->copy({phone->item(a)}, phone, onComputer(QStringLiteral("Out")));
    manager->copy({phone->item(b)}, phone, onComputer(QStringLiteral("Out")));
    // Deletes the same file the second job copies, so a queued job that ran after all would be
    // seen either in the phone's calls or by the missing file.
    manager->delete_({phone->item(b)}, phone);
    ASSERT_TRUE(processUntil([&] { return phone->heldDownloads() == 1; }));
    manager->dismiss(); // running: nothing happens
    EXPECT_EQ(manager->job(), jobs[0]);

    // Only the first job exists yet, and cancel() acts on that current job. The two behind it have
    // no job to cancel, so it is the newer generation that ends them when their turn comes.
    manager->advanceGeneration();
    manager->cancel();
    phone->release();
    runQueue();
    // Cancelled jobs are still made and published in their turn, so all three are recorded
    // although only the first reached the phone.
    ASSERT_EQ(jobs.size(), 3u);
    for (const JobPtr &job : jobs) {
        EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
        EXPECT_TRUE(job->failures().isEmpty());
    }
    EXPECT_EQ(phone->calls, QStringList{QStringLiteral("download %1").arg(a)});
    EXPECT_TRUE(phone->contains(b));
    EXPECT_FALSE(manager->banner());
    EXPECT_FALSE(manager->job());
    // tree() lists hidden entries too, so this also rules out a part file left by the download
    // that was under way.
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList());
    ASSERT_EQ(changes.size(), 1u); // the delete job tells even when it deleted nothing
    EXPECT_EQ(changes[0].kind, PhoneChange::Kind::deleted);
    EXPECT_TRUE(changes[0].ids.isEmpty());

    // Jobs queued after the advance run normally.
    phone->holdDownloads = false;
    manager->delete_({phone->item(b)}, phone);
    runQueue();
    EXPECT_EQ(jobs.back()->stage(), TransferJob::Stage::finished);
    EXPECT_FALSE(phone->contains(b));
}

TEST_F(TransferQueueTest, CancelWhileTheQuestionWaitsLeavesEverythingAsItWas)
{
    // The same name on both sides, with different contents, raises the question and later shows
    // which file survived.
    write(onPhone(QStringLiteral("a.jpg")), "new");
    write(onComputer(QStringLiteral("Out/a.jpg")), "old");
    auto backend = demo();
    manager->copy({phoneItem(backend, QStringLiteral("a.jpg"))}, backend, onComputer(QStringLiteral("Out")));
    ASSERT_TRUE(processUntil([&] { return manager->job() && manager->job()->conflict(); }));
    const JobPtr job = manager->job();
    EXPECT_TRUE(job->isVisible()); // at once, within the first moment
    EXPECT_EQ(job->conflict()->count, 1);
    EXPECT_EQ(job->conflict()->example, QStringLiteral("a.jpg"));
    EXPECT_EQ(job->conflict()->place, QStringLiteral("Out"));

    manager->cancel();
    // The question is withdrawn within cancel() itself, before the event loop runs again.
    EXPECT_FALSE(job->conflict());
    runQueue();
    EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    EXPECT_TRUE(job->failures().isEmpty());
    EXPECT_FALSE(manager->banner());
    // No second name and no hidden part file: nothing was written before the question had an
    // answer.
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList{QStringLiteral("a.jpg")});
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/a.jpg"))), "old");
}

TEST_F(TransferQueueTest, ACopyIntoTheRootCallsIt)
{
    // "tmp" is taken in the computer's root: the question comes, and Skip writes nothing there.
    const quint32 tmp = phone->addFile(QStringLiteral("tmp"), "a file of the phone");
    manager->copy({phone->item(tmp)}, phone, QStringLiteral("/"));
    ASSERT_TRUE(processUntil([&] { return manager->job() && manager->job()->conflict(); }));
    const JobPtr job = manager->job();
    // The root has no last path component to show, so the title, the question and the banner use
    // “/” itself.
    EXPECT_EQ(job->title(), QStringLiteral("Copying 1 item to “/”"));
    EXPECT_EQ(job->conflict()->place, QStringLiteral("/"));
    job->conflict()->answer(ConflictPolicy::skip);
    runQueue();
    // Replacing the entry would have turned the computer's folder into a file.
    EXPECT_TRUE(QFileInfo(QStringLiteral("/tmp")).isDir());
    ASSERT_TRUE(manager->banner());
    EXPECT_EQ(manager->banner()->text, QStringLiteral("Copied 0 items to “/”"));
    // A skipped item leaves no new file, so the banner has nothing to reveal.
    EXPECT_TRUE(manager->banner()->reveal.isEmpty());
}

TEST_F(TransferQueueTest, TheBannerCountsItemsThatHadVanished)
{
    // The two counts cover the singular and the plural. The comma in 1,234 comes from the US
    // English locale that SetUp() makes the default.
    for (const auto &[count, tail] :
         {std::pair{1, ". 1 item had already been deleted on the phone"},
          std::pair{1234, ". 1,234 items had already been deleted on the phone"}}) {
        auto job = workingJob(TransferJob::Kind::toComputer, QStringLiteral("Copying"));
        job->setVanished(count);
        // Calls finish() directly, without the queue, so the vanished count can be set by hand.
        // The second round's banner replaces the first.
        detail::contextOf(*manager).finish(job, QStringLiteral("Copied 2 items to “Out”"), {});
        ASSERT_TRUE(manager->banner());
        EXPECT_EQ(manager->banner()->text,
                  QStringLiteral("Copied 2 items to “Out”") + QString::fromUtf8(tail));
    }
}

TEST_F(TransferQueueTest, OnlyAJobFinishedWithItsSentenceLeavesABanner)
{
    using Kind = TransferJob::Kind;
    // `message` is the sentence handed to finish() and `banner` the text expected afterwards;
    // nullopt means none, which is different from an empty text.
    const struct
    {
        Kind kind;
        qint64 total, done;
        bool cancelled;
        std::optional<const char *> message;
        std::optional<const char *> banner;
    } cases[] = {
        {Kind::toComputer, 2, 2, false, "Copied 2 items to “Out”", "Copied 2 items to “Out”"},
        // Every item skipped: the ordinary sentence, for 0 items.
        {Kind::toComputer, 0, 0, false, "Copied 0 items to “Out”", "Copied 0 items to “Out”"},
        {Kind::toPhone, 2, 2, false, "Copied 2 items to “DCIM” on the phone",
         "Copied 2 items to “DCIM” on the phone"},
        {Kind::delete_, 3, 3, false, "Deleted 3 items from the phone", "Deleted 3 items from the phone"},
        // A stop is told by the sheet, never by a banner.
        {Kind::toComputer, 2000, 717, true, "Copied 717 items to “Out”", std::nullopt},
        {Kind::toPhone, 3, 1, true, "Copied 1 item to “DCIM” on the phone", std::nullopt},
        {Kind::delete_, 3, 1, true, "Deleted 1 item from the phone", std::nullopt},
        {Kind::install, 1, 0, true, "Installed “Game” on iPad", std::nullopt},
        // Open jobs end without a word, stopped or not.
        {Kind::open, 1, 1, false, std::nullopt, std::nullopt},
        {Kind::open, 1, 0, true, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        // Without this, a case that expects no banner would still see the one from the case
        // before.
        manager->closeBanner();
        auto job = workingJob(c.kind, QStringLiteral("Working"));
        job->setTotalFiles(c.total);
        job->setDoneFiles(c.done);
        // The token alone marks a stop. In this table each case with fewer files done than its
        // total is also cancelled.
        if (c.cancelled)
            job->token()->cancel();
        const std::optional<QString> message =
            c.message ? std::optional(QString::fromUtf8(*c.message)) : std::nullopt;
        detail::contextOf(*manager).finish(job, message, {});
        const std::optional<QString> shown =
            manager->banner() ? std::optional(manager->banner()->text) : std::nullopt;
        // Compares optionals, so a missing banner and a wrong text both fail; the sentence printed
        // tells which case it was.
        EXPECT_EQ(shown, c.banner ? std::optional(QString::fromUtf8(*c.banner)) : std::nullopt)
            << c.message.value_or("no message");
    }

    // Failures keep the sheet; closing it only drops the job.
    manager->closeBanner();
    const quint32 bad = phone->addFile(QStringLiteral("bad.bin"), "1234");
    phone->failDownload.insert(bad);
    manager->copy({phone->item(bad)}, phone, onComputer(QStringLiteral("Out")));
    runQueue();
    ASSERT_TRUE(manager->job());
    EXPECT_FALSE(manager->banner());
    // Dismissing must not make up for the banner that the failure held back.
    manager->dismiss();
    EXPECT_FALSE(manager->job());
    EXPECT_FALSE(manager->banner());
}

TEST_F(TransferQueueTest, ShutdownCancelsTheJobsRefusesNewOnesAndWaitsForTheQueue)
{
    phone->holdDownloads = true;
    const quint32 a = phone->addFile(QStringLiteral("a.jpg"), "aaaa");
    const quint32 b = phone->addFile(QStringLiteral("b.jpg"), "bbbb");
    manager->copy({phone->item(a)}, phone, onComputer(QStringLiteral("Out")));
    manager->delete_({phone->item(b)}, phone);
    ASSERT_TRUE(processUntil([&] { return phone->heldDownloads() == 1; }));
    int idle = 0;
    // Connected while the queue is busy, so the count covers just the change to idle: once for the
    // whole queue, not once for each job.
    QObject::connect(manager.get(), &TransferManager::idle, [&] { ++idle; });

    // Spawned rather than waited for, because shutdown() can't end before the held download does,
    // and the test has to look and release in between.
    auto stop = runtime::spawn(manager->shutdown(10s));
    drainEvents();
    EXPECT_TRUE(jobs[0]->isCancelled());
    EXPECT_FALSE(stop.isDone()) << "the download still runs";
    EXPECT_FALSE(manager->isIdle());
    // Once shutdown has begun, a copy is dropped without a word, while export_() throws, since its
    // caller waits for a path.
    manager->copy({phone->item(a)}, phone, onComputer(QStringLiteral("Later")));
    EXPECT_THROW(blockOn(manager->export_(phone->item(a), phone)), device::DeviceError);

    phone->release();
    ASSERT_TRUE(processUntil([&] { return stop.isDone(); }));
    // True means that the queue ended within the limit; the next test gets false for running out
    // of time.
    EXPECT_TRUE(stop.result());
    EXPECT_TRUE(manager->isIdle());
    EXPECT_EQ(idle, 1);
    // The refused calls made no job. The two are the copy that was running and the delete that was
    // queued before the shutdown.
    ASSERT_EQ(jobs.size(), 2u);
    for (const JobPtr &job : jobs)
        EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    EXPECT_EQ(phone->calls, QStringList{QStringLiteral("download %1").arg(a)});
    EXPECT_TRUE(phone->contains(b));
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList());
    EXPECT_FALSE(QFileInfo::exists(onComputer(QStringLiteral("Later"))));
    manager.reset(); // quitting now is clean
    drainEvents();
}

TEST_F(TransferQueueTest, ShutdownGivesUpAfterItsLimitWithoutBlockingTheLoop)
{
    phone->holdDownloads = true;
    const quint32 a = phone->addFile(QStringLiteral("a.jpg"), "aaaa");
    manager->copy({phone->item(a)}, phone, onComputer(QStringLiteral("Out")));
    ASSERT_TRUE(processUntil([&] { return phone->heldDownloads() == 1; }));
    auto stop = runtime::spawn(manager->shutdown(2s));
    drainEvents();
    // One millisecond short of the 2 s limit, so the wait must still be on; the next step of 1 ms
    // reaches it exactly.
    clock.advance(1999ms);
    drainEvents();
    EXPECT_FALSE(stop.isDone());
    clock.advance(1ms);
    ASSERT_TRUE(processUntil([&] { return stop.isDone(); }));
    EXPECT_FALSE(stop.result());
    EXPECT_FALSE(manager->isIdle()) << "the manager must outlive the job";
    // Giving up ended only the wait, not the job. Its download has to be released before the queue
    // can run out.
    phone->release();
    runQueue();
    EXPECT_TRUE(manager->isIdle());
    // The clock isn't advanced again, so this result comes from the finished queue and not from
    // the limit.
    EXPECT_TRUE(blockOn(manager->shutdown(2s))) << "a second call waits for the same queue";
}
