#pragma once

#include "DoubleClickGate.h"

#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QTableView>

namespace model {
class AppModel;
}

namespace ui {

class FileTableModel;

// The `details` view: one row per displayed item with Name, Date modified, Type and Size.
// Its selection and sort order are two-way bindings to the model's `selection` and `sortOrder`:
// the user's changes are written to the model, and the model's values are written back into
// the table under a QSignalBlocker, so nothing loops.
class FileTable : public QTableView
{
    Q_OBJECT

public:
    explicit FileTable(model::AppModel &model, QWidget *parent = nullptr);

    FileTableModel *tableModel() const { return m_rows; }
    // The last context menu opened, for tests (null once closed).
    QMenu *openMenu() const { return m_menu; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    void applySelection();
    void applySortOrder();
    void userChangedSelection();
    void headerClicked(int column);

    model::AppModel &m_model;
    FileTableModel *m_rows;
    QPointer<QMenu> m_menu;
    DoubleClickGate m_doubleClick;
};

} // namespace ui
