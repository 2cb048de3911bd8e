#include "IOSBackendFixture.h"
#include "ZipWriter.h"

#include <QJsonArray>
#include <chrono>
#include <future>
#include <mutex>

using apple::IOSBackend;
using namespace apple_testing;

namespace {

// What the device work reported, from the worker and the installation service's thread.
struct Reports
{
    std::mutex mutex;
    QList<int> percents;
    QList<bool> stagedDuringInstall;
    std::vector<std::pair<quint64, quint64>> progress;
    int stopAt = -1; // the progress call (1-based) that answers false; never when -1

    void reset(int stop)
    {
        std::lock_guard lock(mutex);
        percents.clear();
        stagedDuringInstall.clear();
        progress.clear();
        stopAt = stop;
    }
};

struct IOSBackendInstallTest : IOSBackendTest
{
    apple::IPAPackage package;
    Reports reports;
    QString staged;

    // A package built here and read as the application reads one: an app of 600,000 bytes, its
    // store metadata and its SINF file.
    void SetUp() override
    {
        testing_support::ZipWriter zip;
        zip.add("Payload/Sample.app/Info.plist",
                R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.sample-app</string>
<key>CFBundleDisplayName</key><string>Sample App</string>
<key>CFBundleShortVersionString</key><string>2.1</string>
<key>CFBundleExecutable</key><string>Sample</string>
</dict></plist>)");
        zip.add("Payload/Sample.app/Sample", QByteArray(600000, 'x'));
        zip.add("Payload/Sample.app/SC_Info/Sample.sinf", "SINF");
        zip.add("iTunesMetadata.plist", "META");
        ASSERT_TRUE(zip.write(local.filePath("Sample.ipa")));
        package = apple::IPAPackage::read(local.filePath("Sample.ipa"));
        staged = media("/PublicStaging/com.example.sample_app.ipa");
    }

    // Runs the install on the worker as the install job does; gives its outcome.
    QString install()
    {
        Reports *r = &reports;
        const QString stagedPath = staged;
        device::ProgressFunction progress = [r](quint64 done, quint64 total) {
            std::lock_guard lock(r->mutex);
            r->progress.emplace_back(done, total);
            return int(r->progress.size()) != r->stopAt;
        };
        std::function<void(int)> onPercent = [r, stagedPath](int percent) {
            std::lock_guard lock(r->mutex);
            r->percents << percent;
            r->stagedDuringInstall << QFileInfo::exists(stagedPath);
        };
        auto job = [b = backend, p = package, progress, onPercent] { b->install(p, progress, onPercent); };
        return outcome(backend->worker().run(device::Priority::urgent, std::move(job)));
    }
};

} // namespace

TEST_F(IOSBackendInstallTest, StagesThePackageInstallsItAndRemovesTheCopy)
{
    sim.setInstall({40, 90}, {});
    wait(backend->storages());
    ASSERT_EQ(install(), "ok");

    EXPECT_EQ(reports.percents, (QList<int>{0, 40, 90}));
    EXPECT_EQ(reports.stagedDuringInstall, (QList<bool>{true, true, true}));
    EXPECT_EQ(reports.progress.back(), std::make_pair(package.size, package.size));
    EXPECT_FALSE(QFileInfo::exists(staged));
    EXPECT_TRUE(QFileInfo(media("/PublicStaging")).isDir());
    const QJsonObject request = sim.lastInstall();
    EXPECT_EQ(request.value("path").toString(), "PublicStaging/com.example.sample_app.ipa");
    const QJsonObject options = request.value("options").toObject();
    EXPECT_EQ(options.value("CFBundleIdentifier").toString(), "str");
    EXPECT_EQ(options.value("iTunesMetadata").toString(), "bytes");
    EXPECT_EQ(options.value("ApplicationSINF").toString(), "bytes");
    EXPECT_TRUE(logText().contains("Installing com.example.sample-app 2.1 on Simulated iPhone\n"));
    EXPECT_TRUE(logText().contains("Installed com.example.sample-app\n"));

    // The next storage list reads the apps again.
    wait(backend->storages());
    EXPECT_EQ(sim.count("installation_proxy:Browse"), 2);
}

TEST_F(IOSBackendInstallTest, RefusedStoppedAndCancelledInstallsLeaveNothingStaged)
{
    wait(backend->storages());

    sim.setInstall({10}, "ApplicationVerificationFailed");
    EXPECT_EQ(install(),
              "The iPhone didn't accept this app's signature. It only installs apps signed by Apple "
              "(bought with an Apple ID, like the apps in your old iTunes library) or signed for this "
              "iPhone.");
    EXPECT_EQ(reports.percents, (QList<int>{0, 10}));
    EXPECT_FALSE(QFileInfo::exists(staged));

    // Stopped while the package is copied: the device is never asked to install.
    reports.reset(1);
    EXPECT_EQ(install(), "cancelled");
    EXPECT_TRUE(reports.percents.isEmpty());
    EXPECT_EQ(sim.count("installation_proxy:Install"), 1);
    EXPECT_FALSE(QFileInfo::exists(staged));

    // Stopped while the device works: noticed at the next check of the progress function.
    sim.setInstall({5}, {}, {}, true);
    reports.reset(3); // two chunks of the copy, then the first check
    EXPECT_EQ(install(), "cancelled");
    EXPECT_EQ(reports.progress.back(), std::make_pair(package.size, package.size));
    EXPECT_FALSE(QFileInfo::exists(staged));

    // None of these changed the apps.
    wait(backend->storages());
    EXPECT_EQ(sim.count("installation_proxy:Browse"), 1);

    backend->close();
    EXPECT_EQ(install(), "disconnected");
}

TEST_F(IOSBackendInstallTest, TheDeviceChecksThePackageItself)
{
    // Nothing scripted: the simulated device reads the staged package as installd does.
    wait(backend->storages());
    EXPECT_EQ(install(),
              "The iPhone didn't accept this app's signature. It only installs apps signed by Apple "
              "(bought with an Apple ID, like the apps in your old iTunes library) or signed for this "
              "iPhone.")
        << "the package carries no code signature";
    EXPECT_FALSE(QFileInfo::exists(staged));

    testing_support::ZipWriter zip;
    zip.add("Payload/Sample.app/Info.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.sample-app</string>
<key>CFBundleDisplayName</key><string>Sample App</string>
<key>UIFileSharingEnabled</key><true/>
</dict></plist>)");
    zip.add("Payload/Sample.app/_CodeSignature/CodeResources", "signature");
    ASSERT_TRUE(zip.write(local.filePath("Signed.ipa")));
    package = apple::IPAPackage::read(local.filePath("Signed.ipa"));
    reports.reset(-1);
    ASSERT_EQ(install(), "ok");
    QStringList names;
    for (const device::StorageInfo &storage : wait(backend->storages()))
        names << storage.name;
    EXPECT_TRUE(names.contains("Sample App"))
        << "the installed app shares its files: " << names.join(", ").toStdString();
}

// A package staged through a recorded partial name: an unplug in the middle of the copy leaves a
// part of it that the next opening removes, so the staging folder holds nothing of the package.
TEST_F(IOSBackendInstallTest, AStagingCutByAnUnplugIsRemovedAtTheNextOpening)
{
    wait(backend->storages());
    const auto stagedFiles = [this] {
        return QDir(media("/PublicStaging"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    auto job = [b = backend, p = package] { b->install(p, {}, {}); };
    ASSERT_NO_FATAL_FAILURE(
        unplugDuringFirstWrite(backend->worker().run(device::Priority::urgent, std::move(job))));
    ASSERT_EQ(stagedFiles().size(), 1) << "the cut left a part of the package";

    backend->close();
    backend = IOSBackend::make(openDevice());
    ASSERT_EQ(backend->leftoversRemoved().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(stagedFiles(), QStringList());
    EXPECT_EQ(sim.count("installation_proxy:Install"), 0);
}
