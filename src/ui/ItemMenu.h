#pragma once

#include <QPoint>
#include <QSet>

class QMenu;
class QWidget;

namespace model {
class AppModel;
}

namespace ui {

// The context menu of items (the table, the icon grid, the media grid), or with no ids the
// menu of the table's empty area. Built anew each time, so its enabled entries follow the
// phase, the access and the location of that moment; the operations check again when chosen.
QMenu *buildItemMenu(model::AppModel &model, const QSet<quint32> &ids, QWidget *parent);

// Opens it at a global position with popup(): no nested event loop. It deletes itself when closed.
QMenu *popupItemMenu(model::AppModel &model, const QSet<quint32> &ids, QPoint globalPosition,
                     QWidget *parent);

// The ids a right click on an item applies to, as file managers do: the whole selection when the
// item is in it; else the item, which becomes the selection, so that the highlight shows what the
// menu acts on.
QSet<quint32> menuIDs(model::AppModel &model, quint32 clicked);

} // namespace ui
