/*
 * Serves the app model's displayed items to a table view as read-only cells, looking each one up
 * by row number at the moment it is asked for. What it keeps itself is a map from item id to row,
 * built by rowOf and dropped when the displayed items or the location change. Those two signals
 * also reset the whole model, so indexes taken before them are no longer valid. When a drag
 * starts, mimeData reduces the selected cells to their items and passes them on to dragOutData.
 */
#include "FileTableModel.h"

#include "ByteFormat.h"
#include "DragOut.h"
#include "Icons.h"
#include "Texts.h"
#include "model/AppModel.h"

#include <QApplication>
#include <QLocale>
#include <QPalette>

namespace ui {

FileTableModel::FileTableModel(model::AppModel &model, QObject *parent)
    : QAbstractTableModel(parent), m_model(model)
{
    // The location matters as well as the list: rowCount depends on whether it is a media one, so
    // moving in or out of it changes the number of rows.
    for (auto signal : {&model::AppModel::displayedItemsChanged, &model::AppModel::locationChanged}) {
        connect(&m_model, signal, this, [this] {
            beginResetModel();
            // Dropped before endResetModel, so a view that calls rowOf while it handles the reset
            // gets rows of the new list.
            m_rowsValid = false;
            m_rows.clear();
            endResetModel();
        });
    }
}

int FileTableModel::rowCount(const QModelIndex &parent) const
{
    // The media view shows its months in a grid, never this table: rows there would only make
    // the hidden table's header count every photo at each slice of a scan.
    if (parent.isValid() || m_model.location().isMedia)
        return 0;
    return int(m_model.displayedCount());
}

int FileTableModel::columnCount(const QModelIndex &parent) const
{
    // A valid parent is a cell of this flat table, and cells have no children.
    return parent.isValid() ? 0 : columnCount_;
}

// There is no range check here, so the row must be one of the displayed items. The reference is
// good only until the list changes.
const device::RemoteItem &FileTableModel::itemAt(int row) const
{
    return m_model.displayedItems().at(row);
}

int FileTableModel::rowOf(quint32 id) const
{
    // The first lookup after a reset walks the whole list once; later ones cost one hash access.
    // If an id occurred twice, the later row would win.
    if (!m_rowsValid) {
        const auto &items = m_model.displayedItems();
        m_rows.clear();
        m_rows.reserve(items.size());
        for (int row = 0; row < items.size(); ++row)
            m_rows.insert(items[row].id, row);
        m_rowsValid = true;
    }
    return m_rows.value(id, -1);
}

QString FileTableModel::dateText(const device::RemoteItem &item)
{
    if (!item.modified)
        return {};
    return QLocale().toString(item.modified->toLocalTime(), QLocale::ShortFormat);
}

QString FileTableModel::sizeText(const device::RemoteItem &item)
{
    return item.isFolder ? QString() : byteText(item.size);
}

QVariant FileTableModel::data(const QModelIndex &index, int role) const
{
    // In a media location rowCount is 0, so this also stops a stale index before itemAt.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const device::RemoteItem &item = itemAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case nameColumn:
            return item.name;
        case dateColumn:
            return dateText(item);
        case typeColumn:
            return item.kind;
        case sizeColumn:
            return sizeText(item);
        }
        break;
    case Qt::ToolTipRole:
        if (index.column() == nameColumn)
            return plainToolTip(item.name);
        break;
    case Qt::DecorationRole:
        if (index.column() == nameColumn)
            return fileIcon(item);
        break;
    case Qt::TextAlignmentRole:
        if (index.column() == sizeColumn)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::FontRole:
        // An empty answer for the other columns leaves them with the view's own font.
        if (index.column() == sizeColumn)
            return tabularDigits(QApplication::font());
        break;
    case Qt::ForegroundRole:
        // The name keeps the view's normal text colour, and the other columns are dimmed to the
        // placeholder colour.
        if (index.column() != nameColumn)
            return QApplication::palette().brush(QPalette::PlaceholderText);
        break;
    case idRole:
        return item.id;
    }
    return {};
}

QVariant FileTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case nameColumn:
            return tr("Name");
        case dateColumn:
            return tr("Date modified");
        case typeColumn:
            return tr("Type");
        case sizeColumn:
            return tr("Size");
        }
    }
    // The heading stands on the same side as the sizes below it.
    if (role == Qt::TextAlignmentRole && section == sizeColumn)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

Qt::ItemFlags FileTableModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList FileTableModel::mimeTypes() const
{
    return dragOutMimeTypes();
}

QMimeData *FileTableModel::mimeData(const QModelIndexList &indexes) const
{
    QList<device::RemoteItem> items;
    QSet<int> rows;
    for (const QModelIndex &index : indexes) {
        // The indexes are cells, so a selected row can arrive once per column. Cells of rows 2, 2,
        // 2, 2, 5 give the items of rows 2 and 5, in the order first met.
        if (index.isValid() && !rows.contains(index.row())) {
            rows.insert(index.row());
            items.append(itemAt(index.row()));
        }
    }
    return dragOutData(m_model, items);
}

} // namespace ui
