/*
 * Turns a right click into a menu: menuIDs settles which ids the click covers, buildItemMenu makes
 * the entries for them, and popupItemMenu shows the result without blocking. Phase, access and
 * location are read once, while the menu is built. The entries hold copies of the ids, so they act
 * on that set even if the selection changes while the menu is open.
 */
#include "ItemMenu.h"

#include "Icons.h"
#include "model/AppModel.h"

#include <QMenu>

namespace ui {

QSet<quint32> menuIDs(model::AppModel &model, quint32 clicked)
{
    // With 3 and 4 selected, a click on 4 gives {3, 4}; a click on 7 gives {7}.
    if (!model.selection().contains(clicked))
        model.setSelection({clicked});
    return model.selection();
}

QMenu *buildItemMenu(model::AppModel &model, const QSet<quint32> &ids, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The lambdas run after this function has returned, so each copies this pointer.
    model::AppModel *m = &model;
    const bool connected = model.phase().kind == model::Phase::Kind::connected;
    const auto access = model.currentAccess();

    if (ids.isEmpty()) {
        const bool canModify = model.canModify();
        QAction *newFolder = menu->addAction(QObject::tr("New Folder"), m, [m] { m->beginNewFolder(); });
        newFolder->setEnabled(canModify);
        QAction *add = menu->addAction(QObject::tr("Add from Computer…"), m, [m] { m->copyToPhone(); });
        add->setEnabled(canModify);
        menu->addSeparator();
        menu->addAction(QObject::tr("Refresh"), m, [m] { m->reload(); });
        return menu;
    }

    menu->addAction(QObject::tr("Open"), m, [m, ids] { m->open(ids); });
    // The size is tested before cbegin() is dereferenced.
    if (model.location().isMedia && ids.size() == 1 && model.mediaFolders().contains(*ids.cbegin())) {
        const quint32 id = *ids.cbegin();
        menu->addAction(QObject::tr("Show in Folder"), m, [m, id] { m->showInFolder(id); });
    }
    menu->addSeparator();
    menu->addAction(QObject::tr("Copy to Computer…"), m, [m, ids] { m->copyToComputer(ids, std::nullopt); });
    QMenu *copyTo = menu->addMenu(QObject::tr("Copy To"));
    for (const model::AppModel::Destination &destination : model::AppModel::macDestinations()) {
        const QString folder = destination.folder;
        copyTo->addAction(destination.title, m, [m, ids, folder] { m->copyToComputer(ids, folder); });
    }
    menu->addSeparator();
    QAction *rename = menu->addAction(QObject::tr("Rename…"), m, [m, ids] { m->beginRename(ids); });
    // Stricter than Delete below, which takes several ids and needs just an access other than
    // copyOnly.
    rename->setEnabled(ids.size() == 1 && connected && access == device::StorageInfo::Access::full);
    QAction *remove = menu->addAction(symbolIcon(QStringLiteral("trash")), QObject::tr("Delete…"), m,
                                      [m, ids] { m->requestDelete(ids); });
    remove->setEnabled(connected && access != device::StorageInfo::Access::copyOnly);
    return menu;
}

QMenu *popupItemMenu(model::AppModel &model, const QSet<quint32> &ids, QPoint globalPosition, QWidget *parent)
{
    QMenu *menu = buildItemMenu(model, ids, parent);
    menu->popup(globalPosition);
    return menu;
}

} // namespace ui
