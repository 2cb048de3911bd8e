/*
 * Tests the engine's services that jobs share, called directly instead of through queued copies:
 * sorting errors into failures and stops, limiting progress reports, telling vanished items from
 * real failures, and asking about conflicts. The tests hand them working jobs and the fake phone,
 * then read the results from the job, the phone's recorded calls and the fixture's notices.
 */
#include "TransferFixture.h"
#include "device/FileError.h"
#include "runtime/Cancellation.h"

using namespace transfer;
using namespace std::chrono_literals;
using device::DeviceError;
using testing_support::blockOn;
using testing_support::drainEvents;
using testing_support::FakePhone;

namespace {

class TransferServicesTest : public testing_support::TransferFixture
{
protected:
    // The services as the manager's jobs reach them.
    detail::Engine &engine()
    {
        // Made on first use, because the manager whose context it takes exists only after SetUp().
        if (!m_engine)
            m_engine = std::make_unique<detail::Engine>(detail::contextOf(*manager));
        return *m_engine;
    }

    detail::JobPtr job = workingJob(TransferJob::Kind::toComputer, QStringLiteral("Copying"));

private:
    std::unique_ptr<detail::Engine> m_engine;
};

} // namespace

TEST_F(TransferServicesTest, RecordTurnsErrorsIntoFailuresOrSilentStops)
{
    struct Case
    {
        std::exception_ptr error;
        // The value record() has to return: true for a cancellation, false for a failure of one
        // file.
        bool stops;
        QString reason; // empty: nothing recorded
    };
    // The raw protocol code is replaced by a general sentence, a readable message is kept as it
    // is, and a file error names only the last part of its path and the system's reason.
    const QList<Case> cases = {
        {std::make_exception_ptr(DeviceError::cancelled()), true, {}},
        {std::make_exception_ptr(runtime::CancellationError()), true, {}},
        {std::make_exception_ptr(DeviceError::failed(QStringLiteral("PTP_RC_GeneralError"))), false,
         QStringLiteral("The phone didn't allow this file to be read or changed.")},
        {std::make_exception_ptr(DeviceError::failed(QStringLiteral("The card is full."))), false,
         QStringLiteral("The card is full.")},
        {std::make_exception_ptr(
             device::FileError(QStringLiteral("write"), QStringLiteral("/x/a.jpg"), ENOSPC)),
         false, QStringLiteral("Couldn't write “a.jpg”: No space left on device.")},
    };
    for (const Case &c : cases) {
        // A new job for each case, so its failure count starts at 0.
        auto fresh = workingJob(TransferJob::Kind::toComputer);
        EXPECT_EQ(engine().record(c.error, QStringLiteral("a.jpg"), fresh), c.stops);
        EXPECT_EQ(fresh->failures().size(), c.reason.isEmpty() ? 0 : 1);
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(fresh->failures().first().reason, c.reason);
        }
        EXPECT_FALSE(fresh->isCancelled());
    }
    EXPECT_EQ(disconnects, 0);

    // This job carries the phone as its device, which lets the disconnect notice name it. Unlike a
    // cancellation, the disconnection is recorded as a failure and also cancels the job.
    auto onPhone = workingJob(TransferJob::Kind::toComputer, QStringLiteral("Copying"), phone);
    EXPECT_TRUE(engine().record(std::make_exception_ptr(DeviceError::disconnected()), QStringLiteral("a.jpg"),
                                onPhone));
    EXPECT_EQ(failureLines(onPhone), QStringList{QStringLiteral("a.jpg: The phone was disconnected.")});
    EXPECT_TRUE(onPhone->isCancelled());
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(noticed, std::vector<DevicePtr>{phone}) << "the notice names the job's backend";
}

TEST_F(TransferServicesTest, ProgressPassesAtMostEveryEightyMillisecondsAndNeverAfterTheEnd)
{
    job->setDoneBytes(1000);
    // The first number is the base that each report is added to: a report of 10 gives 1010, one of
    // 30 gives 1030.
    const auto progress = detail::Engine::progressFunction(job, 1000, 10000);
    EXPECT_TRUE(progress(10, 100)); // the first report always passes
    drainEvents();
    EXPECT_EQ(job->doneBytes(), 1010u);
    clock.advance(50ms);
    // Only 50 ms after the report that passed, so 1020 is dropped, but the function still returns
    // true and the transfer goes on.
    EXPECT_TRUE(progress(20, 100));
    drainEvents();
    EXPECT_EQ(job->doneBytes(), 1010u);
    clock.advance(50ms); // 0.1 s after the one that passed
    EXPECT_TRUE(progress(30, 100));
    drainEvents();
    EXPECT_EQ(job->doneBytes(), 1030u);

    job->setDoneBytes(5000); // a late report never lowers the count
    clock.advance(100ms);
    EXPECT_TRUE(progress(40, 100));
    drainEvents();
    EXPECT_EQ(job->doneBytes(), 5000u);

    job->setStage(TransferJob::Stage::finished); // nor moves it once the job has ended
    clock.advance(100ms);
    // 1000 and 9000 make 10000, more than the 5000 shown, so only the ended stage keeps the count
    // where it is.
    EXPECT_TRUE(progress(9000, 10000));
    drainEvents();
    EXPECT_EQ(job->doneBytes(), 5000u);

    job->token()->cancel();
    clock.advance(100ms);
    // False is how a cancelled job tells the running transfer to stop.
    EXPECT_FALSE(progress(9500, 10000));
}

TEST_F(TransferServicesTest, SettlementCountsItemsGoneFromTheirFolder)
{
    const quint32 folder = phone->addFolder(QStringLiteral("DCIM"));
    const quint32 a = phone->addFile(QStringLiteral("a.jpg"), "a", folder);
    const quint32 b = phone->addFile(QStringLiteral("b.jpg"), "b", folder);
    const quint32 c = phone->addFile(QStringLiteral("c.jpg"), "c", folder);
    const auto error = std::make_exception_ptr(DeviceError::failed(QStringLiteral("Read error.")));
    const QList<detail::Engine::FailedItem> failed = {
        {phone->item(a), error}, {phone->item(b), error}, {phone->item(c), error}};
    // Removed after the items were put into `failed`, as if they had been deleted while the job
    // ran.
    phone->erase(a);
    phone->erase(c);

    EXPECT_TRUE(blockOn(engine().settle({}, phone, job, false)).isEmpty());
    // With no failed items there is nothing to look up, so the phone isn't asked.
    EXPECT_TRUE(phone->calls.isEmpty());

    EXPECT_EQ(blockOn(engine().settle(failed, phone, job, false)), (QSet<quint32>{a, c}));
    // One listing answers for all three items, since they share a folder.
    EXPECT_EQ(phone->calls, QStringList{QStringLiteral("list %1").arg(folder)});
    EXPECT_EQ(job->vanished(), 2);
    EXPECT_EQ(failureLines(job), QStringList{QStringLiteral("b.jpg: Read error.")});

    auto deleting = workingJob(TransferJob::Kind::delete_);
    // With true as the last argument, the two missing items count as done: for a deletion, being
    // gone is the wanted result.
    blockOn(engine().settle(failed, phone, deleting, true));
    EXPECT_EQ(deleting->doneFiles(), 2);
    EXPECT_EQ(deleting->vanished(), 0);

    // A parent id 0 means the storage root; a folder that can't be listed changes nothing.
    phone->calls.clear();
    const device::RemoteItem atRoot(7, FakePhone::storage, 0, QStringLiteral("x"), 1, std::nullopt, false);
    const device::RemoteItem inGone(8, FakePhone::storage, 999, QStringLiteral("y"), 1, std::nullopt, false);
    // Item 7 is missing from a listing that worked, so it has vanished. Folder 999 can't be
    // listed, which proves nothing about item 8.
    EXPECT_EQ(blockOn(detail::Engine::vanishedIDs({atRoot, inGone}, phone)), QSet<quint32>{7});
    EXPECT_TRUE(phone->calls.contains(QStringLiteral("list %1").arg(device::rootFolderID)));
}

namespace {

// Takes the job by value, so the coroutine keeps it alive while it waits for the answer.
runtime::Task<std::optional<ConflictPolicy>> askOnce(detail::JobPtr job)
{
    co_return co_await detail::Engine::ask(job, 2, QStringLiteral("a.jpg"), QStringLiteral("Out"));
}

} // namespace

TEST_F(TransferServicesTest, AQuestionTakesOnlyItsFirstAnswer)
{
    auto handle = runtime::spawn(askOnce(job));
    drainEvents();
    ASSERT_TRUE(job->conflict());
    EXPECT_TRUE(job->isVisible());
    // A copy, because the first answer clears the job's question and the second one still needs
    // something to be called on.
    const ConflictQuestion question = *job->conflict();
    question.answer(ConflictPolicy::skip);
    question.answer(ConflictPolicy::replace);
    EXPECT_FALSE(job->conflict());
    ASSERT_TRUE(testing_support::processUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), ConflictPolicy::skip);

    // A cancelled job is not asked.
    auto cancelled = workingJob(TransferJob::Kind::toComputer);
    cancelled->token()->cancel();
    // Nobody answers here, so this returns only because ask() gives up by itself on a cancelled
    // job.
    EXPECT_EQ(blockOn(askOnce(cancelled)), std::nullopt);
    EXPECT_FALSE(cancelled->conflict() || cancelled->isVisible());
}
