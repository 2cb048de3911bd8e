#include "FileTable.h"

#include "DragOut.h"
#include "FileTableModel.h"
#include "FocusRing.h"
#include "ItemMenu.h"
#include "model/AppModel.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <algorithm>

namespace ui {
namespace {

struct ColumnWidths
{
    int minimum;
    int ideal;
};
constexpr ColumnWidths widths[] = {{220, 380}, {120, 160}, {80, 140}, {60, 90}};

model::SortKey::Field fieldOf(int column)
{
    switch (column) {
    case FileTableModel::dateColumn:
        return model::SortKey::Field::modified;
    case FileTableModel::typeColumn:
        return model::SortKey::Field::kind;
    case FileTableModel::sizeColumn:
        return model::SortKey::Field::size;
    default:
        return model::SortKey::Field::name;
    }
}

int columnOf(model::SortKey::Field field)
{
    switch (field) {
    case model::SortKey::Field::modified:
        return FileTableModel::dateColumn;
    case model::SortKey::Field::kind:
        return FileTableModel::typeColumn;
    case model::SortKey::Field::size:
        return FileTableModel::sizeColumn;
    case model::SortKey::Field::name:
        break;
    }
    return FileTableModel::nameColumn;
}

// Rows are selected whole; no cell draws a focus frame that looks like an editor.
class RowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->state &= ~QStyle::State_HasFocus;
    }
};

} // namespace

FileTable::FileTable(model::AppModel &model, QWidget *parent)
    : QTableView(parent), m_model(model), m_rows(new FileTableModel(model, this))
{
    setModel(m_rows);
    setItemDelegate(new RowDelegate(this));
    setSelectionBehavior(SelectRows);
    setSelectionMode(ExtendedSelection);
    // A double click opens; typing must not seem to rename.
    setEditTriggers(NoEditTriggers);
    // Tab leaves the table for the window's next part, as in a file manager; it never walks the
    // cells and moves the selection.
    setTabKeyNavigation(false);
    new FocusRing(this);
    setTextElideMode(Qt::ElideMiddle);
    setWordWrap(false);
    setShowGrid(false);
    setAlternatingRowColors(true);
    setIconSize(QSize(18, 18));
    setDragEnabled(true);
    setDragDropMode(DragOnly);
    setDefaultDropAction(Qt::CopyAction);
    setHorizontalScrollMode(ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(std::max(24, fontMetrics().height() + 8));

    QHeaderView *header = horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(widths[FileTableModel::sizeColumn].minimum);
    for (int column = 0; column < FileTableModel::columnCount_; ++column)
        header->resizeSection(column, widths[column].ideal);
    // The name takes the spare width, as in the desktop's file managers.
    header->setSectionResizeMode(FileTableModel::nameColumn, QHeaderView::Stretch);
    // No column narrower than its minimum.
    connect(header, &QHeaderView::sectionResized, this, [header](int column, int, int size) {
        if (column < FileTableModel::columnCount_ && size < widths[column].minimum)
            header->resizeSection(column, widths[column].minimum);
    });
    connect(header, &QHeaderView::sectionClicked, this, &FileTable::headerClicked);

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &FileTable::userChangedSelection);
    // A reset clears the table's selection without a signal: show the model's again.
    connect(m_rows, &QAbstractItemModel::modelReset, this, &FileTable::applySelection);
    connect(&m_model, &model::AppModel::selectionChanged, this, &FileTable::applySelection);
    connect(&m_model, &model::AppModel::sortOrderChanged, this, &FileTable::applySortOrder);
    applySortOrder();
    applySelection();
}

void FileTable::userChangedSelection()
{
    QSet<quint32> ids;
    const QModelIndexList rows = selectionModel()->selectedRows();
    ids.reserve(rows.size());
    for (const QModelIndex &index : rows)
        ids.insert(m_rows->itemAt(index.row()).id);
    m_model.setSelection(std::move(ids));
}

void FileTable::applySelection()
{
    // The media view shows its months in a grid, never this table, which has no rows there.
    if (m_model.location().isMedia)
        return;
    const QSet<quint32> &ids = m_model.selection();
    QList<int> rows;
    rows.reserve(ids.size());
    for (quint32 id : ids) {
        const int row = m_rows->rowOf(id);
        if (row >= 0)
            rows.append(row);
    }
    std::sort(rows.begin(), rows.end());
    // Merged ranges: selecting 50,000 rows one by one takes minutes, one range milliseconds.
    QItemSelection selection;
    const int last = m_rows->columnCount() - 1;
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        selection.append(QItemSelectionRange(m_rows->index(rows[i], 0), m_rows->index(rows[j], last)));
        i = j + 1;
    }
    {
        const QSignalBlocker blocker(selectionModel());
        selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    // A selection set under a blocker does not repaint by itself.
    viewport()->update();
}

void FileTable::applySortOrder()
{
    const QSignalBlocker blocker(horizontalHeader());
    const auto &order = m_model.sortOrder();
    if (order.isEmpty()) {
        horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
        return;
    }
    horizontalHeader()->setSortIndicator(columnOf(order.front().field),
                                         order.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void FileTable::headerClicked(int column)
{
    // The clicked column's key comes first; clicking the first key again reverses it.
    const model::SortKey::Field field = fieldOf(column);
    model::SortOrder order = m_model.sortOrder();
    model::SortKey key{field, true};
    if (!order.isEmpty() && order.front().field == field)
        key.ascending = !order.front().ascending;
    order.removeIf([field](const model::SortKey &k) { return k.field == field; });
    order.prepend(key);
    m_model.setSortOrder(std::move(order));
    // The header flipped its own indicator; show the model's.
    applySortOrder();
}

void FileTable::mousePressEvent(QMouseEvent *event)
{
    m_doubleClick.pressed(*event);
    // A right click leaves the selection to the context menu event (menuIDs); Qt would
    // reselect on the press.
    if (event->button() == Qt::RightButton) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void FileTable::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Open on a double click, never on `activated` (a single click on some desktops).
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    // A double click that began elsewhere is no click here.
    if (!m_doubleClick.admits()) {
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) {
        event->accept();
        return;
    }
    m_model.open(menuIDs(m_model, m_rows->itemAt(index.row()).id));
    event->accept();
}

void FileTable::mouseMoveEvent(QMouseEvent *event)
{
    // Held after a refused double click it would select rows.
    if (m_doubleClick.refuses(*event)) {
        event->accept();
        return;
    }
    QTableView::mouseMoveEvent(event);
}

void FileTable::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_doubleClick.refuses(*event)) {
        event->accept();
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

void FileTable::contextMenuEvent(QContextMenuEvent *event)
{
    const QModelIndex index = indexAt(event->pos());
    const QSet<quint32> ids =
        index.isValid() ? menuIDs(m_model, m_rows->itemAt(index.row()).id) : QSet<quint32>{};
    m_menu = popupItemMenu(m_model, ids, event->globalPos(), this);
    event->accept();
}

void FileTable::hideEvent(QHideEvent *event)
{
    m_doubleClick.forget();
    QTableView::hideEvent(event);
}

void FileTable::startDrag(Qt::DropActions)
{
    const QModelIndexList rows = selectionModel()->selectedRows();
    if (rows.isEmpty())
        return;
    QList<device::RemoteItem> items;
    for (const QModelIndex &index : rows)
        items.append(m_rows->itemAt(index.row()));
    startDragOut(this, m_model, items);
}

} // namespace ui
