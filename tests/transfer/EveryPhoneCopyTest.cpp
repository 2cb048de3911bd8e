// Copies through the real engine on each kind of phone: the demo backend, the simulated Android
// phone through the real libmtp and the simulated iPhone through the real libimobiledevice.
#include "AndroidPhone.h"
#include "FileSizeLimit.h"
#include "IPhoneSimulator.h"
#include "PtpCodes.h"
#include "StateHome.h"
#include "TransferFixture.h"
#include "apple/IOSBackend.h"
#include "apple/IOSConnection.h"
#include "device/FileNames.h"
#include "device/MTPBackend.h"

#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

using namespace transfer;
using testing_support::blockOn;

// Readable names in test failures.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// The suite's parameter. SetUp turns it into a backend, a storage id and a root folder, and tests
// branch on it where the phones differ.
enum class Phone
{
    demo,
    android,
    iphone,
};

// Also used as the suffix of test names, where googletest accepts letters, digits and underscores
// and needs a different name for each value.
std::string phoneName(Phone phone)
{
    switch (phone) {
    case Phone::demo:
        return "Demo";
    case Phone::android:
        return "Android";
    case Phone::iphone:
        return "IPhone";
    }
    return "Unknown";
}

// Googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Phone.
void PrintTo(Phone phone, std::ostream *out)
{
    *out << phoneName(phone);
}

// Detection is run on the MTP worker, with the caller waiting for the result through blockOn in
// SetUp.
runtime::Task<device::MTPBackend::Detection> detectOnWorker()
{
    auto job = [] { return device::MTPBackend::detect(false); };
    co_return co_await device::DeviceWorker::mtp().run(device::Priority::urgent, std::move(job));
}

// Forwards to a real backend, but pulls the cable at a moment no simulator can pick by itself:
// just as a rename is asked for, or while an upload is halfway. Cables are pulled on the main
// thread: an upload's progress function, on the worker, waits there until it is done.
class Unplugging final : public device::DeviceBackend
{
public:
    // The moment of the pull. With rename, the file has been sent in full under its temporary
    // name; with upload, part of the data is still to come.
    enum class At
    {
        rename,
        upload,
    };

    // Must be made on the main thread, because the timer fires on the thread that creates it. It
    // polls every 5 ms, and only for uploads; a rename needs no handshake.
    Unplugging(DevicePtr inner, At at, std::function<void()> unplug)
        : m_inner(std::move(inner)), m_at(at), m_unplug(std::move(unplug))
    {
        if (at == At::upload) {
            auto *poll = new QTimer(&m_context);
            QObject::connect(poll, &QTimer::timeout, [this] {
                if (m_stage->load() == Stage::asked) {
                    // The cable is pulled before the stage is stored, so the worker can't resume
                    // its upload while the phone is still connected.
                    m_unplug();
                    m_stage->store(Stage::pulled);
                }
            });
            poll->start(5);
        }
    }
    QString name() const override { return m_inner->name(); }
    int vendorID() const override { return m_inner->vendorID(); }
    int productID() const override { return m_inner->productID(); }
    device::DeviceKind kind() const override { return m_inner->kind(); }
    runtime::Task<QList<device::StorageInfo>> storages() override { return m_inner->storages(); }
    runtime::Task<QList<device::RemoteItem>> list(quint32 storage, quint32 parent) override
    {
        return m_inner->list(storage, parent);
    }
    runtime::Task<void> download(device::RemoteItem item, QString to,
                                 device::ProgressFunction progress) override
    {
        return m_inner->download(std::move(item), std::move(to), std::move(progress));
    }
    runtime::Task<device::RemoteItem> upload(QString source, QString name, quint64 size, quint32 storage,
                                             quint32 parent, device::ProgressFunction progress) override
    {
        if (m_at == At::upload) {
            // The wrapper holds its own reference to the stage and its own copy of the engine's
            // function. It doesn't touch this object from the worker, and the call at its end
            // reaches the engine's function and not itself.
            progress = [stage = m_stage, progress](quint64 done, quint64 total) {
                Stage first = Stage::idle;
                // A report with done below total proves that the file is incomplete. The exchange
                // succeeds once, from idle, so later reports pass straight through.
                if (done < total && stage->compare_exchange_strong(first, Stage::asked)) {
                    // Waits at most 2000 times 5 ms, about 10 seconds. If the main thread never
                    // answers, the upload goes on, and the test fails on pulled() instead of
                    // hanging.
                    for (int i = 0; i < 2000 && stage->load() != Stage::pulled; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return progress(done, total);
            };
        }
        return m_inner->upload(std::move(source), std::move(name), size, storage, parent,
                               std::move(progress));
    }
    runtime::Task<device::RemoteItem> createFolder(QString name, quint32 storage, quint32 parent) override
    {
        return m_inner->createFolder(std::move(name), storage, parent);
    }
    runtime::Task<void> rename(device::RemoteItem item, QString to) override
    {
        // Runs when rename is called, before the inner backend gives its task. For the demo phone,
        // m_unplug throws, so the error leaves this function directly and the inner rename is
        // never reached.
        if (m_at == At::rename)
            m_unplug();
        return m_inner->rename(std::move(item), std::move(to));
    }
    runtime::Task<void> delete_(device::RemoteItem item) override
    {
        return m_inner->delete_(std::move(item));
    }
    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem item) override
    {
        return m_inner->thumbnail(std::move(item));
    }
    void close() override { m_inner->close(); }

    // Tells a test that the upload really was interrupted and didn't just run into the end of the
    // wait.
    bool pulled() const { return m_stage->load() == Stage::pulled; }

private:
    // Moves forward only: the worker goes from idle to asked, the main thread from asked to
    // pulled. It never returns to idle, so one object pulls the cable during one upload at most.
    enum class Stage
    {
        idle,
        asked,
        pulled,
    };
    DevicePtr m_inner;
    At m_at;
    std::function<void()> m_unplug;
    // Shared with the progress wrappers, which run on the worker, and atomic because both threads
    // read and write it.
    std::shared_ptr<std::atomic<Stage>> m_stage = std::make_shared<std::atomic<Stage>>(Stage::idle);
    // Parent of the poll timer. Declared last so that it is destroyed first, which stops the timer
    // before the members its callback uses are gone.
    QObject m_context;
};

// One phone of the parameter's kind, opened as a backend, whose storage root is a folder here.
class EveryPhoneCopyTest : public testing_support::TransferFixture,
                           public ::testing::WithParamInterface<Phone>
{
protected:
    // Leaves backend, storage and root set. As root is a real folder for all three phones, tests
    // can place and read the phone's files directly, without going through the backend under test.
    // A failed assertion here keeps the test's body from running.
    void SetUp() override
    {
        TransferFixture::SetUp();
        switch (GetParam()) {
        case Phone::demo:
            backend = demo();
            storage = device::DemoBackend::storageID;
            root = phoneDir.path();
            break;
        case Phone::android: {
            // A simulated phone still plugged in from before could be detected in place of the one
            // made next.
            sim::AndroidPhone::unplugAll();
            android = std::make_unique<sim::AndroidPhone>();
            storage = android->addStorage(QFile::encodeName(phoneDir.path()).toStdString(),
                                          "Internal shared storage");
            root = phoneDir.path();
            auto detection = blockOn(detectOnWorker());
            // Detection gives one of several outcomes; the pointer is null unless a phone was
            // found and opened.
            auto *opened = std::get_if<std::shared_ptr<device::MTPBackend>>(&detection);
            ASSERT_TRUE(opened);
            backend = *opened;
            break;
        }
        case Phone::iphone: {
            iphone = std::make_unique<testing_support::IPhoneSimulator>();
            const apple::IOSConnection::Opening opening = apple::IOSConnection::open();
            ASSERT_EQ(opening.kind, apple::IOSConnection::Opening::Kind::opened);
            backend = apple::IOSBackend::make(opening.connection);
            storage = apple::IOSBackend::mediaStorageID;
            root = iphone->mediaPath();
            break;
        }
        }
    }

    // The order matters: the fixture ends first, then the backend is closed, and the simulated
    // phone it talks to goes last. The backend may be null if SetUp failed early.
    void TearDown() override
    {
        TransferFixture::TearDown();
        if (backend)
            backend->close();
        backend.reset();
        android.reset();
        iphone.reset();
    }

    QString onThePhone(const QString &relative) const { return root + QLatin1Char('/') + relative; }

    // Plugs the unplugged iPhone back in and opens it afresh, as the next session does, once that
    // has dealt with what earlier sessions left; the phone's files stay for the test to read.
    void reopenIPhone()
    {
        // Closes the backend of the lost connection before the phone is plugged in again. Any
        // Unplugging wrapper goes with it, so the new session runs on a plain backend.
        backend->close();
        iphone->plug();
        const apple::IOSConnection::Opening opening = apple::IOSConnection::open();
        ASSERT_EQ(opening.kind, apple::IOSConnection::Opening::Kind::opened);
        const auto reopened = apple::IOSBackend::make(opening.connection);
        // Stored before the wait, so TearDown closes the new backend even if the assertion below
        // fails.
        backend = reopened;
        // Leftovers are removed in the background; reading the phone's files before this is ready
        // could still find them.
        ASSERT_EQ(reopened->leftoversRemoved().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    // Queues a copy to the phone's root, answers its question, if one comes, with `policy`, and
    // runs it to its end.
    JobPtr copyToPhone(const QStringList &sources, std::optional<ConflictPolicy> policy = std::nullopt)
    {
        // Lets the end of the function tell a job added by this call from earlier ones; null is
        // returned if none was added.
        const std::size_t before = jobs.size();
        manager->copyToPhone(sources, backend, storage, device::rootFolderID, QStringLiteral("Phone"),
                             std::nullopt);
        if (policy) {
            // Waiting for a question alone would time out when the job ends without asking, so the
            // end of the job counts too.
            EXPECT_TRUE(testing_support::processUntil([&] {
                return manager->job() && (manager->job()->conflict() || manager->job()->hasEnded());
            }));
            // Checked again, because the wait also ends for a job that has finished and asks
            // nothing.
            if (manager->job() && manager->job()->conflict())
                manager->job()->conflict()->answer(policy);
        }
        runQueue();
        return jobs.size() > before ? jobs.back() : nullptr;
    }

    // Pulls the cable (the demo phone has none: its next operation fails as from a lost phone).
    void unplug()
    {
        // At most one of the two pointers is set, by SetUp, and with neither the phone is the demo
        // one.
        if (android)
            android->unplug();
        else if (iphone)
            iphone->unplug();
        else
            throw device::DeviceError::disconnected();
    }

    // Runs `watch` on each job as it comes, and answers each question with Replace.
    void watchJobs(std::function<void(TransferJob *)> watch)
    {
        QObject::connect(manager.get(), &TransferManager::jobChanged, [this, watch] {
            const JobPtr job = manager->job();
            // The signal may come again for the same job, or with no job at all. Without this
            // check the handlers would be connected twice.
            if (!job || job == m_watched)
                return;
            // Keeping the job alive also means that a later one can't get the same address and be
            // taken for it.
            m_watched = job;
            TransferJob *raw = job.get(); // the job holds these connections: no owning capture
            QObject::connect(raw, &TransferJob::conflictChanged, [raw] {
                // The signal reports any change of the question, so there may be none to answer.
                if (raw->conflict())
                    raw->conflict()->answer(ConflictPolicy::replace);
            });
            watch(raw);
        });
    }

    // Every path below the phone's root with its contents: "a.txt=abc", folders ending in "/".
    QStringList contents() const
    {
        // Contents are read from the real folder, so the result shows what was stored and not what
        // the backend claims. An empty file gives a line that ends in an equals sign.
        QStringList lines;
        for (const QString &path : tree(root))
            lines << (path.endsWith(QLatin1Char('/'))
                          ? path
                          : path + QLatin1Char('=') + QString::fromUtf8(read(onThePhone(path))));
        return lines;
    }

    testing_support::StateHome stateHome; // the app's records of partial uploads, for this test only
    DevicePtr backend;
    quint32 storage = 0;
    QString root;
    std::unique_ptr<sim::AndroidPhone> android;
    std::unique_ptr<testing_support::IPhoneSimulator> iphone;

private:
    JobPtr m_watched;
};

} // namespace

TEST_P(EveryPhoneCopyTest, SameNamedSourcesKeepBothWhateverTheAnswer)
{
    // The three sources share a name in different ways: exactly, by case only, and as a folder
    // named like a file.
    write(onComputer(QStringLiteral("a/x.txt")), "a");
    write(onComputer(QStringLiteral("b/X.txt")), "b");
    write(onComputer(QStringLiteral("c/x.txt/inner.txt")), "c");
    const QStringList sources{onComputer(QStringLiteral("a/x.txt")), onComputer(QStringLiteral("b/X.txt")),
                              onComputer(QStringLiteral("c/x.txt"))};
    // One round of the test. The policy is empty where no question should come, and copied counts
    // files, including the one inside the folder.
    struct Case
    {
        const char *title;
        bool phoneHasOne;
        std::optional<ConflictPolicy> policy;
        QStringList after;
        int copied;
    };
    // The answer concerns only the clash between a/x.txt and the phone's file; the other two
    // sources are numbered in every round. With keep both, a's file becomes x (2).txt, since X
    // (1).txt already takes number 1 when case is ignored. Files get the number before the
    // extension, folders after the whole name.
    const QList<Case> cases = {
        {"nothing on the phone",
         false,
         std::nullopt,
         {"X (1).txt=b", "x.txt (1)/", "x.txt (1)/inner.txt=c", "x.txt=a"},
         3},
        {"replace the phone's",
         true,
         ConflictPolicy::replace,
         {"X (1).txt=b", "x.txt (1)/", "x.txt (1)/inner.txt=c", "x.txt=a"},
         3},
        {"skip the phone's",
         true,
         ConflictPolicy::skip,
         {"X (1).txt=b", "x.txt (1)/", "x.txt (1)/inner.txt=c", "x.txt=old"},
         2},
        {"keep both",
         true,
         ConflictPolicy::keepBoth,
         {"X (1).txt=b", "x (2).txt=a", "x.txt (1)/", "x.txt (1)/inner.txt=c", "x.txt=old"},
         3},
    };
    for (const Case &c : cases) {
        // The phone is emptied between rounds so that numbers start afresh. Paths inside a folder
        // that was just removed no longer exist, and trying to remove them does nothing.
        for (const QString &path : tree(root)) {
            if (QFileInfo(onThePhone(path)).isDir())
                QDir(onThePhone(path)).removeRecursively();
            else
                QFile::remove(onThePhone(path));
        }
        if (c.phoneHasOne)
            write(onThePhone(QStringLiteral("x.txt")), "old");
        const JobPtr job = copyToPhone(sources, c.policy);
        ASSERT_TRUE(job) << c.title;
        EXPECT_TRUE(job->failures().isEmpty()) << c.title << failureLines(job).join('\n').toStdString();
        EXPECT_EQ(sorted(contents()), sorted(c.after)) << c.title;
        EXPECT_EQ(job->doneFiles(), c.copied) << c.title;
    }
}

// A temporary name such as .x.txt.abcd1234.part is 15 bytes longer than the real one, so these
// names only fit into 255 bytes if the base is shortened, without cutting a character in half.
TEST_P(EveryPhoneCopyTest, ReplacingTheLongestNamesFitsTheirTemporaryNames)
{
    // 254 and 255 bytes of UTF-8, in two- three- and four-byte characters.
    const QStringList names{QString(125, QChar(0x00E9)) + QStringLiteral(".txt"), QString(85, QChar(0x65E5)),
                            QString::fromUtf8("😀").repeated(63) + QStringLiteral("abc")};
    QStringList sources;
    QStringList after;
    for (const QString &name : names) {
        ASSERT_GE(name.toUtf8().size(), 254);
        write(onThePhone(name), "old");
        write(onComputer(name), "new");
        sources << onComputer(name);
        after << name + QStringLiteral("=new");
    }
    const JobPtr job = copyToPhone(sources, ConflictPolicy::replace);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->failures().isEmpty()) << failureLines(job).join('\n').toStdString();
    EXPECT_EQ(sorted(contents()), sorted(after));
    EXPECT_EQ(job->doneFiles(), 3);
}

// Each phone is made to run out of room in its own way, and the outcome must be the same: one
// failure for each source, the old file kept, and no remains of either copy.
TEST_P(EveryPhoneCopyTest, AFailedWriteLeavesNothingAndNamesTheItem)
{
    write(onThePhone(QStringLiteral("report.txt")), "old");
    // Both files are well above the 100,000 bytes that the demo phone's case allows, so neither
    // can be written whole.
    write(onComputer(QStringLiteral("report.txt")), QByteArray(300'000, 'r'));
    write(onComputer(QStringLiteral("new.txt")), QByteArray(300'000, 'n'));
    const QStringList sources{onComputer(QStringLiteral("report.txt")),
                              onComputer(QStringLiteral("new.txt"))};
    JobPtr job;
    switch (GetParam()) {
    case Phone::demo: {
        // The limit object lives only within this case, so the checks below run without it.
        testing_support::FileSizeLimit full(100'000);
        job = copyToPhone(sources, ConflictPolicy::replace);
        break;
    }
    case Phone::android:
        // Set to fail every time, not once, because both files have to be refused.
        android->failAlways(sim::ptp::op::SendObject, sim::ptp::rc::StoreFull);
        job = copyToPhone(sources, ConflictPolicy::replace);
        break;
    case Phone::iphone:
        iphone->setAFCError(QStringLiteral("write"), 18); // AFC_E_NO_SPACE_LEFT
        job = copyToPhone(sources, ConflictPolicy::replace);
        break;
    }
    ASSERT_TRUE(job);
    const QStringList lines = failureLines(job);
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("report.txt: "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("new.txt: "))) << lines[1].toStdString();
    // The user chose report.txt and new.txt; the temporary names used on the phone must not appear
    // in what they read.
    EXPECT_FALSE(lines.join('\n').contains(QStringLiteral(".part"))) << lines.join('\n').toStdString();
    // Even with Replace as the answer, the old report.txt stays, because the new copy never became
    // complete enough to take its place.
    EXPECT_EQ(contents(), QStringList{QStringLiteral("report.txt=old")});
}

TEST_P(EveryPhoneCopyTest, AnUploadCutByAnUnplugLeavesNothingUnderItsName)
{
    if (GetParam() == Phone::demo)
        GTEST_SKIP() << "the demo phone has no cable";
    // The file is 4 MiB, large enough for progress to be reported before the end, which the
    // wrapper needs in order to act.
    write(onComputer(QStringLiteral("big.bin")), QByteArray(4 << 20, 'b'));
    auto unplugging = std::make_shared<Unplugging>(backend, Unplugging::At::upload, [this] { unplug(); });
    backend = unplugging;
    const JobPtr job = copyToPhone({onComputer(QStringLiteral("big.bin"))});
    ASSERT_TRUE(job);
    // Without this check, an upload that was never cut could pass for one that failed for another
    // reason.
    ASSERT_TRUE(unplugging->pulled());
    EXPECT_EQ(failureLines(job), QStringList{QStringLiteral("big.bin: The phone was disconnected.")});
    EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    EXPECT_FALSE(QFileInfo::exists(onThePhone(QStringLiteral("big.bin"))));
    // Android's responder discards an object whose data never all came; an iPhone keeps what was
    // written, under a hidden name, until the phone is next opened.
    for (const QString &path : tree(root))
        EXPECT_TRUE(GetParam() == Phone::iphone && path.startsWith(QStringLiteral(".big.bin.")) &&
                    path.endsWith(QStringLiteral(".part")))
            << path.toStdString();
    if (GetParam() == Phone::iphone) {
        // Exactly one hidden part file may be left on the iPhone, and opening the phone again must
        // clear it away.
        EXPECT_EQ(tree(root).size(), 1);
        reopenIPhone();
        EXPECT_EQ(tree(root), QStringList());
    }
}

TEST_P(EveryPhoneCopyTest, AFolderCopyStoppedMidwayKeepsThePhonesFoldersAndTakesBackThoseMadeHere)
{
    // Both sides get the same three folders with one file of 1 MiB each, and each direction is
    // stopped between the first file and the second.
    for (const char *name : {"A/a.bin", "B/b.bin", "C/c.bin"}) {
        write(onComputer(QStringLiteral("Up/Out/") + QString::fromLatin1(name)), QByteArray(1 << 20, 'x'));
        write(onThePhone(QStringLiteral("Trip/") + QString::fromLatin1(name)), QByteArray(1 << 20, 'x'));
    }
    // Folders that were there before the job stay, empty or not.
    QDir().mkpath(onComputer(QStringLiteral("Up/Out/Kept")));
    QDir().mkpath(onThePhone(QStringLiteral("Out/Kept")));
    QDir().mkpath(onComputer(QStringLiteral("Down/Trip/Kept")));
    // Stopped once one file is whole: up, while the second one is sent, after its folder was
    // made; down, before the second one, its folder made in advance with the others. Nothing is
    // removed on the phone after a stop: the folder made for the second file stays there, empty;
    // here, the folders the copy made and left empty go.
    watchJobs([this](TransferJob *job) {
        const bool up = job->kind() == TransferJob::Kind::toPhone;
        QObject::connect(job, &TransferJob::currentNameChanged, [this, job, up] {
            // The name changes when b.bin is begun. At that point A is complete, folder B has been
            // made, and C has not been reached.
            if (up && job->currentName() == QStringLiteral("b.bin"))
                manager->cancel();
        });
        QObject::connect(job, &TransferJob::doneFilesChanged, [this, job, up] {
            // For a download the end of the first file is the trigger, when all the folders
            // already exist on the computer.
            if (!up && job->doneFiles() == 1)
                manager->cancel();
        });
    });

    // Gives the folders below root that hold nothing, as paths relative to it. Hidden files count
    // as content only as far as QDir sees them.
    const auto emptyFolders = [](const QString &root) {
        QStringList empty;
        for (const QString &path : tree(root)) {
            if (path.endsWith(QLatin1Char('/')) && QDir(root + QLatin1Char('/') + path).isEmpty())
                empty << path;
        }
        return empty;
    };

    // To the phone: a folder is made just before its first file.
    const JobPtr up = copyToPhone({onComputer(QStringLiteral("Up/Out"))});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->stage(), TransferJob::Stage::cancelled);
    // B was made for the file that was cut off and stays empty; Kept was there before. C is
    // missing from the list because it was never made.
    EXPECT_EQ(emptyFolders(onThePhone(QStringLiteral("Out"))),
              (QStringList{QStringLiteral("B/"), QStringLiteral("Kept/")}));
    EXPECT_TRUE(QFileInfo::exists(onThePhone(QStringLiteral("Out/A/a.bin"))));

    // To this computer: every folder is made before the first file.
    const std::size_t before = jobs.size();
    // Finds the item in a lambda that is called at once. It throws when there is none, since a
    // googletest ASSERT can't be used in a function that returns a value.
    const device::RemoteItem trip = [this] {
        for (const device::RemoteItem &item : blockOn(backend->list(storage, device::rootFolderID))) {
            if (item.name == QStringLiteral("Trip"))
                return item;
        }
        throw std::runtime_error("no Trip on the phone");
    }();
    manager->copy({trip}, backend, onComputer(QStringLiteral("Down")));
    runQueue();
    ASSERT_GT(jobs.size(), before);
    EXPECT_EQ(jobs.back()->stage(), TransferJob::Stage::cancelled);
    // The folders made for the second and third files were empty and have been taken back. Kept is
    // just as empty but was there before the copy, so it stays.
    EXPECT_EQ(emptyFolders(onComputer(QStringLiteral("Down"))), QStringList{QStringLiteral("Trip/Kept/")});
    EXPECT_EQ(jobs.back()->doneFiles(), 1);
}

// Replacing sends the new file under a temporary name and renames it last. Losing the phone
// between the two leaves a complete copy under the temporary name, which the failure has to tell
// the user.
TEST_P(EveryPhoneCopyTest, AnUnplugBeforeTheFinalRenameSaysWhereTheCopyIs)
{
    write(onThePhone(QStringLiteral("x.txt")), "old");
    write(onComputer(QStringLiteral("x.txt")), "new");
    backend = std::make_shared<Unplugging>(backend, Unplugging::At::rename, [this] { unplug(); });
    const JobPtr job = copyToPhone({onComputer(QStringLiteral("x.txt"))}, ConflictPolicy::replace);
    ASSERT_TRUE(job);
    const QStringList lines = failureLines(job);
    ASSERT_EQ(lines.size(), 1);
    // The eight random characters can't be known beforehand, so the pattern captures the name from
    // the message, and the checks below look for a file of exactly that name.
    const QRegularExpressionMatch where =
        QRegularExpression(QStringLiteral("^x\\.txt: The phone was disconnected\\. The new copy is on the "
                                          "phone as “(\\.x\\.txt\\.[a-z0-9]{8}\\.part)”\\.$"))
            .match(lines[0]);
    ASSERT_TRUE(where.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    EXPECT_EQ(disconnects, 1);
    // The name in the message must be that of a real file with the complete new contents.
    EXPECT_EQ(read(onThePhone(where.captured(1))), "new");
    // The copy the user was told of is theirs: opening the phone again leaves it.
    if (GetParam() == Phone::iphone) {
        reopenIPhone();
        // The old x.txt is not in the list: it was deleted before the rename, so the part file is
        // the only copy on the phone, and clearing it as a leftover would lose the data.
        EXPECT_EQ(contents(), QStringList{where.captured(1) + QStringLiteral("=new")});
    }
}

TEST_P(EveryPhoneCopyTest, NamesThatAreNotUtf8AreCopiedUnderSafeNames)
{
    // Two names that differ only in such bytes, and a valid one beside them.
    const auto writeRaw = [](const QString &folder, const QByteArray &name, const QByteArray &data) {
        // Creates the file with plain system calls, because a name with these bytes would not
        // survive the way through QString and QFile.
        QDir().mkpath(folder);
        const QByteArray path = QFile::encodeName(folder) + '/' + name;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, data.constData(), size_t(data.size())), data.size());
        ::close(fd);
    };
    // The bytes ff and fe occur nowhere in valid UTF-8. Each is shown as the replacement
    // character, so the two different names become the same one on the phone.
    writeRaw(onComputer(QStringLiteral("Mixed")), "bad\xff.txt", "ff");
    writeRaw(onComputer(QStringLiteral("Mixed")), "bad\xfe.txt", "fe");
    writeRaw(onComputer(QStringLiteral("Mixed")), "ok.txt", "ok");

    const JobPtr up = copyToPhone({onComputer(QStringLiteral("Mixed"))});
    ASSERT_TRUE(up);
    EXPECT_TRUE(up->failures().isEmpty()) << failureLines(up).join('\n').toStdString();
    EXPECT_EQ(up->doneFiles(), 3);
    const QString replaced = QStringLiteral("bad\uFFFD");
    // Neither file is lost: the fe file gets the plain name and the ff file the numbered one.
    EXPECT_EQ(sorted(contents()), sorted({"Mixed/", "Mixed/" + replaced + ".txt=fe",
                                          "Mixed/" + replaced + " (1).txt=ff", "Mixed/ok.txt=ok"}));

    // MTP carries names as UTF-16: only the other phones can hold such a name.
    if (GetParam() == Phone::android)
        return;
    writeRaw(onThePhone(QStringLiteral("Odd")), "bad\xff.txt", "ff");
    writeRaw(onThePhone(QStringLiteral("Odd")), "ok.txt", "ok");
    const std::size_t before = jobs.size();
    // Listed after the files were written. The iterator found below points into this list, which
    // must therefore outlive it.
    const QList<device::RemoteItem> top = blockOn(backend->list(storage, device::rootFolderID));
    const auto odd = std::find_if(top.cbegin(), top.cend(), [](const device::RemoteItem &item) {
        return item.name == QStringLiteral("Odd");
    });
    ASSERT_NE(odd, top.cend());
    manager->copy({*odd}, backend, onComputer(QStringLiteral("Down")));
    runQueue();
    ASSERT_GT(jobs.size(), before);
    const JobPtr down = jobs.back();
    EXPECT_TRUE(down->failures().isEmpty()) << failureLines(down).join('\n').toStdString();
    EXPECT_EQ(down->doneFiles(), 2);
    QStringList copied;
    for (const QString &path : tree(onComputer(QStringLiteral("Down/Odd"))))
        copied << path + QLatin1Char('=') +
                      QString::fromUtf8(read(onComputer(QStringLiteral("Down/Odd/") + path)));
    // Only one name with a bad byte exists here, so it needs no number.
    EXPECT_EQ(sorted(copied), sorted({replaced + ".txt=ff", "ok.txt=ok"}));
}

// Down, with Replace for the one name that exists here: a file the phone fails to send leaves the
// user's file as it was and nothing of its own; the others are copied whole, and the failure
// names the file, never a part file or a descriptor.
TEST_P(EveryPhoneCopyTest, ADownloadThatFailsLeavesTheUsersFileAndNothingElse)
{
    write(onThePhone(QStringLiteral("b.txt")), QByteArray(300'000, 'b'));
    write(onThePhone(QStringLiteral("a.txt")), "a");
    write(onThePhone(QStringLiteral("c.txt")), QByteArray(300'000, 'c'));
    write(onComputer(QStringLiteral("Down/b.txt")), "old");
    QList<device::RemoteItem> selected;
    const QList<device::RemoteItem> top = blockOn(backend->list(storage, device::rootFolderID));
    // The order of the selection matters: b.txt has to be the first file asked for, because on
    // Android the fault hits the next request, whichever file that is.
    for (const char *name : {"b.txt", "a.txt", "c.txt"}) {
        const auto found = std::find_if(top.cbegin(), top.cend(), [name](const device::RemoteItem &item) {
            return item.name == QLatin1String(name);
        });
        ASSERT_NE(found, top.cend()) << name;
        selected << *found;
    }
    // The faults are set up after the listing, so they strike the download and leave the items
    // themselves valid.
    switch (GetParam()) {
    case Phone::demo: // a folder now stands where the file was listed: reading it fails
        QFile::remove(onThePhone(QStringLiteral("b.txt")));
        QDir().mkpath(onThePhone(QStringLiteral("b.txt")));
        break;
    case Phone::android: // the first file asked for
        android->failNext(sim::ptp::op::GetObject, sim::ptp::rc::GeneralError);
        break;
    case Phone::iphone:
        iphone->setAFCError(QStringLiteral("open"), 10, QStringLiteral("/b.txt")); // AFC_E_PERM_DENIED
        break;
    }
    // No watching is needed here; the call is made because it also answers the question about
    // b.txt with Replace.
    watchJobs([](TransferJob *) {});
    const std::size_t before = jobs.size();
    manager->copy(selected, backend, onComputer(QStringLiteral("Down")));
    runQueue();
    ASSERT_GT(jobs.size(), before);
    const JobPtr job = jobs.back();
    // One line only: the failure of b.txt must not spread to the two files after it.
    const QStringList lines = failureLines(job);
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("b.txt: "))) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QStringLiteral(".part"))) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QStringLiteral("/proc/"))) << lines[0].toStdString();
    EXPECT_EQ(job->doneFiles(), 2);
    EXPECT_EQ(tree(onComputer(QStringLiteral("Down"))), (QStringList{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(read(onComputer(QStringLiteral("Down/a.txt"))), "a");
    // Replace was answered, yet the old file is still there, because the failed download never
    // took its place.
    EXPECT_EQ(read(onComputer(QStringLiteral("Down/b.txt"))), "old");
    // A large file fetched after the failure must be complete, which shows that the connection was
    // still usable.
    EXPECT_EQ(read(onComputer(QStringLiteral("Down/c.txt"))), QByteArray(300'000, 'c'));
}

// Decoding has to keep invalid bytes in some form so that encoding can restore the exact name,
// while the readable form shows the same replacement characters as Qt's own conversion.
TEST(FileNamesTest, EveryByteOfANameComesBack)
{
    // Besides valid names, the list has stray bytes, an encoded surrogate, an overlong form, a
    // character cut short, and a code point above the Unicode limit placed right after a valid
    // emoji.
    const QList<QByteArray> names = {"plain.txt",
                                     "\xc3\xa9t\xc3\xa9",
                                     "bad\xff.txt",
                                     "\xed\xa0\x80 surrogate",
                                     "\xc0\xaf overlong",
                                     "cut \xe6\x97",
                                     "\xf0\x9f\x98\x80 \xf4\x90\x80\x80",
                                     "\x80"};
    for (const QByteArray &name : names) {
        const QString decoded = device::decodedFileName(name);
        EXPECT_EQ(device::encodedFileName(decoded), name) << name.toHex().constData();
        EXPECT_EQ(device::readableFileName(decoded), QString::fromUtf8(name)) << name.toHex().constData();
    }
    // Valid UTF-8 must decode to the ordinary text, so that such names compare equal to strings
    // from elsewhere.
    EXPECT_EQ(device::decodedFileName("\xc3\xa9"), QStringLiteral("\u00e9"));
}

// Runs each test of the suite once for each phone, with the phone's name at the end of the test's
// name, such as Android.
INSTANTIATE_TEST_SUITE_P(Phones, EveryPhoneCopyTest,
                         ::testing::Values(Phone::demo, Phone::android, Phone::iphone),
                         [](const ::testing::TestParamInfo<Phone> &info) { return phoneName(info.param); });
