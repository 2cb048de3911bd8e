#pragma once

#include "device/DeviceBackend.h"
#include "device/RemoteItem.h"
#include "transfer/TransferJob.h"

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
    // Nobody wants the files any more (the drag ended, or its wait passed the limit): the
    // export stops, its running job cancelled.
    bool abandoned = false;
    QList<QUrl> urls;
    std::vector<QEventLoop *> waiting;        // requests waiting for the export now
    std::weak_ptr<transfer::TransferJob> job; // the export's job once it started

    // Gives up an export still under way.
    void abandon();
};

// The data of a drag of phone items out of the window, for a file manager to copy them. It
// offers file URLs ("text/uri-list"); the first time anyone asks for them, the items are exported
// (each through the transfer queue, which is idle: a drag is refused while a job runs) into a
// temporary folder, and the request waits for that export on a local event loop, for at most
// `waitLimit`. That loop takes the user's input too: the window stays usable, and its transfer
// sheet can cancel the export. Later requests get the same files. The export keeps the items and
// the backend the drag began with, whatever the model shows meanwhile; it is abandoned when the
// limit passes or the drag's data goes.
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
