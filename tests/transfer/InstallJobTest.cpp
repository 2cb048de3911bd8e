/*
 * Runs app installs through the transfer manager against a simulated device and checks the trace
 * they leave: status texts, percentages, failures, banner, change notices and the staged file.
 * Where the outcome matters, a test first scripts it with setInstall(), then queues the package
 * with install() and lets runQueue() carry the job to its end. Success, refusal and cancelling at
 * two different moments are covered.
 */
#include "IPhoneSimulator.h"
#include "TransferFixture.h"
#include "apple/IOSBackend.h"

#include <QJsonArray>

using namespace testing_support;
using transfer::JobPtr;
using transfer::PhoneChange;
using transfer::TransferJob;

namespace {

// A simulated iPad named Test iPad opened as a backend, a package for it, and the status texts
// and percentages of every job as they change.
class InstallJobTest : public TransferFixture
{
protected:
    void SetUp() override
    {
        TransferFixture::SetUp();
        const apple::IOSConnection::Opening opening = apple::IOSConnection::open();
        ASSERT_EQ(opening.kind, apple::IOSConnection::Opening::Kind::opened);
        ipad = apple::IOSBackend::make(opening.connection);

        // The size has to match package.size below, which the first test expects back as
        // totalBytes().
        write(onComputer("Sample.ipa"), QByteArray(600000, 'p'));
        package.url = onComputer("Sample.ipa");
        package.name = "Sample App";
        package.bundleID = "com.example.sample";
        package.size = 600000;
        package.stagingName = "com.example.sample.ipa";
        package.installOptions = {{"CFBundleIdentifier", package.bundleID}};

        QObject::connect(manager.get(), &transfer::TransferManager::jobChanged, [this] {
            const JobPtr job = manager->job();
            // The signal may arrive with no job, or with one already watched; connecting again
            // would record each text and percentage twice.
            if (!job || job == watched)
                return;
            watched = job;
            TransferJob *raw = job.get(); // the job holds these connections: no owning capture
            QObject::connect(raw, &TransferJob::currentNameChanged,
                             [this, raw] { names << raw->currentName(); });
            // A change without a percentage would be recorded as -1, so comparing the exact list
            // also rules such changes out.
            QObject::connect(raw, &TransferJob::installPercentChanged,
                             [this, raw] { percents << raw->installPercent().value_or(-1); });
        });
    }

    void TearDown() override
    {
        TransferFixture::TearDown();
        ipad->close();
    }

    QList<PhoneChange::Kind> changeKinds() const
    {
        QList<PhoneChange::Kind> kinds;
        for (const PhoneChange &change : changes)
            kinds << change.kind;
        return kinds;
    }

    // Declared before ipad, so it is there before SetUp() opens the connection and outlives this
    // pointer to the backend.
    IPhoneSimulator sim{{"Test iPad", "iPad", "iPad13,1", "17.4.1", "00008101-001A2B3C4D5E6F70"}};
    std::shared_ptr<apple::IOSBackend> ipad;
    apple::IPAPackage package;
    JobPtr watched;
    QStringList names;
    QList<int> percents;
};

} // namespace

TEST_F(InstallJobTest, CopiesThenInstallsAndEndsWithABanner)
{
    sim.setInstall({40, 90}, {});
    manager->install(package, ipad);
    runQueue();

    ASSERT_EQ(jobs.size(), 1u);
    const JobPtr job = jobs[0];
    EXPECT_EQ(job->kind(), TransferJob::Kind::install);
    EXPECT_EQ(job->title(), "Installing “Sample App”");
    // The script gives only 40 and 90: the 0 is expected as installing starts, before the first
    // scripted figure, and the empty text once the job ends.
    EXPECT_EQ(names, QStringList({"Copying to Test iPad…", "Installing on Test iPad… 0%",
                                  "Installing on Test iPad… 40%", "Installing on Test iPad… 90%", ""}));
    EXPECT_EQ(percents, (QList<int>{0, 40, 90}));
    EXPECT_EQ(job->stage(), TransferJob::Stage::finished);
    EXPECT_EQ(job->totalFiles(), 1);
    EXPECT_EQ(job->doneFiles(), 1);
    EXPECT_EQ(job->totalBytes(), 600000u);
    EXPECT_TRUE(job->failures().isEmpty());
    ASSERT_TRUE(manager->banner());
    EXPECT_EQ(manager->banner()->text, "Installed “Sample App” on Test iPad");
    EXPECT_TRUE(manager->banner()->reveal.isEmpty());
    // A job that succeeded leaves the manager and its banner remains; a refused package is the
    // opposite, with the job kept and no banner.
    EXPECT_EQ(manager->job(), nullptr);
    EXPECT_EQ(changeKinds(), QList<PhoneChange::Kind>{PhoneChange::Kind::apps});
    EXPECT_EQ(noticed, std::vector<transfer::DevicePtr>{ipad});
    EXPECT_FALSE(QFileInfo::exists(sim.mediaPath() + "/PublicStaging/com.example.sample.ipa"));
}

TEST_F(InstallJobTest, ARefusedPackageStaysInTheSheetWithItsFailure)
{
    sim.setInstall({}, "PackageExtractionFailed");
    manager->install(package, ipad);
    runQueue();

    const JobPtr job = jobs.at(0);
    EXPECT_EQ(failureLines(job), QStringList({"Sample App: The .ipa file looks damaged, or isn't an app."}));
    // Here finished means the job ran to its end, not that it worked: doneFiles() stays 0 and the
    // failure tells the rest.
    EXPECT_EQ(job->stage(), TransferJob::Stage::finished);
    EXPECT_EQ(job->doneFiles(), 0);
    EXPECT_EQ(manager->job(), job);
    EXPECT_TRUE(job->isVisible());
    EXPECT_FALSE(manager->banner());
    // The apps notice is expected after a refusal too, just as after a success.
    EXPECT_EQ(changeKinds(), QList<PhoneChange::Kind>{PhoneChange::Kind::apps});
    EXPECT_EQ(noticed, std::vector<transfer::DevicePtr>{ipad});
}

TEST_F(InstallJobTest, CancellingWhileCopyingOrInstallingEndsQuietly)
{
    // A job queued before the phone went away starts cancelled: its copy stops at once.
    manager->install(package, ipad);
    manager->advanceGeneration();
    runQueue();
    EXPECT_EQ(jobs.at(0)->stage(), TransferJob::Stage::cancelled);
    EXPECT_EQ(percents, QList<int>());
    EXPECT_EQ(sim.count("installation_proxy:Install"), 0);

    // Cancelled while the device works: noticed at its next once-a-second check.
    sim.setInstall({5}, {}, {}, true);
    manager->install(package, ipad);
    // percents is still empty after the first job, so a 5 can only come from this one and puts the
    // cancel in the install phase, past the copy.
    ASSERT_TRUE(processUntil([&] { return percents.contains(5); }));
    manager->cancel();
    runQueue();
    const JobPtr job = jobs.at(1);
    EXPECT_EQ(job->stage(), TransferJob::Stage::cancelled);
    EXPECT_TRUE(job->failures().isEmpty());
    EXPECT_FALSE(manager->banner());
    // changes collects over the whole test: two entries after two jobs, both cancelled.
    EXPECT_EQ(changeKinds(), (QList<PhoneChange::Kind>{PhoneChange::Kind::apps, PhoneChange::Kind::apps}));
    EXPECT_FALSE(QFileInfo::exists(sim.mediaPath() + "/PublicStaging/com.example.sample.ipa"));
}
