#include "DragOut.h"

#include "Icons.h"
#include "model/AppModel.h"

#include <QDrag>
#include <QMimeData>
#include <QWidget>

namespace ui {

QMimeData *dragOutData(model::AppModel &model, const QList<device::RemoteItem> &items)
{
    QSet<quint32> ids;
    for (const auto &item : items)
        ids.insert(item.id);
    return model.dragData(ids);
}

QStringList dragOutMimeTypes()
{
    return {QStringLiteral("text/uri-list")};
}

void startDragOut(QWidget *source, model::AppModel &model, const QList<device::RemoteItem> &items)
{
    if (items.isEmpty())
        return;
    // The model decides: a copy of the items where they are dropped, or no drag at all.
    QMimeData *data = dragOutData(model, items);
    if (!data)
        return;
    auto *drag = new QDrag(source);
    drag->setMimeData(data);
    drag->setPixmap(fileIcon(items.front()).pixmap(32, 32));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

} // namespace ui
