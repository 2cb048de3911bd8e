#pragma once

#include "device/RemoteItem.h"

#include <QAbstractTableModel>
#include <QHash>

namespace model {
class AppModel;
}

namespace ui {

// The file table's rows: exactly the model's `displayedItems`, in its order. Keeps no copy of
// them: every read goes to the model, and a new list resets the rows. The table never sorts
// by itself; a header click writes the model's `sortOrder`, which sorts `displayedItems`.
class FileTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column
    {
        nameColumn,
        dateColumn,
        typeColumn,
        sizeColumn,
        columnCount_
    };
    // The item's id, for views and tests.
    static constexpr int idRole = Qt::UserRole + 1;

    explicit FileTableModel(model::AppModel &model, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;

    // The row of an item id, or -1 when it is not shown.
    int rowOf(quint32 id) const;
    const device::RemoteItem &itemAt(int row) const;

    // The texts of the cells.
    static QString dateText(const device::RemoteItem &item);
    static QString sizeText(const device::RemoteItem &item);

private:
    model::AppModel &m_model;
    mutable QHash<quint32, int> m_rows; // built on first use after each reset
    mutable bool m_rowsValid = false;
};

} // namespace ui
