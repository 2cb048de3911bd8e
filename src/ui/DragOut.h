#pragma once

#include "device/RemoteItem.h"

#include <QList>
#include <QStringList>

class QMimeData;
class QWidget;

namespace model {
class AppModel;
}

namespace ui {

// Phone items dragged out of the window, as the model decides: the data of a drag that copies
// the items to where they are dropped. Null when nothing can be dragged.
QMimeData *dragOutData(model::AppModel &model, const QList<device::RemoteItem> &items);
QStringList dragOutMimeTypes();

// Runs a copy drag of `items` from `source` (the custom grids; the table drags through its
// item model).
void startDragOut(QWidget *source, model::AppModel &model, const QList<device::RemoteItem> &items);

} // namespace ui
