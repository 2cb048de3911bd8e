/*
 * Drives a file table with simulated clicks and context menu events and checks it and the model
 * behind it against each other. A shared fixture fills the model with three known items, and each
 * test builds its own table on that model. User input is checked in the model's sort order,
 * selection or location; changes made through the model's setters are checked in the header, the
 * selection and the menus. Signal counts reveal a change that the table echoes back.
 */
#include "ui/FileTable.h"

#include "DemoPhone.h"
#include "ViewFixture.h"
#include "ui/FileTableModel.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimeZone>

using testing_support::ViewFixture;
using ui::FileTable;
using ui::FileTableModel;

namespace {

// Flattens a menu into strings, so that one comparison covers the order, the separators and the
// enabled state. A disabled Rename… becomes "Rename… (off)".
QStringList entries(QMenu *menu)
{
    QStringList list;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator())
            list << "-";
        else
            list << action->text() + (action->isEnabled() ? "" : " (off)");
    }
    return list;
}

// The contrast ratio of two colours as WCAG defines it, from 1 (the same) to 21.
double contrast(QColor a, QColor b)
{
    // Channels run from 0 to 1 and are made linear before weighting. The weights add up to 1, so
    // white has luminance 1 and black 0.
    const auto luminance = [](QColor c) {
        const auto linear = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // Larger over smaller, so the order of the arguments doesn't matter. White on black gives 1.05
    // / 0.05 = 21; the 0.05 keeps the divisor above zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// Starts each test with ids 1, 2 and 3 in rows 0, 1 and 2, so a row number is one less than its id
// until a test sorts or replaces the items.
class FileTableTest : public ViewFixture
{
protected:
    void SetUp() override
    {
        // The expected texts, such as "1.5 MB" with its decimal point, depend on the default
        // locale, so it is pinned before any table exists.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        date = QDateTime(QDate(2024, 3, 10), QTime(14, 30), Qt::UTC);
        // Covers a folder without a size, a name with markup characters that must stay plain text,
        // and a file without a date.
        showFolder({folder(1, "DCIM"), file(2, "notes & <b>plans</b>.txt", 1'500'000, date),
                    file(3, "undated.bin", 999)});
    }

    // The point is in viewport coordinates, so events that use it must go to the viewport. Call it
    // again after rows move.
    QPoint rowCentre(FileTable &table, int row)
    {
        return table.visualRect(table.model()->index(row, 0)).center();
    }

    QDateTime date;
};

TEST_F(FileTableTest, CellsShowTheItemsVerbatim)
{
    FileTable table(model);
    present(table);
    const QAbstractItemModel *rows = table.model();
    ASSERT_EQ(rows->rowCount(), 3);
    EXPECT_EQ(rows->headerData(0, Qt::Horizontal).toString(), "Name");
    EXPECT_EQ(rows->headerData(1, Qt::Horizontal).toString(), "Date modified");
    EXPECT_EQ(rows->headerData(2, Qt::Horizontal).toString(), "Type");
    EXPECT_EQ(rows->headerData(3, Qt::Horizontal).toString(), "Size");

    EXPECT_EQ(rows->index(0, 3).data().toString(), ""); // a folder has no size
    EXPECT_EQ(rows->index(1, 0).data().toString(), "notes & <b>plans</b>.txt");
    EXPECT_EQ(rows->index(1, 1).data().toString(),
              QLocale().toString(date.toLocalTime(), QLocale::ShortFormat)); // the user's time zone
    EXPECT_EQ(rows->index(1, 3).data().toString(), "1.5 MB");
    EXPECT_EQ(rows->index(2, 1).data().toString(), ""); // no date
    EXPECT_EQ(rows->index(2, 3).data().toString(), "999 bytes");
    EXPECT_EQ(rows->index(1, 2).data().toString(), model.displayedItems()[1].kind);
    EXPECT_EQ(rows->index(1, 3).data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight,
              Qt::AlignRight);
    EXPECT_EQ(table.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table.textElideMode(), Qt::ElideMiddle);
    picture(table, "file-table");
}

TEST_F(FileTableTest, HeaderClicksWriteTheSortOrderOnce)
{
    FileTable table(model);
    present(table);
    QSignalSpy writes(&model, &model::AppModel::sortOrderChanged);
    QHeaderView *header = table.horizontalHeader();
    auto clickHeader = [&](int column) {
        // Aims 20 px inside the section's left edge, because a press close to a section border
        // starts a resize instead of a sort.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 20, header->height() / 2));
    };

    clickHeader(FileTableModel::sizeColumn);
    ASSERT_EQ(writes.size(), 1);
    using Field = model::SortKey::Field;
    // Name follows as the tie-breaker, and it stays ascending when the size order is reversed
    // below.
    EXPECT_EQ(model.sortOrder(), (model::SortOrder{{Field::size, true}, {Field::name, true}}));
    EXPECT_EQ(header->sortIndicatorSection(), FileTableModel::sizeColumn);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);

    // The model sorted the rows: folders first, then by size.
    EXPECT_EQ(table.model()->index(0, 0).data().toString(), "DCIM");
    EXPECT_EQ(table.model()->index(1, 0).data().toString(), "undated.bin");

    clickHeader(FileTableModel::sizeColumn); // again: reversed
    EXPECT_EQ(model.sortOrder(), (model::SortOrder{{Field::size, false}, {Field::name, true}}));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(writes.size(), 2);
    EXPECT_EQ(table.model()->index(0, 0).data().toString(), "DCIM"); // folders stay first
    EXPECT_EQ(table.model()->index(1, 0).data().toString(), "notes & <b>plans</b>.txt");

    // The model's order shows in the header without being written back.
    model.setSortOrder({{Field::modified, false}});
    // Two clicks and this call make three; a header that wrote its new indicator back would make
    // it four.
    EXPECT_EQ(writes.size(), 3);
    EXPECT_EQ(header->sortIndicatorSection(), FileTableModel::dateColumn);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(FileTableTest, SelectionIsBoundBothWaysAndSurvivesAReset)
{
    FileTable table(model);
    present(table);
    QSignalSpy writes(&model, &model::AppModel::selectionChanged);

    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, rowCentre(table, 1));
    EXPECT_EQ(model.selection(), QSet<quint32>{2});
    QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(table, 2));
    EXPECT_EQ(model.selection(), (QSet<quint32>{2, 3}));
    const qsizetype userWrites = writes.size();

    model.setSelection({1});
    EXPECT_EQ(writes.size(), userWrites + 1); // nothing written back
    EXPECT_EQ(table.selectionModel()->selectedRows().size(), 1);
    EXPECT_TRUE(table.selectionModel()->isRowSelected(0));

    // A new list resets the rows; the model's selection is shown again.
    model.setSelection({2, 3});
    // The same ids arrive in reverse order, so 3 and 2 now sit in rows 0 and 1. A selection kept
    // by row number would show rows 1 and 2 instead.
    model.setDisplayedItems({file(3, "undated.bin"), file(2, "notes.txt"), folder(1, "DCIM")});
    EXPECT_TRUE(table.selectionModel()->isRowSelected(0));
    EXPECT_TRUE(table.selectionModel()->isRowSelected(1));
    EXPECT_FALSE(table.selectionModel()->isRowSelected(2));
}

TEST_F(FileTableTest, ALargeSelectionIsSetAsOneRange)
{
    QList<device::RemoteItem> items;
    QSet<quint32> all;
    for (quint32 id = 1; id <= 50'000; ++id) {
        items.append(file(id, QStringLiteral("IMG_%1.JPG").arg(id)));
        all.insert(id);
    }
    showFolder(items);
    FileTable table(model);
    present(table);
    model.setSelection(all);
    // selection() is a list of ranges. One range must cover all the rows, where selecting them one
    // at a time could leave up to 50,000.
    EXPECT_EQ(table.selectionModel()->selection().size(), 1);
    EXPECT_EQ(table.selectionModel()->selectedRows().size(), 50'000);
}

TEST_F(FileTableTest, RightClickInsideTheSelectionOpensItsMenuWithoutReselecting)
{
    FileTable table(model);
    present(table);
    // Ids 1 and 3 are rows 0 and 2. The right click lands on row 2, so a table that reselected
    // would drop id 1.
    model.setSelection({1, 3});
    QTest::mousePress(table.viewport(), Qt::RightButton, {}, rowCentre(table, 2));
    QContextMenuEvent event(QContextMenuEvent::Mouse, rowCentre(table, 2),
                            table.viewport()->mapToGlobal(rowCentre(table, 2)));
    QApplication::sendEvent(table.viewport(), &event);
    EXPECT_EQ(model.selection(), (QSet<quint32>{1, 3}));
    ASSERT_TRUE(table.openMenu());
    EXPECT_EQ(entries(table.openMenu()),
              (QStringList{"Open", "-", "Copy to Computer…", "Copy To", "-", "Rename… (off)", "Delete…"}));
    table.openMenu()->close();

    // On the empty area: the folder's own entries.
    const QPoint below(20, table.viewport()->height() - 5);
    // The point lies 5 px above the viewport's bottom edge, which is empty only while the three
    // rows don't reach that far down.
    QContextMenuEvent empty(QContextMenuEvent::Mouse, below, table.viewport()->mapToGlobal(below));
    QApplication::sendEvent(table.viewport(), &empty);
    ASSERT_TRUE(table.openMenu());
    EXPECT_EQ(entries(table.openMenu()), (QStringList{"New Folder", "Add from Computer…", "-", "Refresh"}));
    table.openMenu()->close();
}

TEST_F(FileTableTest, MenusFollowTheStoragesAccess)
{
    showFolder(model.displayedItems(), device::StorageInfo::Access::copyAndDelete);
    FileTable table(model);
    present(table);
    model.setSelection({2});
    QContextMenuEvent event(QContextMenuEvent::Mouse, rowCentre(table, 1),
                            table.viewport()->mapToGlobal(rowCentre(table, 1)));
    QApplication::sendEvent(table.viewport(), &event);
    ASSERT_TRUE(table.openMenu());
    EXPECT_EQ(entries(table.openMenu()),
              (QStringList{"Open", "-", "Copy to Computer…", "Copy To", "-", "Rename… (off)", "Delete…"}));
    table.openMenu()->close();

    // The access changes while the table is alive, so the next menu has to reflect the new level:
    // the two entries that write to the folder go off and Refresh stays on.
    showFolder(model.displayedItems(), device::StorageInfo::Access::copyOnly);
    const QPoint below(20, table.viewport()->height() - 5);
    QContextMenuEvent empty(QContextMenuEvent::Mouse, below, table.viewport()->mapToGlobal(below));
    QApplication::sendEvent(table.viewport(), &empty);
    EXPECT_EQ(entries(table.openMenu()),
              (QStringList{"New Folder (off)", "Add from Computer… (off)", "-", "Refresh"}));
    table.openMenu()->close();
}

TEST_F(ViewFixture, ADoubleClickInTheTableEntersAFolder)
{
    testing_support::DemoPhone phone;
    phone.addFile("DCIM/Camera/IMG_1.JPG");
    phone.addFile("notes.txt");
    phone.attach(model);
    FileTable table(model);
    present(table);
    ASSERT_EQ(table.model()->rowCount(), 2);
    ASSERT_EQ(table.model()->index(0, 0).data().toString(), "DCIM");
    const QPoint row = table.visualRect(table.model()->index(0, 0)).center();
    // The plain click comes first, as in a real double-click: an item view accepts a double-click
    // only on the item it last saw pressed.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, row);
    QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, row);
    ASSERT_EQ(model.location().path.size(), 1);
    EXPECT_EQ(model.location().path[0].name, "DCIM");
    // The location changes with the double-click, but the new folder's rows arrive later, so they
    // are checked after loading ends.
    ASSERT_TRUE(testing_support::processUntil([&] { return !model.isLoading(); }));
    ASSERT_EQ(table.model()->rowCount(), 1);
    EXPECT_EQ(table.model()->index(0, 0).data().toString(), "Camera");
}

TEST_F(FileTableTest, IconsStayVisibleOnSelectedRows)
{
    FileTable table(model);
    present(table);
    model.setSelection({1, 2, 3});
    // Cell rectangles are used below as pixel positions in this image, which holds at a device
    // pixel ratio of 1.
    const QImage shot = table.viewport()->grab().toImage();
    for (int row = 0; row < 3; ++row) {
        const QModelIndex index = table.model()->index(row, 0);
        const QRect cell = table.visualRect(index);
        // The highlight: the commonest colour of the cell.
        QHash<QRgb, int> counts;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                ++counts[shot.pixel(x, y)];
        const QRgb highlight = std::max_element(counts.cbegin(), counts.cend()).key();
        // Where the style draws the icon, apart from the text.
        QStyleOptionViewItem option;
        option.initFrom(table.viewport());
        option.rect = cell;
        option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
        option.text = index.data().toString();
        option.icon = index.data(Qt::DecorationRole).value<QIcon>();
        option.decorationSize = table.iconSize();
        const QRect icon = table.style()->subElementRect(QStyle::SE_ItemViewItemDecoration, &option, &table);
        // Light text inside the icon's rectangle would count as icon pixels and let a lost icon
        // pass.
        ASSERT_FALSE(
            icon.intersects(table.style()->subElementRect(QStyle::SE_ItemViewItemText, &option, &table)));
        // 1 is the ratio of equal colours, so an icon that isn't drawn stays at 1 and fails.
        double strongest = 1;
        for (int y = icon.top(); y <= icon.bottom(); ++y)
            for (int x = icon.left(); x <= icon.right(); ++x)
                strongest = std::max(strongest, contrast(shot.pixel(x, y), highlight));
        // A grey-blue glyph as it is (or tinted) stays under 1.5; a white one is about 3 (its lines
        // smoothed at the table's icon size).
        EXPECT_GE(strongest, 2.5) << option.text.toStdString() << "'s icon is lost on the highlight";
    }
}
