#pragma once

#include "device/StorageInfo.h"
#include "model/SidebarItem.h"

#include <QWidget>
#include <functional>
#include <optional>

class QListWidget;
class QListWidgetItem;

namespace model {
class AppModel;
}

namespace ui {

// The left column: "This Phone" with the phone and its storages (or one status line while no
// phone is connected), "Apps" for an iPhone or iPad, and "Quick Access". The highlighted row is
// always the one the model derives from where the browser stands.
class SidebarView : public QWidget
{
    Q_OBJECT

public:
    explicit SidebarView(model::AppModel &model, QWidget *parent = nullptr);

    // The status line's text by phase.
    static QString phaseText(const model::AppModel &model);
    // The symbol of a storage row.
    static QString storageSymbol(const device::StorageInfo &storage);

    QListWidget *list() const { return m_list; }

private:
    void rebuild();
    void showSelection();
    void stepOver(QListWidgetItem *row, QListWidgetItem *previous);
    QListWidgetItem *addSection(const QString &title);
    QListWidgetItem *addRow(const QString &symbol, const QString &text, std::optional<model::SidebarItem> tag,
                            QWidget *below = nullptr);
    QListWidgetItem *addButton(const QString &name, const QString &symbol, const QString &text,
                               const QString &help, std::function<void()> action);

    model::AppModel &m_model;
    QListWidget *m_list;
    // Counts the rebuilds, so that a deferred move never lands in a newer list.
    int m_builds = 0;
};

} // namespace ui
