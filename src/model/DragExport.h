#pragma once

#include "device/DeviceBackend.h"
#include "device/RemoteItem.h"

#include <QEventLoop>
#include <QList>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace model {

class AppModel;

// What the export of one drag is doing; shared with the export task, which may outlive the drag.
struct DragExportState
{
    bool started = false;
    bool done = false;
    QList<QUrl> urls;
    std::vector<QEventLoop *> waiting; // requests waiting for the export now
};

// The data of a drag of phone items out of the window, for a file manager to copy them. It
// offers file URLs ("text/uri-list"); the first time anyone asks for them, the items are exported
// (each through the transfer queue, which is idle: a drag is refused while a job runs) into a
// temporary folder, and the request waits for that export on a local event loop that leaves user
// input alone, for at most `waitLimit`. Later requests get the same files. The export keeps the
// items and the backend the drag began with, whatever the model shows meanwhile.
class DragExport : public QMimeData
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds waitLimit{120};

    DragExport(AppModel *model, QList<device::RemoteItem> items,
               std::shared_ptr<device::DeviceBackend> backend);
    ~DragExport() override;

    QStringList formats() const override;
    bool hasFormat(const QString &mimeType) const override;

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override;

private:
    // Starts the export once and waits for it within the limit; the URLs made, or none.
    QList<QUrl> exported() const;

    QPointer<AppModel> m_model;
    QList<device::RemoteItem> m_items;
    std::shared_ptr<device::DeviceBackend> m_backend;
    std::shared_ptr<DragExportState> m_state;
};

} // namespace model
