#pragma once

#include "TestLoop.h"
#include "device/DemoBackend.h"
#include "device/DeviceWorker.h"
#include "device/RemoteItem.h"
#include "device/StorageInfo.h"
#include "model/AppModel.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

namespace testing_support {

// A model in the state a connected phone gives it, set member by member, and helpers to show
// the views as a user would.
class ViewFixture : public ::testing::Test
{
protected:
    // An empty demo phone stands behind every view, so that navigation lists a real (if empty)
    // phone instead of dropping a phone that is not there.
    QTemporaryDir phoneFolder;
    std::shared_ptr<device::DemoBackend> demo = std::make_shared<device::DemoBackend>(phoneFolder.path());
    model::AppModel model;

    void TearDown() override
    {
        // Listings the views started end before the model goes, those given up included: a job
        // queued behind them on the demo phone's worker runs after them.
        processUntil([this] { return !model.isLoading(); }, 5000);
        auto last = [] { return 0; };
        blockOn(device::DeviceWorker::mtp().run(device::Priority::urgent, last));
        drainEvents();
    }

    static device::RemoteItem file(quint32 id, const QString &name, quint64 size = 0,
                                   std::optional<QDateTime> modified = std::nullopt)
    {
        return device::RemoteItem(id, 1, device::rootFolderID, name, size, modified, false);
    }
    static device::RemoteItem folder(quint32 id, const QString &name)
    {
        return device::RemoteItem(id, 1, device::rootFolderID, name, 0, std::nullopt, true);
    }
    static device::StorageInfo storage(quint32 id, const QString &name, quint64 capacity = 0,
                                       quint64 free = 0,
                                       device::StorageInfo::Access access = device::StorageInfo::Access::full)
    {
        device::StorageInfo info;
        info.id = id;
        info.name = name;
        info.capacity = capacity;
        info.free = free;
        info.access = access;
        return info;
    }

    // Connected to "Pixel" (the demo phone) with one internal storage, at its root, showing `items`.
    void showFolder(const QList<device::RemoteItem> &items,
                    device::StorageInfo::Access access = device::StorageInfo::Access::full)
    {
        model.setDevice(demo);
        model.setPhase(model::Phase::connected());
        model.setDeviceName(QStringLiteral("Pixel"));
        model.setStorages(
            {storage(1, QStringLiteral("Internal shared storage"), 64'000'000'000, 12'000'000'000, access)});
        model.setLocation(model::Location{1, QStringLiteral("Internal shared storage"), {}, false});
        model.setItems(items); // the model sorts and filters them into `displayedItems`
    }

    // Shows a widget at a size, laid out and painted, as the offscreen platform allows.
    static void present(QWidget &widget, QSize size = QSize(900, 600))
    {
        widget.resize(size);
        widget.show();
        QApplication::processEvents();
    }

    // Saves what the widget shows, for looking at it (set TOVARINDO_VIEW_PICTURES to a folder).
    static void picture(QWidget &widget, const QString &name)
    {
        const QString folder = qEnvironmentVariable("TOVARINDO_VIEW_PICTURES");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            widget.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
    }
};

} // namespace testing_support
