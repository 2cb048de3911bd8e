/*
 * Checks the status bar at two levels: the static functions that turn the model's state into the
 * status and free-space texts, and the built widget, which shows a banner in place of the status
 * while the model's transfers hold one. The text tests need no widget: they set the location,
 * items, selection and the loading or scanning flags on the fixture's model and compare whole
 * strings.
 */
#include "ui/StatusBar.h"

#include "ViewFixture.h"
#include "transfer/TransferManager.h"
#include "ui/ElidedLabel.h"

#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>

using testing_support::ViewFixture;
using ui::StatusBar;

class StatusBarTest : public ViewFixture
{
protected:
    // QLocale::setDefault holds for the whole process, so it is set before each test. Under a
    // German default, for one, 1.5 MB would read 1,5 MB.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

TEST_F(StatusBarTest, TheStoragesListCountsStorageLocationsOnly)
{
    model.setPhase(model::Phase::connected());
    model.setStorages({storage(1, "Internal")});
    model.setSelection({1});
    // A selection and the loading flag are both set, yet neither reaches the text here. In a
    // folder, by contrast, loading replaces the counts.
    model.setIsLoading(true);
    EXPECT_EQ(StatusBar::statusText(model), "1 storage location");
    model.setStorages({storage(1, "Internal"), storage(2, "SD card", 100, 50)});
    EXPECT_EQ(StatusBar::statusText(model), "2 storage locations");
    EXPECT_EQ(StatusBar::freeSpaceText(model), "");
}

TEST_F(StatusBarTest, AFolderCountsItemsAndTheSelectionWithItsSize)
{
    showFolder({});
    EXPECT_EQ(StatusBar::statusText(model), "0 items");
    showFolder({file(1, "a.txt")});
    EXPECT_EQ(StatusBar::statusText(model), "1 item");

    QList<device::RemoteItem> items{folder(1, "DCIM"), folder(2, "Music"), file(3, "clip.mp4", 1'500'000)};
    // Ids 4 to 12 add nine files to the three items above, which makes the 12 expected below.
    for (quint32 id = 4; id <= 12; ++id)
        items.append(file(id, QStringLiteral("f%1.txt").arg(id)));
    showFolder(items);
    // A selection of folders alone shows no size; the brackets come with the file of 1,500,000
    // bytes, in decimal megabytes.
    model.setSelection({1, 2});
    EXPECT_EQ(StatusBar::statusText(model), "12 items  ·  2 selected");
    model.setSelection({3});
    EXPECT_EQ(StatusBar::statusText(model), "12 items  ·  1 selected (1.5 MB)");
    // A selected id that is not shown (hidden by the search) is not counted.
    model.setSelection({3, 99});
    EXPECT_EQ(StatusBar::statusText(model), "12 items  ·  1 selected (1.5 MB)");

    model.setIsLoading(true);
    EXPECT_EQ(StatusBar::statusText(model), "Loading…");
}

TEST_F(StatusBarTest, TheMediaViewCountsPhotosAndVideos)
{
    model.setLocation(model::Location::media());
    model.setIsScanningMedia(true);
    EXPECT_EQ(StatusBar::statusText(model), "0 photos, 0 videos. Still looking…");
    model.setDisplayedItems({file(1, "a.jpg"), file(2, "b.jpg"), file(3, "c.png"), file(4, "d.mp4")});
    EXPECT_EQ(StatusBar::statusText(model), "3 photos, 1 video. Still looking…");
    model.setIsScanningMedia(false);
    EXPECT_EQ(StatusBar::statusText(model), "3 photos, 1 video");

    // As a scan shows them: months made, the selection counted over them.
    const QDateTime may(QDate(2024, 5, 2), QTime(10, 0), Qt::UTC);
    // Only the items are set and the model makes the months: May, February, and a third for the
    // file given no date here.
    model.setItems({file(1, "a.jpg", 1'000'000, may), file(2, "b.jpg", 500'000, may.addMonths(-3)),
                    file(3, "c.png", 0, may), file(4, "d.mp4", 2'000'000)});
    ASSERT_EQ(model.mediaSections().size(), 3);
    // 500,000 and 2,000,000 bytes make 2.5 MB; id 99 is not among the items and counts for
    // nothing.
    model.setSelection({2, 4, 99});
    EXPECT_EQ(StatusBar::statusText(model), "3 photos, 1 video  ·  2 selected (2.5 MB)");
}

TEST_F(StatusBarTest, FreeSpaceOfTheBrowsedStorage)
{
    showFolder({});
    EXPECT_EQ(StatusBar::freeSpaceText(model), "12 GB free on Internal shared storage");
    model.setStorages({storage(1, "Camera roll", 0, 0)});
    EXPECT_EQ(StatusBar::freeSpaceText(model), ""); // capacity 0: not reported
}

TEST_F(StatusBarTest, TheBarShowsTheBannerOrTheStatusAndClosesTheBanner)
{
    showFolder({file(1, "<b>Report</b>.pdf")});
    StatusBar bar(model);
    present(bar, {700, 28});
    EXPECT_EQ(bar.statusLabel()->text(), "1 item");
    EXPECT_EQ(bar.freeSpaceLabel()->text(), "12 GB free on Internal shared storage");
    EXPECT_EQ(bar.height(), 28);

    // The tags must come out as written: a label that took its text for HTML would swallow them
    // and show the name in bold.
    model.transfers().setBanner(
        transfer::Banner{QUuid::createUuid(), "Copied “<b>Report</b>.pdf” to Downloads.", {}});
    QApplication::processEvents();
    EXPECT_TRUE(bar.bannerLabel()->isVisible());
    EXPECT_FALSE(bar.statusLabel()->isVisible());
    EXPECT_EQ(bar.bannerLabel()->shownText(), "Copied “<b>Report</b>.pdf” to Downloads.");
    EXPECT_FALSE(bar.revealButton()->isVisible()); // nothing to reveal
    picture(bar, "status-banner");

    model.transfers().setBanner(transfer::Banner{QUuid::createUuid(), "Copied 2 items.", {"/tmp/a"}});
    EXPECT_TRUE(bar.revealButton()->isVisible());
    EXPECT_EQ(bar.revealButton()->text(), "Show in File Manager");
    // Closing clears the banner in the transfers themselves, not just on the bar, and that brings
    // the status back.
    bar.closeBannerButton()->click();
    EXPECT_FALSE(model.transfers().banner());
    EXPECT_TRUE(bar.statusLabel()->isVisible());
}
