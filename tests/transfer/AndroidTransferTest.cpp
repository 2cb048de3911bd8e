// The copy engines with the real libmtp against the simulated Android phone.
#include "AndroidPhone.h"
#include "FileSizeLimit.h"
#include "TransferFixture.h"
#include "device/MTPBackend.h"

using namespace transfer;
using device::DeviceWorker;
using device::MTPBackend;
using testing_support::blockOn;
using testing_support::FileSizeLimit;

namespace {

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

    void TearDown() override
    {
        TransferFixture::TearDown();
        if (backend)
            backend->close();
        backend.reset();
        phone.reset();
    }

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
        const std::size_t before = jobs.size();
        manager->copy(items, backend, onComputer(to));
        runQueue();
        QObject::disconnect(watch);
        return jobs.size() > before ? jobs.back() : nullptr;
    }

    std::unique_ptr<sim::AndroidPhone> phone;
    std::uint32_t storage = 0;
    std::shared_ptr<MTPBackend> backend;
};

} // namespace

TEST_F(AndroidTransferTest, AFailedWriteHereIsAFailureWithItsReasonNotAStop)
{
    write(onPhone(QStringLiteral("big.bin")), QByteArray(300'000, 'b'));
    write(onPhone(QStringLiteral("small.txt")), "small");
    ASSERT_TRUE(open());
    const QList<device::RemoteItem> items = {item(QStringLiteral("big.bin")),
                                             item(QStringLiteral("small.txt"))};
    JobPtr job;
    {
        FileSizeLimit limit(65536);
        job = copy(items, QStringLiteral("Copies"));
    }
    ASSERT_TRUE(job);
    EXPECT_EQ(job->stage(), TransferJob::Stage::finished);
    ASSERT_EQ(job->failures().size(), 1) << failureLines(job).join('\n').toStdString();
    EXPECT_EQ(job->failures()[0].name, QStringLiteral("big.bin"));
    EXPECT_TRUE(job->failures()[0].reason.endsWith(QStringLiteral(": File too large.")))
        << job->failures()[0].reason.toStdString();
    EXPECT_EQ(job->doneFiles(), 1);
    EXPECT_EQ(tree(onComputer(QStringLiteral("Copies"))), QStringList{QStringLiteral("small.txt")});
    EXPECT_FALSE(manager->banner());
}

TEST_F(AndroidTransferTest, APhoneUnpluggedBetweenTwoFilesIsADisconnection)
{
    // In a folder, as photos are: libmtp knows nothing of them but what the folder's listing said.
    write(onPhone(QStringLiteral("DCIM/a.txt")), "a");
    write(onPhone(QStringLiteral("DCIM/b.txt")), "b");
    write(onPhone(QStringLiteral("DCIM/c.txt")), "c");
    ASSERT_TRUE(open());
    const QList<device::RemoteItem> items = {item(QStringLiteral("DCIM"))};
    const auto unplugAfterTheFirst = [this](const JobPtr &job) {
        QObject::connect(job.get(), &TransferJob::doneFilesChanged, [this, job = job.get()] {
            if (job->doneFiles() == 1)
                phone->unplug();
        });
    };
    const JobPtr job = copy(items, QStringLiteral("Copies"), unplugAfterTheFirst);
    ASSERT_TRUE(job);
    EXPECT_EQ(failureLines(job), QStringList{QStringLiteral("b.txt: The phone was disconnected.")});
    EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(tree(onComputer(QStringLiteral("Copies"))), (QStringList{"DCIM/", "DCIM/a.txt"}));
}
