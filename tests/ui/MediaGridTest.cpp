/*
 * Drives the media grid through the model and through mouse events sent to its viewport, then
 * reads the outcome from the model's selection or the grid's content state. Before each test the
 * fixture puts the model on the media location of a connected phone. The click tests publish their
 * months with showMonths, build the grid on that model and present it at a fixed size, because
 * columns and tile positions follow from the width. Tiles are addressed as {section, item}, both
 * counted from 0, while ids start at 1.
 */
#include "ui/MediaGrid.h"

#include "ViewFixture.h"
#include "ui/ElidedLabel.h"

#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using testing_support::ViewFixture;
using ui::MediaGrid;
using ui::MediaGridView;

class MediaGridTest : public ViewFixture
{
protected:
    void SetUp() override
    {
        model.setPhase(model::Phase::connected());
        model.setLocation(model::Location::media());
    }

    // Months of photos, ids counted from 1 in display order; every fourth item a video.
    void showMonths(const QList<int> &counts)
    {
        QList<model::MediaSection> sections;
        QList<device::RemoteItem> all;
        // The id runs on from one month to the next, so a position gives a known id: with counts
        // {5, 7} the tile {1, 2} has id 5 + 2 + 1 = 8.
        quint32 id = 1;
        for (int month = 0; month < counts.size(); ++month) {
            model::MediaSection section{
                QStringLiteral("2024-%1").arg(12 - month), QStringLiteral("Month %1").arg(month), {}};
            for (int i = 0; i < counts[month]; ++i, ++id) {
                const bool video = id % 4 == 0;
                // The size is worked out in 32 bits: 2,500,000 times an id stays in range up to id
                // 1717, far above the 80 items used here.
                section.items.append(
                    file(id, QStringLiteral("IMG_%1.%2").arg(id).arg(video ? "mp4" : "jpg"), 2'500'000 * id));
            }
            all.append(section.items);
            sections.append(section);
        }
        model.setDisplayedItems(all);
        model.setMediaSections(sections);
    }
};

TEST_F(MediaGridTest, WaitingEmptyAndNoResultStates)
{
    MediaGrid grid(model);
    present(grid);
    model.setMediaScanFolder("DCIM › Camera › " + QString("a very long folder name ").repeated(10) + "end");
    model.setIsScanningMedia(true);
    EXPECT_EQ(grid.content(), MediaGrid::Content::waiting);
    QApplication::processEvents();
    EXPECT_TRUE(grid.scanFolderLabel()->shownText().startsWith("…")); // cut at its head
    EXPECT_TRUE(grid.scanFolderLabel()->shownText().endsWith("end"));
    picture(grid, "media-waiting");
    model.setSearchText("zzz");
    EXPECT_EQ(grid.content(), MediaGrid::Content::waiting); // the scan has shown nothing yet

    model.setIsScanningMedia(false);
    EXPECT_EQ(grid.content(), MediaGrid::Content::noResults);
    EXPECT_EQ(grid.messageTitle()->text(), "No Results for “zzz”");

    // With the scan over, the search text alone decides between noResults and empty.
    model.setSearchText("");
    EXPECT_EQ(grid.content(), MediaGrid::Content::empty);
    EXPECT_EQ(grid.messageTitle()->text(), "No photos or videos");
    EXPECT_EQ(grid.messageText()->text(), "Nothing like that was found on this phone.");
    model.setMediaFilter(model::MediaFilter::videos);
    EXPECT_EQ(grid.messageTitle()->text(), "No videos");
    picture(grid, "media-empty");

    showMonths({3});
    model.setIsScanningMedia(true);
    EXPECT_EQ(grid.content(), MediaGrid::Content::grid); // a scan that has published shows the grid
}

TEST_F(MediaGridTest, AClickAtATilesCentreReachesTheModel)
{
    showMonths({5, 7});
    MediaGrid grid(model);
    present(grid, {560, 700});
    MediaGridView *view = grid.grid();
    // Of 560 points at most 536 remain inside the padding of 12 on each side. Four columns of 120
    // with gaps of 3 need 489, five would need 612.
    ASSERT_EQ(view->layout().columns(), 4);
    const QPoint centre = view->tileViewportRect({1, 2}).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, centre);
    EXPECT_EQ(model.selection(), QSet<quint32>{8}); // the third tile of the second month

    // Pressed on one tile and released on another: no click.
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, view->tileViewportRect({0, 0}).center());
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, view->tileViewportRect({0, 1}).center());
    EXPECT_EQ(model.selection(), QSet<quint32>{8});
    // A click between tiles does nothing.
    const QRect first = view->tileViewportRect({0, 0});
    // QRect::right() is the last pixel inside the tile and tiles stand 3 apart, so 2 further right
    // is the middle of the gap.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(first.right() + 2, first.center().y()));
    EXPECT_EQ(model.selection(), QSet<quint32>{8});
    picture(grid, "media-grid");
}

TEST_F(MediaGridTest, AMonthIsSelectedAndDeselectedKeepingOtherMonths)
{
    showMonths({4, 3});
    MediaGrid grid(model);
    present(grid, {560, 900});
    MediaGridView *view = grid.grid();
    // The first month holds ids 1 to 4, the second 5 to 7. Without 4 the first is only partly
    // selected and still offers Select; 6 must survive both clicks.
    model.setSelection({1, 2, 3, 6});
    EXPECT_EQ(view->headerAction(0), "Select");
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->headerActionViewportRect(0).center());
    EXPECT_EQ(model.selection(), (QSet<quint32>{1, 2, 3, 4, 6}));
    EXPECT_EQ(view->headerAction(0), "Deselect");
    EXPECT_EQ(view->headerAction(1), "Select");
    picture(grid, "media-selected");
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->headerActionViewportRect(0).center());
    EXPECT_EQ(model.selection(), QSet<quint32>{6});
}

TEST_F(MediaGridTest, ThePinnedHeaderAnswersClicksWhereItIsDrawn)
{
    showMonths({40, 40});
    MediaGrid grid(model);
    present(grid, {560, 500});
    MediaGridView *view = grid.grid();
    // Forty items fill ten rows, so 300 points down the first month is still the current one while
    // its header's own place has scrolled out of view.
    view->verticalScrollBar()->setValue(int(view->layout().sectionTop(0) + 300));
    const QRect action = view->headerActionViewportRect(0);
    EXPECT_LT(action.top(), 40); // pinned at the top
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, action.center());
    EXPECT_EQ(model.selection().size(), 40);
    picture(grid, "media-pinned");
}
