// The copy engines with the real libmtp against the simulated Android phone.
#include "AndroidPhone.h"
#include "FileSizeLimit.h"
#include "PtpCodes.h"
#include "TransferFixture.h"
#include "device/MTPBackend.h"

#include <QScopeGuard>

using namespace transfer;
using device::DeviceWorker;
using device::MTPBackend;
using testing_support::blockOn;
using testing_support::FileSizeLimit;

namespace {

// Detection runs on the phone's worker, and the coroutine hands its result back to the test, which
// waits for it with blockOn.
runtime::Task<MTPBackend::Detection> detectOnWorker()
{
    auto job = [] { return MTPBackend::detect(false); };
    co_return co_await DeviceWorker::mtp().run(device::Priority::urgent, std::move(job));
}

// A phone plugged in that serves the fixture's phone folder, opened through libmtp.
class AndroidTransferTest : public testing_support::TransferFixture
{
protected:
    void SetUp() override
    {
        TransferFixture::SetUp();
        sim::AndroidPhone::unplugAll();
        phone = std::make_unique<sim::AndroidPhone>();
        storage =
            phone->addStorage(QFile::encodeName(phoneDir.path()).toStdString(), "Internal shared storage");
    }

    // The order matters: the fixture's own teardown comes first, then the backend is closed and
    // let go while the simulated phone it talks to still exists, and the phone goes last. A test
    // that did not open the phone has no backend to close.
    void TearDown() override
    {
        TransferFixture::TearDown();
        if (backend)
            backend->close();
        backend.reset();
        phone.reset();
    }

    // Null where detection ended in anything but an opened backend, which is why the tests assert
    // on the result before they list or copy.
    std::shared_ptr<MTPBackend> open()
    {
        auto detection = blockOn(detectOnWorker());
        if (auto *opened = std::get_if<std::shared_ptr<MTPBackend>>(&detection))
            backend = *opened;
        return backend;
    }

    // The phone's item at a path below its storage root.
    device::RemoteItem item(const QString &path)
    {
        // Goes down one folder at a time, as a phone's items are known by id and not by path: for
        // `DCIM/Camera` it lists the root, finds DCIM, then lists DCIM's id to find Camera. Of two
        // items with the same name it takes the first listed.
        quint32 parent = device::rootFolderID;
        const QStringList names = path.split(QLatin1Char('/'));
        for (int i = 0; i < names.size(); ++i) {
            const QList<device::RemoteItem> listed = blockOn(backend->list(storage, parent));
            auto found = std::find_if(listed.cbegin(), listed.cend(),
                                      [&](const device::RemoteItem &item) { return item.name == names[i]; });
            if (found == listed.cend())
                break;
            if (i == names.size() - 1)
                return *found;
            parent = found->id;
        }
        // Reached through the break alone, when a name on the way was not listed: the last name,
        // once found, returns from within the loop.
        throw std::runtime_error("not on the phone: " + path.toStdString());
    }

    // Queues a copy to this computer and runs it to its end; `onJob` sees the job first.
    JobPtr copy(const QList<device::RemoteItem> &items, const QString &to,
                const std::function<void(const JobPtr &)> &onJob = {})
    {
        QMetaObject::Connection watch;
        if (onJob) {
            watch = QObject::connect(manager.get(), &TransferManager::jobChanged, [this, onJob] {
                if (manager->job() && !manager->job()->hasEnded())
                    onJob(manager->job());
            });
        }
        // A copy that adds no job must not hand back the job of an earlier copy in the same test,
        // so the count from before decides between the newest job and null.
        const std::size_t before = jobs.size();
        manager->copy(items, backend, onComputer(to));
        runQueue();
        // Otherwise a later copy in the same test would still call this one's `onJob`.
        QObject::disconnect(watch);
        return jobs.size() > before ? jobs.back() : nullptr;
    }

    // Queues a copy to the phone's root, answers its question, if one comes, with `policy`, and
    // runs it to its end.
    JobPtr copyToPhone(const QStringList &sources, std::optional<ConflictPolicy> policy = std::nullopt)
    {
        const std::size_t before = jobs.size();
        manager->copyToPhone(sources, backend, storage, device::rootFolderID, QStringLiteral("Phone"),
                             std::nullopt);
        if (policy) {
            // Waits for the job's end as well as for a question, so that a job that fails before
            // it asks doesn't hold the test until the wait gives up. The question is therefore
            // looked for once more before it is answered.
            EXPECT_TRUE(testing_support::processUntil([&] {
                return manager->job() && (manager->job()->conflict() || manager->job()->hasEnded());
            }));
            if (manager->job() && manager->job()->conflict())
                manager->job()->conflict()->answer(policy);
        }
        runQueue();
        return jobs.size() > before ? jobs.back() : nullptr;
    }

    std::unique_ptr<sim::AndroidPhone> phone;
    std::uint32_t storage = 0;
    std::shared_ptr<MTPBackend> backend;
};

} // namespace

// The limit of 65,536 bytes lies between the two files, so big.bin with its 300,000 fails partway
// and small.txt still fits. The job must go on past the failure to the second file and end as
// finished, not as cancelled.
TEST_F(AndroidTransferTest, AFailedWriteHereIsAFailureWithItsReasonNotAStop)
{
    write(onPhone(QStringLiteral("big.bin")), QByteArray(300'000, 'b'));
    write(onPhone(QStringLiteral("small.txt")), "small");
    ASSERT_TRUE(open());
    const QList<device::RemoteItem> items = {item(QStringLiteral("big.bin")),
                                             item(QStringLiteral("small.txt"))};
    JobPtr job;
    {
        // The limit covers the copy alone: the files were written before it, and its scope ends
        // before the checks.
        FileSizeLimit limit(65536);
        job = copy(items, QStringLiteral("Copies"));
    }
    ASSERT_TRUE(job);
    EXPECT_EQ(job->stage(), TransferJob::Stage::finished);
    // Told under the copy's own name, not its part file's.
    EXPECT_EQ(failureLines(job),
              QStringList{QStringLiteral("big.bin: Couldn't write “big.bin”: File too large.")});
    EXPECT_EQ(job->doneFiles(), 1);
    EXPECT_EQ(tree(onComputer(QStringLiteral("Copies"))), QStringList{QStringLiteral("small.txt")});
    EXPECT_FALSE(manager->banner());
}

// The disconnection is told once, against the file it hit: a.txt is whole, b.txt carries the
// failure, and c.txt, which was not reached, gets no line of its own. The job ends as cancelled,
// unlike after a failed write here.
TEST_F(AndroidTransferTest, APhoneUnpluggedBetweenTwoFilesIsADisconnection)
{
    // In a folder, as photos are: libmtp knows nothing of them but what the folder's listing said.
    write(onPhone(QStringLiteral("DCIM/a.txt")), "a");
    write(onPhone(QStringLiteral("DCIM/b.txt")), "b");
    write(onPhone(QStringLiteral("DCIM/c.txt")), "c");
    ASSERT_TRUE(open());
    const QList<device::RemoteItem> items = {item(QStringLiteral("DCIM"))};
    // Small files go to the phone's worker together, so the cable is pulled on the phone's side:
    // once the first file's GetObject (a 16-byte request, 12 + 1 bytes of data, a 12-byte
    // response) has crossed, within the 16 bytes of the second's request.
    const auto unplugAfterTheFirst = [this](const JobPtr &job) {
        // Armed when the job starts working, so that what crossed the cable earlier, such as the
        // listings, doesn't use up the count.
        QObject::connect(job.get(), &TransferJob::stageChanged, [this, job = job.get()] {
            // 56 bytes: 41 carry the first file's whole exchange, and the other 15 leave the
            // second request one byte short.
            if (job->stage() == TransferJob::Stage::working)
                phone->unplugAfter(16 + 13 + 12 + 15);
        });
    };
    const JobPtr job = copy(items, QStringLiteral("Copies"), unplugAfterTheFirst);
    ASSERT_TRUE(job);
    EXPECT_EQ(failureLines(job), QStringList{QStringLiteral("b.txt: The phone was disconnected.")});
    EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(tree(onComputer(QStringLiteral("Copies"))), (QStringList{"DCIM/", "DCIM/a.txt"}));
}

// The phone holds an item whose name looks like a part file of its neighbour a.jpg. Both must
// arrive with their own contents, and the exact listing also shows that no part file is left
// behind.
TEST_F(AndroidTransferTest, PartFilesNeverTakeAnItemsPlaceAndTheLongestNamesFit)
{
    // 255 bytes in UTF-8 (MTP carries names as UTF-16, at most 254 units): its part file's name
    // is shortened, by whole characters.
    const QString longName = QString(125, QChar(0x00E9)) + QStringLiteral("x.jpg");
    // `longName` has 125 letters of two bytes each and five of one: 250 + 5 = 255 bytes, the
    // longest name common Linux file systems take. A leading dot and `.part` would bring it to
    // 261.
    write(onPhone(QStringLiteral("Docs/.a.jpg.part")), "an item of its own");
    write(onPhone(QStringLiteral("Docs/a.jpg")), "photo");
    write(onPhone(QStringLiteral("Docs/") + longName), "long");
    ASSERT_TRUE(open());
    const JobPtr job = copy({item(QStringLiteral("Docs"))}, QStringLiteral("Out"));
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->failures().isEmpty()) << failureLines(job).join('\n').toStdString();
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))),
              (QStringList{"Docs/", "Docs/.a.jpg.part", "Docs/a.jpg", "Docs/" + longName}));
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/Docs/.a.jpg.part"))), "an item of its own");
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/Docs/a.jpg"))), "photo");
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/Docs/") + longName)), "long");
}

TEST_F(AndroidTransferTest, TwoItemsOfOneNameInAFolderBothArrive)
{
    write(onPhone(QStringLiteral("DCIM/Camera/IMG_1.JPG")), "first");
    write(onPhone(QStringLiteral("DCIM/Camera/IMG_1-again.JPG")), "second");
    // A folder on disk can't hold one name twice, so the phone serves two differently named files
    // and shows the second under the first one's name.
    phone->showNameAs("IMG_1-again.JPG", "IMG_1.JPG");
    ASSERT_TRUE(open());
    const JobPtr job = copy({item(QStringLiteral("DCIM"))}, QStringLiteral("Out"));
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->failures().isEmpty()) << failureLines(job).join('\n').toStdString();
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))),
              (QStringList{"DCIM/", "DCIM/Camera/", "DCIM/Camera/IMG_1 (1).JPG", "DCIM/Camera/IMG_1.JPG"}));
    QStringList contents{
        QString::fromUtf8(read(onComputer(QStringLiteral("Out/DCIM/Camera/IMG_1.JPG")))),
        QString::fromUtf8(read(onComputer(QStringLiteral("Out/DCIM/Camera/IMG_1 (1).JPG"))))};
    // Which of the two gets the plain name is left open; sorted, the contents show that both
    // arrived and neither was written over the other.
    contents.sort();
    EXPECT_EQ(contents, (QStringList{"first", "second"}));
    EXPECT_EQ(job->doneFiles(), 2);
}

TEST_F(AndroidTransferTest, ReplacingOnThePhoneKeepsItsCopyUntilTheNewOneIsWhole)
{
    const QByteArray old("the phone's only copy");
    const QByteArray fresh(300'000, 'n');
    write(onPhone(QStringLiteral("a.bin")), old);
    write(onComputer(QStringLiteral("a.bin")), fresh);
    ASSERT_TRUE(open());
    const QStringList sources{onComputer(QStringLiteral("a.bin"))};

    // The phone refuses the new copy: what it made of it goes, and its own copy stays.
    phone->failNext(sim::ptp::op::SendObject, sim::ptp::rc::GeneralError);
    JobPtr job = copyToPhone(sources, ConflictPolicy::replace);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->failures().size(), 1);
    EXPECT_EQ(read(onPhone(QStringLiteral("a.bin"))), old);
    EXPECT_EQ(tree(phoneDir.path()), QStringList{QStringLiteral("a.bin")});

    // Unplugged halfway: the phone's copy is still whole.
    phone->unplugAfter(100'000);
    job = copyToPhone(sources, ConflictPolicy::replace);
    ASSERT_TRUE(job);
    EXPECT_EQ(failureLines(job), QStringList{QStringLiteral("a.bin: The phone was disconnected.")});
    EXPECT_EQ(read(onPhone(QStringLiteral("a.bin"))), old);
}

// Old and new contents are both three bytes long, so the size can't tell them apart and the bytes
// are compared. The listing of one item shows that neither the replaced copy nor a passing name
// stays on the phone.
TEST_F(AndroidTransferTest, ReplacingOnThePhoneEndsWithOneItemOfTheName)
{
    write(onPhone(QStringLiteral("a.bin")), "old");
    write(onComputer(QStringLiteral("a.bin")), "new");
    ASSERT_TRUE(open());
    const JobPtr job = copyToPhone({onComputer(QStringLiteral("a.bin"))}, ConflictPolicy::replace);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->failures().isEmpty()) << failureLines(job).join('\n').toStdString();
    EXPECT_EQ(tree(phoneDir.path()), QStringList{QStringLiteral("a.bin")});
    EXPECT_EQ(read(onPhone(QStringLiteral("a.bin"))), "new");
    EXPECT_EQ(job->doneFiles(), 1);
}

TEST_F(AndroidTransferTest, AFolderTakesAFilesPlaceOnlyOnceItsCopySucceeded)
{
    write(onPhone(QStringLiteral("Photos/a.jpg")), "a");
    write(onPhone(QStringLiteral("Photos/Trip/b.jpg")), "b");
    write(onComputer(QStringLiteral("Out/Photos")), "the user's file");
    ASSERT_TRUE(open());
    const device::RemoteItem photos = item(QStringLiteral("Photos"));
    const auto replace = [this](const JobPtr &job) {
        // The question may already be there when the job is first seen, or come later, so both are
        // handled. The slot holds a plain pointer: a JobPtr kept in the job's own connection would
        // keep the job alive.
        if (job->conflict())
            job->conflict()->answer(ConflictPolicy::replace);
        else
            QObject::connect(job.get(), &TransferJob::conflictChanged, [job = job.get()] {
                if (job->conflict())
                    job->conflict()->answer(ConflictPolicy::replace);
            });
    };

    // A file the phone refuses, then a phone unplugged halfway: the user's file stays, and
    // nothing the copy made is left beside it.
    phone->failNext(sim::ptp::op::GetObject, sim::ptp::rc::GeneralError);
    JobPtr job = copy({photos}, QStringLiteral("Out"), replace);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->failures().size(), 1);
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList{QStringLiteral("Photos")});
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/Photos"))), "the user's file");

    // A whole copy takes the file's place.
    job = copy({photos}, QStringLiteral("Out"), replace);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->failures().isEmpty()) << failureLines(job).join('\n').toStdString();
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))),
              (QStringList{"Photos/", "Photos/Trip/", "Photos/Trip/b.jpg", "Photos/a.jpg"}));
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/Photos/Trip/b.jpg"))), "b");
}

TEST_F(AndroidTransferTest, AFolderCopyCutShortLeavesTheFileInItsPlace)
{
    write(onPhone(QStringLiteral("Photos/a.jpg")), QByteArray(200'000, 'a'));
    write(onPhone(QStringLiteral("Photos/b.jpg")), QByteArray(200'000, 'b'));
    write(onComputer(QStringLiteral("Out/Photos")), "the user's file");
    ASSERT_TRUE(open());
    const device::RemoteItem photos = item(QStringLiteral("Photos"));
    // The two files hold 400,000 bytes together, so one has crossed whole and the other is about
    // half done when the cable goes. Even the whole one must not remain, since the folder as such
    // did not succeed.
    phone->unplugAfter(300'000);
    const auto replace = [](const JobPtr &job) {
        QObject::connect(job.get(), &TransferJob::conflictChanged, [job = job.get()] {
            if (job->conflict())
                job->conflict()->answer(ConflictPolicy::replace);
        });
    };
    const JobPtr job = copy({photos}, QStringLiteral("Out"), replace);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    EXPECT_EQ(tree(onComputer(QStringLiteral("Out"))), QStringList{QStringLiteral("Photos")});
    EXPECT_EQ(read(onComputer(QStringLiteral("Out/Photos"))), "the user's file");
}

namespace {

// A clock each reading of which is a second after the one before, so that every report of
// progress passes the job's gate; its timers run on the system clock.
class SteppingClock final : public runtime::Clock
{
public:
    // The first reading is second 1, the next second 2, however little time really passed. The
    // count is atomic, so threads that read at once still get different seconds.
    TimePoint now() const override { return TimePoint(std::chrono::seconds(++m_readings)); }
    TimerId schedule(Duration delay, std::function<void()> fire) override
    {
        return runtime::SystemClock::instance().schedule(delay, std::move(fire));
    }
    // Ids come from the system clock's schedule, so they have to be given back to that same clock.
    void unschedule(TimerId id) override { runtime::SystemClock::instance().unschedule(id); }

private:
    mutable std::atomic<std::int64_t> m_readings{0};
};

} // namespace

// Counted along with the files, those 16 bytes would show: 23 of 7 for the single small file, 92
// of 28 for the batch of four. The comparison is made at each change of the done bytes, as a
// passing excess would be gone by the job's end.
TEST_F(AndroidTransferTest, ProgressNeverCountsMoreBytesThanTheFilesHold)
{
    // libmtp counts 16 bytes of its protocol a file in the progress it reports.
    const struct Case
    {
        const char *name;
        int files;
        qsizetype size;
    } cases[] = {
        {"one", 1, 7},
        {"batch", 4, 7}, // small files go to the phone's worker together
        {"large", 1, 1024 * 1024},
    };
    for (const Case &c : cases)
        for (int i = 0; i < c.files; ++i)
            write(onPhone(QStringLiteral("%1/%2.bin").arg(QString::fromUtf8(c.name)).arg(i)),
                  QByteArray(c.size, 'x'));
    ASSERT_TRUE(open());
    SteppingClock stepping;
    runtime::Clock::setCurrent(&stepping);
    // Puts the fixture's clock back even when an assertion leaves the test early. Declared after
    // `stepping`, it runs before that clock is destroyed.
    const auto restore = qScopeGuard([this] { runtime::Clock::setCurrent(&clock); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<device::RemoteItem> items;
        for (int i = 0; i < c.files; ++i)
            items << item(QStringLiteral("%1/%2.bin").arg(QString::fromUtf8(c.name)).arg(i));
        QStringList beyond;
        int updates = 0;
        QMetaObject::Connection watching;
        const auto watch = [&](const JobPtr &job) {
            // The callback may come more than once for a job; a second connection would count each
            // update twice.
            if (watching)
                return;
            watching = QObject::connect(job.get(), &TransferJob::doneBytesChanged, [&, job = job.get()] {
                ++updates;
                if (job->doneBytes() > job->totalBytes())
                    beyond << QStringLiteral("%1 of %2").arg(job->doneBytes()).arg(job->totalBytes());
            });
        };
        const JobPtr job = copy(items, QString::fromUtf8(c.name), watch);
        // The slot refers to this round's `updates` and `beyond`, so it is cut off before they go
        // out of scope.
        QObject::disconnect(watching);
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->failures().isEmpty()) << failureLines(job).join('\n').toStdString();
        // More than one update shows that progress was watched on the way and not just at its
        // final value; without that, an empty `beyond` would prove little.
        EXPECT_GT(updates, 1);
        EXPECT_TRUE(beyond.isEmpty()) << "done bytes past the total: " << beyond.join(", ").toStdString();
        EXPECT_EQ(job->totalBytes(), quint64(c.files * c.size));
        EXPECT_EQ(job->doneBytes(), job->totalBytes());
    }
}
