#pragma once

#include "TestFiles.h"
#include "TestLoop.h"
#include "device/DemoBackend.h"
#include "model/AppModel.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

namespace testing_support {

// A folder of this computer served as a phone by the demo backend.
class DemoPhone
{
public:
    DemoPhone() : backend(std::make_shared<device::DemoBackend>(folder.path())) {}

    // A picture file of one colour.
    void addPicture(const QString &name, QColor colour, QSize size = QSize(64, 48))
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        writeFile(folder.path() + QLatin1Char('/') + name, data);
    }
    void addFile(const QString &name, const QByteArray &data = "text")
    {
        writeFile(folder.path() + QLatin1Char('/') + name, data);
    }

    // The model connected to this phone and showing its root's items as they are listed.
    void attach(model::AppModel &model)
    {
        model.setDevice(backend);
        model.setDeviceName(backend->name());
        model.setPhase(model::Phase::connected());
        const auto storages = blockOn(backend->storages());
        model.setStorages(storages);
        model.setLocation(model::Location{storages[0].id, storages[0].name, {}, false});
        model.setItems(blockOn(backend->list(storages[0].id, device::rootFolderID)));
    }

    QTemporaryDir folder;
    std::shared_ptr<device::DemoBackend> backend;
};

} // namespace testing_support
