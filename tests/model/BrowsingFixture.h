#pragma once

#include "MemoryPhone.h"
#include "TestFiles.h"
#include "TestLoop.h"
#include "device/DemoBackend.h"
#include "device/DeviceWorker.h"
#include "model/AppModel.h"
#include "model/FilePanels.h"
#include "runtime/Clock.h"
#include "transfer/PhoneChange.h"
#include "transfer/TransferManager.h"

#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace testing_support {

// Open panels that wait for the test to answer them.
class FakePanels final : public model::FilePanels
{
public:
    struct Shown
    {
        model::PanelRequest request;
        std::function<void(QStringList)> chosen;
    };
    void open(model::PanelRequest request, std::function<void(QStringList paths)> chosen) override
    {
        shown.push_back({std::move(request), std::move(chosen)});
    }
    std::vector<Shown> shown;
};

// A model on a manual clock with a phone put in place by hand, the way the connection would
// leave it: the demo backend over a temporary folder (with a worker of its own), or a phone in
// memory. Waits for every task of the model and every queued job before the model goes.
class BrowsingFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        runtime::Clock::setCurrent(&clock);
        ASSERT_TRUE(phoneDir.isValid() && computerDir.isValid());
        model = std::make_unique<model::AppModel>();
        panels = std::make_shared<FakePanels>();
        model->setFilePanels(panels);
        model->transfers().openFile = [this](const QString &path) { opened << path; };
        // As start-up hooks them.
        model->transfers().onPhoneChanged = [this](const transfer::PhoneChange &change, transfer::DevicePtr) {
            model->handlePhoneChange(change);
        };
    }

    void TearDown() override
    {
        model->shutdown();
        settle();
        ASSERT_TRUE(processUntil([this] { return model->isSettled(); }));
        model.reset();
        drainEvents();
        runtime::Clock::setCurrent(nullptr);
    }

    // Runs the event loop until the model's tasks and the transfer queue have ended.
    void settle()
    {
        ASSERT_TRUE(processUntil([this] {
            const auto &tail = model->transfers().tail();
            return model->choresDone() && (!tail.isValid() || tail.isDone());
        }));
    }

    // Opens `backend` as the connection would, showing `where` (default: its first storage's root).
    void attach(const std::shared_ptr<device::DeviceBackend> &backend,
                std::optional<model::Location> where = {})
    {
        model->setDevice(backend);
        model->setDeviceName(backend->name());
        model->setDeviceKind(backend->kind());
        model->setStorages(blockOn(backend->storages()));
        model->setPhase(model::Phase::connected());
        model->setBackStack({});
        model->setForwardStack({});
        model->show(where ? *where : rootOf(model->storages().first()));
    }

    std::shared_ptr<device::DemoBackend> demo()
    {
        if (!m_demo)
            m_demo = std::make_shared<device::DemoBackend>(phoneDir.path(), worker);
        return m_demo;
    }

    static model::Location rootOf(const device::StorageInfo &storage)
    {
        return model::Location{storage.id, storage.name, {}, false};
    }

    // The location of a folder of the shown storage, walked by name from its root.
    model::Location folderAt(const QString &path)
    {
        model::Location location = rootOf(model->storages().first());
        quint32 parent = device::rootFolderID;
        for (const QString &name : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            const auto list = blockOn(model->device()->list(*location.storageID, parent));
            const auto match = std::find_if(
                list.begin(), list.end(), [&](const device::RemoteItem &item) { return item.name == name; });
            if (match == list.end())
                throw std::runtime_error("no folder " + path.toStdString());
            location.path.append(model::Crumb{match->id, match->name});
            parent = match->id;
        }
        return location;
    }

    // Waits until the shown folder is listed.
    void waitForListing()
    {
        ASSERT_TRUE(processUntil([this] { return !model->isLoading(); }));
    }

    QStringList displayedNames() const
    {
        QStringList names;
        for (const device::RemoteItem &item : model->displayedItems())
            names << item.name;
        return names;
    }

    std::optional<device::RemoteItem> shown(const QString &name) const
    {
        for (const device::RemoteItem &item : model->displayedItems())
            if (item.name == name)
                return item;
        return std::nullopt;
    }

    // How often the model emits `signal` from now on.
    template <class Signal>
    std::shared_ptr<int> countOf(Signal signal)
    {
        auto count = std::make_shared<int>(0);
        QObject::connect(model.get(), signal, model.get(), [count] { ++*count; });
        return count;
    }

    QString onPhone(const QString &relative) const { return phoneDir.filePath(relative); }
    QString onComputer(const QString &relative) const { return computerDir.filePath(relative); }
    static void write(const QString &path, const QByteArray &data = "data") { writeFile(path, data); }

    runtime::ManualClock clock;
    device::DeviceWorker worker{QStringLiteral("test")};
    QTemporaryDir phoneDir;
    QTemporaryDir computerDir;
    std::unique_ptr<model::AppModel> model;
    std::shared_ptr<FakePanels> panels;
    QStringList opened;

private:
    std::shared_ptr<device::DemoBackend> m_demo;
};

} // namespace testing_support
