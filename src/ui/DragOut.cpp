#include "DragOut.h"

#include "Icons.h"
#include "model/AppModel.h"

#include <QDrag>
#include <QMimeData>
#include <QWidget>

namespace ui {

QStringList dragOutMimeTypes()
{
    return {QStringLiteral("text/uri-list")};
}

QMimeData *dragOutData(model::AppModel &model, const QList<device::RemoteItem> &items)
{
    Q_UNUSED(model);
    Q_UNUSED(items);
    return nullptr;
}

void startDragOut(QWidget *source, model::AppModel &model, const QList<device::RemoteItem> &items)
{
    QMimeData *data = dragOutData(model, items);
    if (!data || items.isEmpty())
        return;
    auto *drag = new QDrag(source);
    drag->setMimeData(data);
    drag->setPixmap(fileIcon(items.front()).pixmap(32, 32));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

} // namespace ui
