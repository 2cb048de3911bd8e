#pragma once

#include "FakePhone.h"
#include "TestFiles.h"
#include "TestLoop.h"
#include "device/DemoBackend.h"
#include "device/DeviceWorker.h"
#include "runtime/Clock.h"
#include "transfer/Engine.h"
#include "transfer/TransferManager.h"
#include "transfer/UnnamedFile.h"
#include "transfer/WorkingJob.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace testing_support {

// A manager on a manual clock, a phone folder for the demo backend (with a worker of its own)
// and a folder of this computer, all temporary. Records every job published and every
// change notice.
class TransferFixture : public ::testing::Test
{
protected:
    // The way copies to this computer write their files in this run: into unnamed files, or
    // (TOVARINDO_TEST_UNNAMED_FILES=refused, the tests' second run) through hidden part files.
    static transfer::local::UnnamedFile::Refusal refusalOfThisRun()
    {
        return qgetenv("TOVARINDO_TEST_UNNAMED_FILES") == "refused"
                   ? transfer::local::UnnamedFile::Refusal::open
                   : transfer::local::UnnamedFile::Refusal::none;
    }

    void SetUp() override
    {
        transfer::local::UnnamedFile::setRefusalForTests(refusalOfThisRun());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        runtime::Clock::setCurrent(&clock);
        ASSERT_TRUE(phoneDir.isValid() && computerDir.isValid());
        manager = std::make_unique<transfer::TransferManager>();
        manager->openFile = [this](const QString &path) { opened << path; };
        manager->onPhoneChanged = [this](const transfer::PhoneChange &change, transfer::DevicePtr device) {
            changes.push_back(change);
            noticed.push_back(std::move(device));
        };
        manager->onDisconnect = [this](transfer::DevicePtr device) {
            ++disconnects;
            noticed.push_back(std::move(device));
        };
        QObject::connect(manager.get(), &transfer::TransferManager::jobChanged, [this] {
            if (manager->job())
                jobs.push_back(manager->job());
        });
    }

    void TearDown() override
    {
        runQueue();
        manager.reset();
        drainEvents();
        runtime::Clock::setCurrent(nullptr);
        transfer::local::UnnamedFile::setRefusalForTests(transfer::local::UnnamedFile::Refusal::none);
    }

    // Waits for the current job's question and answers it with `policy` (none: cancel).
    void answerQuestion(std::optional<transfer::ConflictPolicy> policy)
    {
        ASSERT_TRUE(processUntil([this] { return manager->job() && manager->job()->conflict(); }));
        manager->job()->conflict()->answer(policy);
    }

    // Runs the event loop until every queued job has ended.
    void runQueue()
    {
        ASSERT_TRUE(processUntil(
            [this] { return !manager || !manager->tail().isValid() || manager->tail().isDone(); }));
    }

    // Queues a copy to the computer, answers its question, if one comes, with `policy`, and runs
    // the queue; the job it made, if any.
    transfer::JobPtr copy(const QList<device::RemoteItem> &items, const transfer::DevicePtr &device,
                          const QString &to, std::optional<transfer::ConflictPolicy> policy = std::nullopt)
    {
        const std::size_t before = jobs.size();
        manager->copy(items, device, onComputer(to));
        if (policy)
            answerQuestion(policy);
        runQueue();
        return jobs.size() > before ? jobs.back() : nullptr;
    }

    // The one demo backend of the test, so that ids stay valid between calls.
    std::shared_ptr<device::DemoBackend> demo()
    {
        if (!m_demo)
            m_demo = std::make_shared<device::DemoBackend>(phoneDir.path(), worker);
        return m_demo;
    }

    // The demo phone's item at a path below its root.
    device::RemoteItem phoneItem(const std::shared_ptr<device::DemoBackend> &backend, const QString &path)
    {
        quint32 parent = device::rootFolderID;
        const QStringList names = path.split(QLatin1Char('/'));
        for (int i = 0; i < names.size(); ++i) {
            bool found = false;
            for (const device::RemoteItem &item :
                 blockOn(backend->list(device::DemoBackend::storageID, parent))) {
                if (item.name != names[i])
                    continue;
                if (i == names.size() - 1)
                    return item;
                parent = item.id;
                found = true;
                break;
            }
            if (!found)
                break;
        }
        throw std::runtime_error("not on the phone: " + path.toStdString());
    }

    static QStringList sorted(QStringList list)
    {
        list.sort();
        return list;
    }

    static void write(const QString &path, const QByteArray &data) { testing_support::writeFile(path, data); }
    static QByteArray read(const QString &path) { return testing_support::readFile(path); }
    QString onPhone(const QString &relative) const { return phoneDir.filePath(relative); }
    QString onComputer(const QString &relative) const { return computerDir.filePath(relative); }

    // Every path below `root`, hidden ones included, sorted; folders end in "/".
    static QStringList tree(const QString &root)
    {
        QStringList paths;
        const QDir dir(root);
        for (const QFileInfo &info : dir.entryInfoList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
            if (info.isDir() && !info.isSymLink()) {
                paths << info.fileName() + QLatin1Char('/');
                for (const QString &inner : tree(info.filePath()))
                    paths << info.fileName() + QLatin1Char('/') + inner;
            } else {
                paths << info.fileName();
            }
        }
        return paths;
    }

    // A job made the way the manager makes them, for the services to work on.
    static transfer::detail::JobPtr workingJob(transfer::TransferJob::Kind kind, const QString &title = {},
                                               transfer::DevicePtr device = nullptr)
    {
        return std::make_shared<transfer::detail::WorkingJob>(kind, title, std::move(device));
    }

    QStringList failureLines(const transfer::JobPtr &job) const
    {
        QStringList lines;
        for (const transfer::TransferFailure &failure : job->failures())
            lines << failure.name + QStringLiteral(": ") + failure.reason;
        return lines;
    }

    runtime::ManualClock clock;
    // A phone whose answers the tests arrange; the demo backend (demo()) serves a real folder.
    std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>();
    device::DeviceWorker worker{QStringLiteral("test")};
    QTemporaryDir phoneDir;
    QTemporaryDir computerDir;
    std::unique_ptr<transfer::TransferManager> manager;
    std::vector<transfer::JobPtr> jobs;
    std::vector<transfer::PhoneChange> changes;
    // The backend each change or disconnection notice named, in order.
    std::vector<transfer::DevicePtr> noticed;
    QStringList opened;
    int disconnects = 0;

private:
    std::shared_ptr<device::DemoBackend> m_demo;
};

} // namespace testing_support
